// `vantrel plugins` and `vantrel project`, run as a process.
#include "test_support.h"

using namespace vantrel::test;

TEST(HostProgram, PluginsListsEveryClassWithThePanelOfANewNode) {
    ScratchFolder scratch;
    RunResult r = runProgram({"plugins", "--plugins", VANTREL_TEST_PLUGINS}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {
             "shader/displacement \"Heightfield image\" (the host)\n",
             "shader/colour \"Image colour\" (the host)\n",
             "shader/displacement \"Test node\" (" VANTREL_TEST_NODE ")\n",
             // A new node placed by the user: its new-node defaults applied.
             "  count                              int          7\n",
             "  button bump \"Bump\"\n",
             "[Shape] (shape_tab)\n",
             "  -- Shape of the bump --\n",
             "slider 0 .. 10; shown as \"Bump height\"\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    // A missing folder is named; the host's own classes are still there.
    r = runProgram({"plugins", "--plugins", scratch / "none"}, scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "host: plug-in folder " + scratch / "none" + ": No such file or directory\n");
    EXPECT_NE(r.out.find("\"Demo terrain\""), std::string::npos);
}

// A plug-in that crashes or ends the process while it loads harms no command:
// it is named in one line, and the others are listed.
TEST(HostProgram, APluginThatCrashesOrExitsIsLeftOut) {
    ScratchFolder scratch;
    for (const char* name :
         {"libvantrel_bad_crash_on_load.so", "libvantrel_bad_exit_in_startup.so"})
        fs::copy_file(fs::path(VANTREL_BAD_PLUGINS) / name, scratch.path / name);
    fs::copy_file(VANTREL_TEST_NODE, scratch.path / "libvantrel_test_node.so");
    const RunResult r = runProgram({"plugins", "--plugins", scratch.path.string()}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"Test node\""), std::string::npos) << r.out;
    // The line that names the library. (Under a sanitizer its runtime in the
    // probe turns the crash into an exit of its own.)
    const size_t named = r.err.find("libvantrel_bad_crash_on_load.so ");
    ASSERT_NE(named, std::string::npos) << r.err;
    const std::string line = r.err.substr(named, r.err.find('\n', named) - named);
    EXPECT_NE(line.find(" while it was loaded ("), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; not loaded")) << line;
    EXPECT_NE(r.err.find("libvantrel_bad_exit_in_startup.so ended the process while it was loaded"),
              std::string::npos)
        << r.err;
}

TEST(HostProgram, ProjectLoadsOrFailsWithTheFileAndTheItem) {
    ScratchFolder scratch;
    writeFile(scratch / "good.json", R"({"format": "vantrel project", "version": 1, "nodes": [
        {"name": "base", "class": "Constant displacement", "parameters": {"height": "5"}},
        {"name": "top", "class": "Test node", "plugin": "libvantrel_test_node.so",
         "input": "base", "parameters": {"count": "2"}}]})");
    RunResult r =
        runProgram({"project", scratch / "good.json", "--plugins", VANTREL_TEST_PLUGINS}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("node \"top\": Test node\n  input \"base\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  height                             double       5\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "test node top: prepared\n");

    // Without the plug-in the same file is refused.
    r = runProgram({"project", scratch / "good.json", "--plugins", scratch.path.string()}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantrel: " + scratch / "good.json" +
                         ": node \"top\": unknown class \"Test node\" (its plug-in "
                         "libvantrel_test_node.so is not in the plug-in folder)\n");
    EXPECT_EQ(r.out, "");
}
