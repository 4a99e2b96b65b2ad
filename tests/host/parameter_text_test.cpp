/*
 * Checks the conversion between node parameters and text in both directions: NAME=VALUE
 * assignments are read into a ParameterValues, and parameterText prints what was stored. Tables of
 * cases cover single assignments, good and bad, while rules that hold for the whole set are
 * checked by walking nodeParameters(). Each assignment gets a fresh ParameterValues, so no case
 * depends on the one before it.
 */
#include "cli/node_parameter_text.h"

#include <gtest/gtest.h>

using namespace vantrel;
using namespace vantrel::cli;

TEST(ParameterText, AssignmentsOfEveryKind) {
    struct Case {
        const char* assignment;
        const char* name;
        const char* expected; // the value as text afterwards
    };
    // The last column is the stored value printed again, not the input: 2.5e4 comes back as 25000,
    // a bool given as 0 as false, and the menu entries B and Wear map as their numbers 1 and 2.
    const Case cases[] = {
        {"seed=123", "seed", "123"},
        {"seed=-5", "seed", "-5"},
        {"erosion_duration=0.3", "erosion_duration", "0.3"},
        {"heightmap_size=2.5e4", "heightmap_size", "25000"},
        {"downcutting=-1", "downcutting", "-1"}, // slider ranges do not limit
        {"erosion_scale=50000", "erosion_scale", "50000"},
        {"laminar_flow=true", "laminar_flow", "true"},
        {"normalize_wear_map=0", "normalize_wear_map", "false"},
        {"action=erode", "action", "erode"},
        {"export_maps=out/[map].png", "export_maps", "out/[map].png"},
        {"datafile=", "datafile", ""},
        {"mask_shader=mask.png", "mask_shader", "mask.png"},
        {"heightmap_position=1200.5,-30", "heightmap_position", "1200.5,-30"},
        {"heightmap_resolution=64", "heightmap_resolution", "64"},
        {"heightmap_resolution=16384", "heightmap_resolution", "16384"},
        {"thermal_erosion_model=2", "thermal_erosion_model", "2"},
        {"thermal_erosion_model=B", "thermal_erosion_model", "1"},
        {"red=Wear map", "red", "2"},
        {"masking_mode=3", "masking_mode", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assignment);
        ParameterValues values;
        std::string error;
        ASSERT_TRUE(applyAssignment(values, c.assignment, error)) << error;
        EXPECT_EQ(parameterText(values, *findParameter(c.name)), c.expected);
    }
}

TEST(ParameterText, RejectedAssignmentsNameTheParameterAndChangeNothing) {
    struct Case {
        const char* assignment;
        const char* message;
    };
    // Messages are matched as fragments, so a case may give only the start of one. A number too
    // large for a double, 1e999, is refused as not finite rather than as not a number, and a bad
    // pair such as 5,inf quotes only the part that failed.
    const Case cases[] = {
        {"no_such=1", "unknown parameter \"no_such\""},
        {"seed", "is not NAME=VALUE"},
        {"=5", "is not NAME=VALUE"},
        {"seed=1.5", "\"seed\": \"1.5\" is not a 32-bit integer"},
        {"seed=99999999999", "\"seed\": \"99999999999\" is not a 32-bit integer"},
        {"seed=", "\"seed\": \"\" is not a 32-bit integer"},
        {"erosion_duration=abc", "\"erosion_duration\": \"abc\" is not a number"},
        {"erosion_duration=0.3x", "\"erosion_duration\": \"0.3x\" is not a number"},
        {"erosion_duration=inf", "\"erosion_duration\": \"inf\" is not a finite number"},
        {"erosion_duration=nan", "\"erosion_duration\": \"nan\" is not a finite number"},
        {"erosion_duration=1e999", "\"erosion_duration\": \"1e999\" is not a finite number"},
        {"laminar_flow=yes", "\"laminar_flow\": \"yes\" is neither true nor false"},
        {"heightmap_position=5", "\"heightmap_position\": \"5\" is not X,Z"},
        {"heightmap_position=5,inf", "\"heightmap_position\": \"inf\" is not a finite number"},
        {"heightmap_resolution=500", "\"heightmap_resolution\": \"500\" is not one of its menu"},
        {"heightmap_resolution=32768", "\"heightmap_resolution\": \"32768\" is not one of"},
        {"thermal_erosion_model=D", "\"thermal_erosion_model\": \"D\" is not one of its menu"},
        {"thermal_erosion_model=3", "\"thermal_erosion_model\": \"3\" is not one of its menu"},
        {"masking_mode=4", "\"masking_mode\": \"4\" is not one of its menu"},
    };
    const ParameterValues untouched;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assignment);
        ParameterValues values;
        std::string error;
        EXPECT_FALSE(applyAssignment(values, c.assignment, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Comparing the whole set, not just the named parameter, also catches a partial write,
        // such as the 5 of 5,inf being stored before inf is refused.
        for (const ParameterDescription& p : nodeParameters())
            EXPECT_EQ(parameterText(values, p), parameterText(untouched, p)) << p.name;
    }
}

TEST(ParameterText, TextReadsBackAsTheSameValue) {
    ParameterValues values;
    applyNewNodeDefaults(values);
    values.seed = 4321;
    // -0.1 has no exact binary form and 1e20 is very large, so both test that the printed digits
    // are enough to restore the number.
    values.heightmap_position = {-0.1, 1e20};
    for (const ParameterDescription& p : nodeParameters()) {
        SCOPED_TRACE(p.name);
        ParameterValues copy;
        std::string error;
        ASSERT_TRUE(setParameterText(copy, p, parameterText(values, p), error)) << error;
        EXPECT_EQ(parameterText(copy, p), parameterText(values, p));
    }
    // The stored value is 0.1 in single precision widened to double. Printing 0.1 would read back
    // as a different double, so the longer text is needed.
    EXPECT_EQ(parameterText(values, *findParameter("border_blending")), "0.10000000149011612");
}

TEST(ParameterText, ListingShowsEveryParameter) {
    std::string listing = parameterListing();
    // The newline before and the space after tie the match to a whole name at the start of a line,
    // so a name inside a longer one or in a description does not count.
    for (const ParameterDescription& p : nodeParameters())
        EXPECT_NE(listing.find(std::string("\n") + p.name + " "), std::string::npos) << p.name;
    EXPECT_NE(listing.find("random"), std::string::npos);
    EXPECT_NE(listing.find("slider 1 .. 20000; focus power 3"), std::string::npos);
    EXPECT_NE(listing.find("menu 0 \"A\", 1 \"B\", 2 \"C\""), std::string::npos);
    EXPECT_NE(listing.find("64, 96, 128"), std::string::npos);
    // Where the two defaults differ, the listing has to tell the new-node value from the
    // constructed one.
    EXPECT_NE(listing.find("new-node default; 0 when constructed"), std::string::npos);
}
