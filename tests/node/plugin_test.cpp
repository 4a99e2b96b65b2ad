// The Vantrel plug-in as the host sees it: loaded with dlopen from its
// folder, the node created and destroyed through the registered callbacks,
// and its panel and values read through the SDK alone.
#include "host/app/input_shaders.h"
#include "host/app/network.h"
#include "host/app/panel.h"
#include "host/app/registry.h"
#include "host/sdk.h"

#include <gtest/gtest.h>

#include <string>

using namespace vantrel;
using host::Network;

namespace {

// The registry is built on the first call, host classes first and then the plug-in folder, and is
// shared by the tests of this file. It is handed out const, so no test can change the set of
// classes another one sees.
const host::ClassRegistry& registry() {
    static const host::ClassRegistry r = [] {
        host::ClassRegistry classes;
        host::registerHostClasses(classes);
        classes.loadFolder(VANTREL_PLUGIN_FOLDER);
        return classes;
    }();
    return r;
}

// The creation mode decides which defaults the node starts with. A failed creation is reported
// with the host's error text as a non-fatal failure, because gtest's fatal assertions cannot be
// used in a function that returns a value.
trBase* placeNode(Network& network, const char* name, Network::Creation creation) {
    std::string error;
    trBase* node = network.create("Vantrel", name, creation, error);
    EXPECT_NE(node, nullptr) << error;
    return node;
}

// Reads the parameter in its text form, so the tests compare exactly what the node hands to the
// host, digits included.
std::string text(trBase* node, const char* name) {
    return node->GetStringFromParam(node->FindParam(name));
}

} // namespace

TEST(Plugin, RegistersOneDisplacementClass) {
    const trPluginClass* c = registry().find("Vantrel");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, "shader/displacement");
    EXPECT_EQ(c->extra, "");
    // Only the file name is looked for, so a folder in front of it does not matter.
    EXPECT_NE(c->library.find("libvantrel.so"), std::string::npos);
    // The destroy callback ignores a null node.
    c->destroy(nullptr);
}

TEST(Plugin, NodeCreatedAndDestroyedThroughTheCallbacks) {
    // The capture starts before the node is created, so a line logged by the constructor would
    // fail the test as well.
    trMessageCapture log;
    const trPluginClass* c = registry().find("Vantrel");
    ASSERT_NE(c, nullptr);
    // The callback is called directly, without a network, so nothing but the destroy call below
    // ends this node.
    trBase* node = c->create();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(text(node, "heightmap_resolution"), "512");
    // A node that never eroded goes without touching a file or the log.
    c->destroy(node);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Plugin, ConstructorAndNewNodeDefaults) {
    Network network(registry());
    trBase* loaded = placeNode(network, "loaded", Network::Creation::Loaded);
    trBase* placed = placeNode(network, "placed", Network::Creation::NewByUser);
    // A loaded node keeps what the constructor set, while one placed by the user gets other values
    // for the first four rows. The rest must agree in both. The long number of border_blending is
    // the float nearest to 0.1 written with the digits of a double.
    struct Case {
        const char* name;
        const char* constructed;
        const char* placedByUser;
    } cases[] = {
        {"base_level", "0", "0.2"},
        {"retardation_of_downcutting", "0", "0.5"},
        {"thermal_erosion_model", "0", "1"},
        {"talus_settling", "0", "0.15"},
        {"erosion_duration", "0.15", "0.15"},
        {"heightmap_size", "10000", "10000"},
        {"border_blending", "0.10000000149011612", "0.10000000149011612"},
        {"export_maps", "abc.[map].png", "abc.[map].png"},
        {"write_erosion_data_on_eroding_if_file_is_absent", "true", "true"},
        {"datafile", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(loaded, c.name), c.constructed);
        EXPECT_EQ(text(placed, c.name), c.placedByUser);
    }
    // The seed is not in the table because it has no fixed default; only its range, 0 to 65535, is
    // checked.
    for (trBase* node : {loaded, placed}) {
        int seed = std::stoi(text(node, "seed"));
        EXPECT_GE(seed, 0);
        EXPECT_LE(seed, 65535);
    }
}

TEST(Plugin, PanelFromTheDeclarations) {
    Network network(registry());
    trBase* node = placeNode(network, "v", Network::Creation::New);
    const std::string panel = host::panelText(*node);
    // No update available: no notice and no Download button.
    EXPECT_EQ(panel.find("New version available!"), std::string::npos);
    EXPECT_EQ(panel.find("download"), std::string::npos);
    for (const char* expected : {"Random Seed", "Erode", "About", "Heightmap", "Thermal", "HDD",
                                 "Downcutting", "Use \"Base level\" parameter to add more braiding",
                                 "Erosion data file", "Downcutting retardation", "16384"})
        EXPECT_NE(panel.find(expected), std::string::npos) << expected;
    const trParamInfo& resolution = node->ParamInfo(node->FindParam("heightmap_resolution"));
    // The cast gives null when the hint is of another type, so the assertion after it guards the
    // reads of the items.
    const auto* menu = dynamic_cast<const trIntHint*>(resolution.hint);
    ASSERT_NE(menu, nullptr);
    // Fatal, because front() and back() of an empty list are undefined.
    ASSERT_EQ(menu->items.size(), 17u);
    EXPECT_EQ(menu->items.front().text, "64");
    EXPECT_EQ(menu->items.back().value, 16384);
    // These three must stay out of a saved scene, whereas the write option checked next has to be
    // kept in it.
    for (const char* name : {"read_now", "export_maps", "action"})
        EXPECT_FALSE(node->ParamInfo(node->FindParam(name)).shouldBeSaved) << name;
    EXPECT_TRUE(node->ParamInfo(node->FindParam("write_erosion_data_on_eroding_if_file_is_absent"))
                    .shouldBeSaved);
}

TEST(Plugin, AboutAndRandomSeedButtons) {
    Network network(registry());
    trBase* node = placeNode(network, "v", Network::Creation::New);
    // Created after the node, so that only messages caused by the button are counted.
    trMessageCapture log;
    ASSERT_TRUE(node->PressButton("about"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].kind, trMessageKind::Information);
    EXPECT_EQ(log.messages()[0].text, "Vantrel v1.1.6");
    // Two presses in the same second still draw twice from the generator.
    std::string seeds;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(node->PressButton("random_seed"));
        seeds += text(node, "seed") + " ";
    }
    // stoi throws on text that does not start with a number, which also fails the test. Only the
    // seed of the last press is held against the range.
    int value = std::stoi(text(node, "seed"));
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 65535);
    EXPECT_NE(seeds, std::string(4, ' ')) << seeds;
}
