/*
 * Checks the node's parameter table as data: the order of its names, whether each entry's kind
 * fits the member it binds, and samples of its defaults, menus, hints, tabs and saved flags.
 * Entries are reached by walking nodeParameters() or by name through findParameter(), and one test
 * shows that both give the same object, which lets the others look up by name. Many lookups are
 * dereferenced without a null check, so the names used here must exist in the table.
 */
#include "node/parameters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vantrel;

namespace {

// Puts a space after each name, the last one included, so a table of "red" and "green" gives "red
// green ". Expected strings must end in a space too.
std::string names(std::span<const ParameterDescription> table) {
    std::string out;
    for (const ParameterDescription& p : table)
        out += std::string(p.name) + " ";
    return out;
}

// Kind and bound member type agree.
bool memberMatchesKind(const ParameterDescription& p) {
    // There is no default case: a kind not listed here falls through to the false below and fails
    // the consistency test, so a new kind needs its own case. Text, file and link parameters all
    // bind a std::string.
    switch (p.kind) {
    case ParameterKind::Int:
        return std::holds_alternative<int32_t ParameterValues::*>(p.member);
    case ParameterKind::Double:
        return std::holds_alternative<double ParameterValues::*>(p.member);
    case ParameterKind::Bool:
        return std::holds_alternative<bool ParameterValues::*>(p.member);
    case ParameterKind::String:
    case ParameterKind::File:
    case ParameterKind::NodeLink:
        return std::holds_alternative<std::string ParameterValues::*>(p.member);
    case ParameterKind::Vector2:
        return std::holds_alternative<Vector2 ParameterValues::*>(p.member);
    }
    return false;
}

} // namespace

TEST(Parameters, DeclarationOrder) {
    // One comparison pins spelling, order and number of entries together, so a new parameter has
    // to be added here at its place in the table. The literals are joined by the compiler, hence
    // the space that ends each piece.
    EXPECT_EQ(
        names(nodeParameters()),
        "seed erosion_duration erosion_scale heightmap_position heightmap_size "
        "heightmap_resolution fluvial_erosion_strength rock_softness downcutting "
        "base_level retardation_of_downcutting random_sedimentation flow_volume "
        "laminar_flow enable_thermal_erosion thermal_erosion_model "
        "thermal_erosion_strength thermal_effect_size smoothness min_angle_effected "
        "talus_angle talus_settling talus_washing_away rivers_mode headwaters_density "
        "lakes max_rivers_depth rivers_width border_blending render_outer_terrain "
        "outer_displacement_offset render_original_hf_details mask_by_deposition "
        "mask_by_flows render_water_surface water_level_adjust enable_maps red green "
        "blue normalize_wear_map normalize_deposition_map mask_by_shader mask_shader "
        "invert_mask masking_mode mask_as_thermal_erosion_strength datafile "
        "read_erosion_data_on_project_loading write_erosion_data_on_eroding_if_file_is_absent "
        "read_now export_maps auto_calculate "
        "action ");
}

TEST(Parameters, EveryEntryIsConsistent) {
    std::set<std::string> seen;
    std::set<const void*> members;
    for (const ParameterDescription& p : nodeParameters()) {
        SCOPED_TRACE(p.name);
        // insert() reports false in second when the name is already in the set.
        EXPECT_TRUE(seen.insert(p.name).second) << "name twice";
        EXPECT_TRUE(memberMatchesKind(p));
        // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
        EXPECT_EQ(findParameter(p.name), &p);
        // This holds in one direction only: a hint requires a Double, but a Double may have no
        // hint, as erosion_duration does. The menu check below works the same way for Int.
        EXPECT_EQ(p.hint != nullptr && p.kind != ParameterKind::Double, false);
        EXPECT_EQ(p.menu != nullptr && p.kind != ParameterKind::Int, false);
        // Here both directions count: a File entry must have a filter and other kinds must not.
        EXPECT_EQ(p.fileFilter != nullptr, p.kind == ParameterKind::File);
    }
    EXPECT_EQ(findParameter("no_such_parameter"), nullptr);
    // The switch of the write after a completed run is a saved bool of the HDD tab.
    const ParameterDescription* write =
        findParameter("write_erosion_data_on_eroding_if_file_is_absent");
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->kind, ParameterKind::Bool);
    EXPECT_TRUE(write->saved);
    EXPECT_STREQ(write->tab->identifier, "hdd_tab");
}

TEST(Parameters, BoundMembersCarryTheConstructorDefaults) {
    const ParameterValues v;
    // Yields the variant holding the member pointer. std::get then throws if the entry binds
    // another type than the one named, so each line below checks the type as well as the default.
    auto get = [&v](const char* name) { return findParameter(name)->member; };
    EXPECT_EQ(v.*std::get<double ParameterValues::*>(get("erosion_duration")), 0.15);
    // The comparison is exact: double(0.1f) is about 0.1000000015, so a plain 0.1 would not match.
    EXPECT_EQ(v.*std::get<double ParameterValues::*>(get("border_blending")),
              double(0.1f)); // the single-precision 0.1, widened
    EXPECT_EQ(v.*std::get<int32_t ParameterValues::*>(get("heightmap_resolution")), 512);
    EXPECT_EQ(v.*std::get<bool ParameterValues::*>(get("normalize_wear_map")), true);
    EXPECT_EQ(v.*std::get<std::string ParameterValues::*>(get("export_maps")), "abc.[map].png");
    EXPECT_EQ((v.*std::get<Vector2 ParameterValues::*>(get("heightmap_position"))).z, 0.0);
}

TEST(Parameters, Menus) {
    const IntMenu& resolutions = resolutionMenu();
    EXPECT_EQ(findParameter("heightmap_resolution")->menu, &resolutions);
    // Stops the test on a wrong size, since the loop below indexes 17 items.
    ASSERT_EQ(resolutions.items.size(), 17u);
    // Powers of two from 64 to 16384, nine of them, with one and a half times the lower one
    // between neighbours (64, 96, 128), which makes 17.
    const int32_t expected[] = {64,   96,   128,  192,  256,  384,  512,   768,  1024,
                                1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384};
    for (size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(resolutions.items[i].value, expected[i]);
        EXPECT_EQ(resolutions.items[i].text, std::to_string(expected[i]));
    }
    // 500 lies between the entries 384 and 512: the lookup wants an exact value and does not round
    // to a neighbour.
    EXPECT_EQ(resolutions.findValue(500), nullptr);
    EXPECT_EQ(resolutions.findText("1024")->value, 1024);

    const IntMenu& model = *findParameter("thermal_erosion_model")->menu;
    ASSERT_EQ(model.items.size(), 3u);
    EXPECT_STREQ(model.items[1].text, "B");
    EXPECT_EQ(model.findText("C")->value, 2);

    // The three colour channels share one menu object.
    const IntMenu* maps = findParameter("red")->menu;
    // Pointer equality, so a change to this menu object reaches all three channels.
    EXPECT_EQ(findParameter("green")->menu, maps);
    EXPECT_EQ(findParameter("blue")->menu, maps);
    ASSERT_EQ(maps->items.size(), 5u);
    EXPECT_STREQ(maps->items[0].text, "Deposition map");
    EXPECT_STREQ(maps->items[4].text, "Water depth map");

    const IntMenu& masking = *findParameter("masking_mode")->menu;
    ASSERT_EQ(masking.items.size(), 4u);
    EXPECT_STREQ(masking.items[1].text, "Mask as fluvial erosion strength");
    EXPECT_STREQ(masking.items[3].text, "Mask as precipitation amount");
    EXPECT_EQ(masking.items[3].value, 3);
}

TEST(Parameters, HintsAndFiles) {
    const DoubleHint* size = findParameter("heightmap_size")->hint;
    ASSERT_NE(size, nullptr);
    EXPECT_TRUE(size->hasMin && size->hasMax && size->hasFocusPower);
    EXPECT_EQ(size->minValue, 100);
    EXPECT_EQ(size->maxValue, 100000);
    EXPECT_EQ(size->focusPower, 3);

    const DoubleHint* downcutting = findParameter("downcutting")->hint;
    ASSERT_NE(downcutting, nullptr);
    // Only the upper limit is in force for this hint; minValue is therefore not looked at.
    EXPECT_FALSE(downcutting->hasMin);
    EXPECT_FALSE(downcutting->hasFocusPower);
    EXPECT_EQ(downcutting->maxValue, 2.0);

    // The two angles share one hint object.
    EXPECT_EQ(findParameter("min_angle_effected")->hint, findParameter("talus_angle")->hint);
    EXPECT_EQ(findParameter("erosion_duration")->hint, nullptr);
    EXPECT_EQ(findParameter("water_level_adjust")->hint->minValue, -10);

    const ParameterDescription* readNow = findParameter("read_now");
    EXPECT_TRUE(readNow->readsFile);
    // Both entries point to one filter object, yet only read_now has readsFile set, so the filter
    // alone does not tell whether an entry reads.
    EXPECT_EQ(readNow->fileFilter, findParameter("datafile")->fileFilter);
    EXPECT_STREQ(readNow->fileFilter->extension, "erd");
    EXPECT_STREQ(findParameter("export_maps")->fileFilter->description, "Maps");
    EXPECT_FALSE(findParameter("datafile")->readsFile);
    EXPECT_STREQ(findParameter("datafile")->displayName, "Erosion data file");
    EXPECT_STREQ(findParameter("retardation_of_downcutting")->displayName,
                 "Downcutting retardation");
}

TEST(Parameters, OnlyThreeAreNotSaved) {
    // Names are gathered in table order, so moving one of these entries past another changes the
    // expected string as well.
    std::string unsaved;
    for (const ParameterDescription& p : nodeParameters())
        if (!p.saved)
            unsaved += std::string(p.name) + " ";
    EXPECT_EQ(unsaved, "read_now export_maps action ");
}

TEST(Parameters, Tabs) {
    // A null tab is valid and means the entry belongs to no tab, so code that reads
    // tab->identifier must check for it first.
    EXPECT_EQ(findParameter("erosion_scale")->tab, nullptr);
    EXPECT_STREQ(findParameter("heightmap_position")->tab->identifier, "heightmap_tab");
    EXPECT_STREQ(findParameter("talus_angle")->tab->label, "Thermal");
    EXPECT_STREQ(findParameter("action")->tab->identifier, "hdd_tab");
}
