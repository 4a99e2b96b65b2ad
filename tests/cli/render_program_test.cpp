// `vantrel render` driven as a process: its options, its refusals and its
// image.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace vantrel::test;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A project of the host's demo terrain alone.
const char* demoProject = R"({"format": "vantrel project", "version": 1, "nodes": [
  {"name": "terrain", "class": "Demo terrain", "plugin": "", "input": "", "parameters": {},
   "links": {}}]})";

struct RenderFixture {
    ScratchFolder scratch;
    std::string project = scratch / "demo.json";
    std::string image = scratch / "view.png";
    RenderFixture() { writeFile(project, demoProject); }

    RunResult render(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"render", project, "--out",    image,
                                         "--size", "64x36", "--detail", "64"};
        args.insert(args.end(), options.begin(), options.end());
        return runProgram(args, scratch);
    }
};

} // namespace

TEST(RenderProgram, WritesTheImage) {
    for (const char* view : {"perspective", "top"}) {
        SCOPED_TRACE(view);
        RenderFixture f;
        const RunResult r = f.render({"--view", view, "--threads", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote " + f.image + "\n");
        const PngImage png = readTestPng(f.image);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, 64u);
        EXPECT_EQ(png.height, 36u);
    }
}

// Usage errors name the option, exit 2 and leave nothing.
TEST(RenderProgram, UsageErrorsNameTheOption) {
    struct Case {
        std::vector<std::string> options;
        const char* named;
    };
    const Case cases[] = {
        {{"--size", "0x10"}, "--size"},
        {{"--size", "16385x10"}, "--size"},
        {{"--size", "640"}, "--size"},
        {{"--size", "64x-3"}, "--size"},
        {{"--view", "side"}, "--view"},
        {{"--camera", "1,2"}, "--camera"},
        {{"--camera", "1,2,nan"}, "--camera"},
        {{"--target", "1,2,3,4"}, "--target"},
        {{"--camera", "5,6,7", "--target", "5,6,7"}, "--target"},
        {{"--view", "top", "--camera", "0,5000,0"}, "--camera"},
        {{"--view", "top", "--fov", "30"}, "--fov"},
        {{"--fov", "0"}, "--fov"},
        {{"--sun", "10,95"}, "--sun"},
        {{"--sun", "north"}, "--sun"},
        {{"--detail", "1"}, "--detail"},
        {{"--threads", "0"}, "--threads"},
        {{"--colour"}, "--colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        RenderFixture f;
        const RunResult r = f.render(c.options);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.named)) << r.err;
        EXPECT_FALSE(fs::exists(f.image));
    }
}

// Inputs that cannot be read and images that may not be written: exit 1,
// one line naming the file, an earlier image left as it was.
TEST(RenderProgram, RefusesUnreadableInputsAndExistingImages) {
    struct Case {
        const char* what;
        const char* projectText; // null: no project file
        const char* image;       // relative to the scratch folder
        bool imageExists;
        const char* named;
    };
    const Case cases[] = {
        {"missing project", nullptr, "view.png", false, "demo.json"},
        {"not a project", "{\"format\": \"something else\"}", "view.png", false, "demo.json"},
        {"unknown class", R"({"format": "vantrel project", "version": 1, "nodes": [
            {"name": "t", "class": "Volcano", "plugin": "", "input": "", "parameters": {},
             "links": {}}]})",
         "view.png", false, "Volcano"},
        {"no folder for the image", demoProject, "missing/view.png", false, "missing"},
        {"an image already there", demoProject, "view.png", true, "--force"},
        {"a folder in the image's place", demoProject, "folder.png", false, "folder.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch;
        const std::string project = scratch / "demo.json";
        if (c.projectText)
            writeFile(project, c.projectText);
        const std::string image = scratch / c.image;
        if (c.imageExists)
            writeFile(image, "earlier");
        fs::create_directory(scratch / "folder.png");
        const RunResult r =
            runProgram({"render", project, "--out", image, "--size", "8x8"}, scratch);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.named)) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.imageExists) {
            EXPECT_EQ(readFile(image), "earlier");
        } else if (!fs::is_directory(image)) {
            EXPECT_FALSE(fs::exists(image));
        }
    }
}

TEST(RenderProgram, ForceReplacesAnExistingImage) {
    RenderFixture f;
    writeFile(f.image, "earlier");
    const RunResult r = f.render({"--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readTestPng(f.image).ok);
}

// A view that probably is not what was meant is said, and still written.
TEST(RenderProgram, WarnsOfViewsThatMissTheTerrain) {
    struct Case {
        std::vector<std::string> options;
        const char* warning;
    };
    const Case cases[] = {
        {{"--camera", "0,-3000,0", "--target", "100,-3000,100"},
         "warning: --camera: the camera is inside the terrain"},
        {{"--camera", "0,3000,-20000", "--target", "0,3000,-30000"},
         "warning: --camera: the view points away from the terrain"},
        {{"--target", "0,90000,0"}, "warning: --target: the view points away from the terrain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        RenderFixture f;
        const RunResult r = f.render(c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
        EXPECT_TRUE(readTestPng(f.image).ok);
    }
}

// Ctrl-C or SIGTERM while it renders: exit 130 and nothing written, not
// even a temporary file. (Whatever phase the signal meets, the outcome is
// the same; a render this large on one thread is still shading.)
TEST(RenderProgram, InterruptWritesNothing) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        RenderFixture f;
        Program program({"render", f.project, "--out", f.image, "--size", "4000x4000", "--detail",
                         "2048", "--threads", "1"},
                        f.scratch);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        program.signal(signal);
        const RunResult r = program.wait(stopsWithin);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.out, "");
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(f.scratch.path))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"demo.json", "stdout.txt", "stderr.txt"}));
    }
}

// The demo terrain eroded by the node at a small resolution, which repeats
// bit for bit: the same render twice gives the same image; map colours
// change it.
TEST(RenderProgram, ErodedProjectRendersTheSameImageAgain) {
    ScratchFolder scratch;
    auto project = [&scratch](const std::string& name, const std::string& extra) {
        const std::string path = scratch / name;
        writeFile(path, R"({"format": "vantrel project", "version": 1, "nodes": [
  {"name": "terrain", "class": "Demo terrain", "plugin": "", "input": "", "parameters": {},
   "links": {}},
  {"name": "erosion", "class": "Vantrel", "plugin": "libvantrel.so", "input": "terrain",
   "parameters": {"seed": "7", "heightmap_resolution": "64")" +
                            extra + R"(}, "links": {}}]})");
        return path;
    };
    const std::string plain = project("plain.json", "");
    const std::string maps =
        project("maps.json", R"(, "enable_maps": "true", "red": "1", "green": "3", "blue": "2")");
    auto render = [&scratch](const std::string& projectFile, const std::string& image) {
        const RunResult r = runProgram({"render", projectFile, "--out", scratch / image, "--size",
                                        "96x54", "--detail", "128", "--threads", "3"},
                                       scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "erosion: ...eroding finished")) << r.err;
        return readTestPng(scratch / image);
    };
    const PngImage first = render(plain, "first.png");
    const PngImage second = render(plain, "second.png");
    const PngImage coloured = render(maps, "maps.png");
    ASSERT_TRUE(first.ok && second.ok && coloured.ok);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_NE(first.samples, coloured.samples);
}
