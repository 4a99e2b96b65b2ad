/*
 * Saves networks to project files and loads them back, and checks that unusable files are refused
 * with an exact message. The round trip compares parameter texts, connections, computed heights
 * and finally the text of the file itself. The refusal tests load each bad text into a network
 * that already holds a node, which must be left as it was. The last test feeds the parser text
 * beyond its limits without going through a file.
 */
#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "test_host.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

using namespace vantrel;
using namespace vantrel::test;
using host::Network;

namespace {

// Starts a point at height 0 with its normal straight up and lets the node displace it, so the
// resulting y is the height itself. The node must be a trShader, as the cast does not check it.
double heightAt(trBase* node, double x, double z) {
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    si.Reset({x, 0, z}, {0, 1, 0});
    static_cast<trShader*>(node)->DisplaceTS(si);
    return si.P().y;
}

// For names the node is known to have; the index is passed on as FindParam gives it.
std::string text(const trBase* node, const char* name) {
    return node->GetStringFromParam(node->FindParam(name));
}

} // namespace

TEST(Project, RoundTripKeepsWhatIsSavedAndOnlyThat) {
    ScratchFolder scratch;
    ASSERT_TRUE(writeTestPng(scratch / "h.png", 2, 2, 8, PNG_COLOR_TYPE_GRAY, {0, 255, 51, 102}));
    const std::string path = scratch / "p.vproj";
    // Declared outside the block below, along with the height, because the network they are taken
    // from is gone before the project is loaded.
    std::vector<std::pair<std::string, std::string>> saved;
    double before = 0;
    {
        Network network(testRegistry());
        trBase* terrain = createNode(network, host::heightfieldImageClass, "terrain");
        trBase* mask = createNode(network, host::imageColourClass, "mask");
        trBase* bump = createNode(network, "Test node", "bump \"one\"");
        terrain->SetParam("file", scratch / "h.png", trWhoUser);
        terrain->SetParam("size", 20.0, trWhoUser);
        bump->SetParam("count", -4, trWhoUser);
        bump->SetParam("level", 5, trWhoUser);
        bump->SetParam("offset", 0.1, trWhoUser);
        // Text with non-ASCII letters, quotes and a line break, which JSON has to escape or carry
        // through unchanged. The node's name has quotes too.
        bump->SetParam("title", "höhe, \"quoted\"\n", trWhoUser);
        // A very small and a very large number, which come back the same only if the text form
        // keeps the exponent and enough digits.
        bump->SetParam("centre", tr2Vector{1e-7, -3e20}, trWhoUser);
        bump->SetParam("enable", false, trWhoUser);
        std::string error;
        ASSERT_TRUE(network.setInput(bump, terrain, error));
        ASSERT_TRUE(network.link(bump, "other", mask, trWhoUser, error));
        bump->SetParam("enable", true, trWhoUser);
        // The image is read during preparation, so the height on the next line would lack the
        // terrain without this call.
        ASSERT_TRUE(network.prepareRender());
        before = heightAt(bump, -5, 5);
        bump->SetParam("journal", "not saved", trWhoUser);
        // Collected by the shouldBeSaved flag, not from a list of names, so a parameter added to
        // the test node is covered as well.
        for (int i = 0; i < bump->ParamCount(); ++i)
            if (bump->ParamInfo(i).shouldBeSaved)
                saved.emplace_back(bump->ParamName(i), bump->GetStringFromParam(i));
        ASSERT_TRUE(host::saveProject(path, network, error)) << error;
    }
    const std::string file = readFile(path);
    EXPECT_EQ(file.find("journal"), std::string::npos);
    const auto json = nlohmann::json::parse(file);
    // The nodes are listed in the order they were created: terrain is 0, mask 1, bump 2. A class
    // built into the host has an empty plug-in name.
    EXPECT_EQ(json["nodes"][2]["plugin"], "libvantrel_test_node.so");
    EXPECT_EQ(json["nodes"][0]["plugin"], "");

    Network loaded(testRegistry());
    std::string error;
    ASSERT_TRUE(host::loadProject(path, loaded, error)) << error;
    ASSERT_EQ(loaded.nodes().size(), 3u);
    trBase* bump = loaded.find("bump \"one\"");
    ASSERT_NE(bump, nullptr);
    // Every change while loading came from the host; nothing was prepared.
    for (const std::string& entry : takeJournal(bump)) {
        SCOPED_TRACE(entry);
        // "changed " has 8 characters and " system" 7, so these compare the start and the end of
        // an entry whatever parameter and value stand between.
        EXPECT_EQ(entry.substr(0, 8), "changed ");
        EXPECT_EQ(entry.substr(entry.size() - 7), " system");
    }
    // A relative file path (the default "out.png") names the file beside the
    // project.
    const std::string resolved = scratch / "out.png";
    for (const auto& [name, value] : saved) {
        SCOPED_TRACE(name);
        if (name.empty())
            continue; // a label
        // "target" was saved as "out.png" and is expected back with the scratch folder in front;
        // the other values must return exactly as they were.
        EXPECT_EQ(text(bump, name.c_str()), value == "out.png" ? resolved : value);
    }
    // Compares with the terrain of the loaded network, so the input has to be connected to the new
    // node.
    EXPECT_EQ(static_cast<trShader*>(bump)->InputShader(), loaded.find("terrain"));
    EXPECT_EQ(text(bump, "other"), "mask");
    // With the terrain still at 0, only the node's own offset is left: 0 plus a normal of 1 times
    // 0.1.
    EXPECT_EQ(heightAt(bump, -5, 5), 0.1); // the image is read at the first preparation
    ASSERT_TRUE(loaded.prepareRender());
    // An exact comparison of doubles: the saved text must restore each number to the same bits for
    // the height to match.
    EXPECT_EQ(heightAt(bump, -5, 5), before);
    // The image beside the project is named relative to it; saved there
    // again, the loaded network gives the same text.
    EXPECT_NE(file.find("\"file\": \"h.png\""), std::string::npos) << file;
    EXPECT_EQ(host::projectText(loaded, path), file);
    // Without a place, the paths as the nodes hold them.
    std::string expected = file;
    // Builds the expected text from the saved file by replacing the two relative paths, so that
    // everything else in it must stay the same.
    for (const auto& [relative, absolute] :
         {std::pair{std::string("\"target\": \"out.png\""), "\"target\": \"" + resolved + "\""},
          std::pair{std::string("\"file\": \"h.png\""), "\"file\": \"" + scratch / "h.png" + "\""}})
        expected.replace(expected.find(relative), relative.size(), absolute);
    EXPECT_EQ(host::projectText(loaded), expected);
}

// The message is compared as a whole, path included, so rewording an error in the loader means
// changing the table.
TEST(Project, BadFilesAreRefusedWholeNamingTheFileAndTheItem) {
    // Wraps the given entries in a valid project, so the fault lies in the entries. Several nodes
    // are passed as one string with commas between them.
    auto node = [](const std::string& fields) {
        return R"({"format": "vantrel project", "version": 1, "nodes": [)" + fields + "]}";
    };
    // A valid entry: used twice it gives the duplicate name, and used once it gives the link case
    // a node that does exist.
    const std::string terrain = R"({"name": "t", "class": "Demo terrain"})";
    struct Case {
        const char* label;
        std::string text;
        const char* error; // after "FILE: "
    };
    // Two of the numbers can be counted: the "not JSON" text has 13 characters, so the error is at
    // column 14, just past its end. In "too deep" the project, the node list and the node make 3
    // levels and the six brackets bring it to 9, over the limit of 8.
    const Case cases[] = {
        {"empty", "",
         "not a project file (parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal)"},
        {"not JSON", "{\"format\": 1e",
         "not a project file (parse error at line 1, column 14: syntax error while parsing value "
         "- invalid number; expected '+', '-', or digit after exponent; last read: '1e')"},
        {"another JSON", R"({"nodes": []})",
         "not a project file (no \"format\": \"vantrel project\")"},
        {"newer", R"({"format": "vantrel project", "version": 2, "nodes": []})",
         "project version 2 is newer than this program reads (1)"},
        {"no nodes", R"({"format": "vantrel project", "version": 1})",
         "the project has no \"nodes\" list"},
        {"node not an object", node("3"), "node 1 is not an object"},
        {"no name", node(R"({"class": "Demo terrain"})"), "node 1 has no \"name\""},
        {"name not text", node(R"({"name": 5, "class": "Demo terrain"})"),
         "node 1 field \"name\" must be text"},
        {"two names", node(terrain + "," + terrain), "two nodes are named \"t\""},
        {"unknown class", node(R"({"name": "n", "class": "Rock"})"),
         "node \"n\": unknown class \"Rock\""},
        {"missing plug-in", node(R"({"name": "n", "class": "Rock", "plugin": "librock.so"})"),
         "node \"n\": unknown class \"Rock\" (its plug-in librock.so is not in the plug-in "
         "folder)"},
        {"unknown parameter",
         node(R"({"name": "n", "class": "Test node", "parameters": {"colour": "red"}})"),
         "node \"n\": unknown parameter \"colour\""},
        {"wrong kind",
         node(R"({"name": "n", "class": "Test node", "parameters": {"count": "1.5"}})"),
         "node \"n\": \"count\": \"1.5\" is not a 32-bit integer"},
        {"not a menu item",
         node(R"({"name": "n", "class": "Test node", "parameters": {"level": "Middle"}})"),
         "node \"n\": \"level\": \"Middle\" is not one of its menu items (0 \"Low\", 5 \"High\")"},
        {"value not text",
         node(R"({"name": "n", "class": "Test node", "parameters": {"count": 3}})"),
         "node \"n\" field \"parameters\": \"count\" must be given as text"},
        {"dangling input", node(R"({"name": "n", "class": "Test node", "input": "gone"})"),
         "node \"n\": \"input\" names \"gone\", which is not a node of the project"},
        {"dangling link",
         node(R"({"name": "n", "class": "Test node", "links": {"other": "gone"}})"),
         "node \"n\": link \"other\" names \"gone\", which is not a node of the project"},
        {"link that is not one",
         node(terrain + R"(, {"name": "n", "class": "Test node", "links": {"count": "t"}})"),
         "node \"n\": \"count\" is not a node link of \"n\""},
        {"cyclic link", node(R"({"name": "a", "class": "Test node", "input": "b"},
                 {"name": "b", "class": "Test node", "links": {"other": "a"}})"),
         "node \"b\": linking \"other\" of \"b\" to \"a\" would close a cycle"},
        {"cyclic input", node(R"({"name": "a", "class": "Test node", "input": "a"})"),
         "node \"a\": making \"a\" the input of \"a\" would close a cycle"},
        {"too deep", node(R"({"name": "n", "class": "Test node", "x": [[[[[[1]]]]]]})"),
         "not a project file: nested deeper than 8 levels"},
    };
    ScratchFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = scratch / "bad.vproj";
        writeFile(path, c.text);
        Network network(testRegistry());
        // Present before the load, so that a loader which clears or fills the network before it
        // has checked the file is caught.
        createNode(network, "Test node", "kept");
        std::string error;
        EXPECT_FALSE(host::loadProject(path, network, error));
        EXPECT_EQ(error, path + ": " + c.error);
        // The network is as it was.
        ASSERT_EQ(network.nodes().size(), 1u);
        EXPECT_STREQ(network.nodes()[0]->Name(), "kept");
    }
    std::string error;
    Network network(testRegistry());
    // A file that cannot be opened is reported in the same "path: reason" form, with the system's
    // text as the reason.
    EXPECT_FALSE(host::loadProject(scratch / "missing.vproj", network, error));
    EXPECT_EQ(error, scratch / "missing.vproj" + ": No such file or directory");
}

TEST(Project, ParsingIsBoundedInSizeAndValues) {
    host::Project project;
    std::string error;
    // One byte over the limit, and only blanks. The message must be about the size, so the size
    // has to be checked before the text is parsed.
    const std::string large(host::largestProjectBytes + 1, ' ');
    EXPECT_FALSE(host::parseProject(large, "big", project, error));
    EXPECT_EQ(error, "big: " + std::to_string(large.size()) + " bytes; a project holds at most " +
                         std::to_string(host::largestProjectBytes));

    std::string many = "[";
    // The loop runs from 0 up to and including the limit and one more 0 follows, so with a limit
    // of 200000 the list holds 200002 numbers. At two characters each that is about 400 kB, which
    // must stay below the size limit or the other error would come first.
    for (size_t i = 0; i <= host::largestProjectValues; ++i)
        many += "0,";
    many += "0]";
    EXPECT_FALSE(host::parseProject(many, "many", project, error));
    EXPECT_EQ(error, "many: not a project file: more than 200000 values");
}
