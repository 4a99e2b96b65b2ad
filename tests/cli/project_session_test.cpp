// The session of `vantrel erode` saved as a project, and `vantrel info`
// of that project: its node reads its data file at the first render
// preparation; a missing or damaged data file leaves the node without a
// result.
#include "test_support.h"

#include <string>

using namespace vantrel::test;

namespace {

const std::vector<std::string> small = {
    "--set", "heightmap_resolution=64", "--threads", "2", "--set", "seed=5", "--quiet"};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(ProjectSession, SavedAndShown) {
    ScratchFolder scratch;
    const std::string out = scratch / "out", project = scratch / "session.json";
    RunResult r = runProgram(
        cat({"erode", "--out", out, "--project", project, "--set", "talus_angle=40"}, small),
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(project);
    EXPECT_TRUE(contains(text, "\"class\": \"Demo terrain\"")) << text;
    EXPECT_TRUE(contains(text, "\"plugin\": \"libvantrel.so\"")) << text;
    // The data file lies below the project's folder.
    EXPECT_TRUE(contains(text, "\"datafile\": \"out/erosion.erd\"")) << text;
    EXPECT_FALSE(contains(text, "staging")) << text;

    r = runProgram({"info", project}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Vantrel: reading erosion data from")) << r.err;
    for (const char* line :
         {"node Vantrel\n", "version 2, resolution 64\n",
          "sections height (H), source height (S), flow (F), deposition (D), wear (W), streamline "
          "(L)\n",
          "  seed = 5\n", "  talus_angle = 40\n", "  heightmap_resolution = 64\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << r.out;
    // New-node defaults are a new node's too.
    EXPECT_FALSE(contains(r.out, "base_level")) << r.out;

    // An existing project is kept without --force.
    const std::string before = readFile(project);
    r = runProgram(cat({"erode", "--out", scratch / "other", "--project", project}, small),
                   scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, project)) << r.err;
    EXPECT_EQ(readFile(project), before);
    EXPECT_FALSE(fs::exists(scratch / "other"));
}

TEST(ProjectSession, ADataFileMissingOrDamagedLeavesNoResult) {
    ScratchFolder scratch;
    const std::string out = scratch / "out", project = scratch / "session.json";
    ASSERT_EQ(runProgram(cat({"erode", "--out", out, "--project", project}, small), scratch).status,
              0);
    const std::string erd = readFile(out + "/erosion.erd");
    // The first section's marker replaced by one the reader does not know.
    std::string corrupted = erd;
    corrupted[8] = 'Q';
    struct Case {
        const char* name;
        std::string content; // empty: no file
        const char* message;
    } cases[] = {
        {"missing", "", "not found"},
        {"short", erd.substr(0, erd.size() / 2), "Vantrel: ...unexpected end of file!"},
        {"corrupted", corrupted, "Vantrel: ...file is corrupted!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out + "/erosion.erd");
        if (!c.content.empty())
            writeFile(out + "/erosion.erd", c.content);
        RunResult r = runProgram({"info", project}, scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "the node Vantrel holds no result")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Files below the project's folder are named relative to it, others by
// their absolute path: the project moved with its folder reads its result
// there and erodes nothing; a project of absolute paths still loads.
TEST(ProjectSession, MovedWithItsFolderReloadsWithoutEroding) {
    ScratchFolder scratch;
    const std::string folder = scratch / "proj", moved = scratch / "moved";
    ASSERT_EQ(runProgram(cat({"erode", "--out", scratch / "demo"}, small), scratch).status, 0);
    fs::create_directories(folder);
    fs::copy_file(scratch / "demo/height.png", folder + "/input.png");
    fs::copy_file(scratch / "demo/maps.flow.png", scratch / "mask.png");
    RunResult r = runProgram(
        cat({"erode", "--input", folder + "/input.png", "--out", folder + "/out", "--project",
             folder + "/p.json", "--set", "mask_shader=" + scratch / "mask.png"},
            small),
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(folder + "/p.json");
    for (const std::string& entry :
         {std::string("\"file\": \"input.png\""), std::string("\"datafile\": \"out/erosion.erd\""),
          "\"file\": \"" + scratch / "mask.png" + "\""})
        EXPECT_TRUE(contains(text, entry)) << entry << "\n" << text;

    fs::rename(folder, moved);
    r = runProgram({"render", moved + "/p.json", "--out", scratch / "r.png", "--size", "32x32",
                    "--detail", "16"},
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "reading erosion data from \"" + moved + "/out/erosion.erd\""))
        << r.err;
    EXPECT_FALSE(contains(r.err, "started...")) << r.err;

    // The same project as an older program wrote it, every path absolute.
    std::string absolute = text;
    for (const std::string name : {"input.png", "out/erosion.erd"}) {
        const std::string quoted = "\"" + name + "\"";
        absolute.replace(absolute.find(quoted), quoted.size(), "\"" + moved + "/" + name + "\"");
    }
    writeFile(scratch / "old.json", absolute);
    r = runProgram({"info", scratch / "old.json"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "reading erosion data from \"" + moved + "/out/erosion.erd\""))
        << r.err;
    EXPECT_TRUE(contains(r.out, "version 2, resolution 64\n")) << r.out;
}
