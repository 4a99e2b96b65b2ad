// `vantrel render` driven as a process: its options, its refusals and its
// image.
#include "test_support.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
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

// --bits 16 writes a 16-bit PNG of the same picture; an image that ends in
// .exr holds the float layers: linear RGB, coverage, depth that grows with
// the distance, and unit normals where the terrain shows.
TEST(RenderProgram, WritesSixteenBitsAndOpenExrLayers) {
    RenderFixture f;
    ASSERT_EQ(f.render({}).status, 0);
    const PngImage eight = readTestPng(f.image);
    const std::string deep = f.scratch / "deep.png";
    const RunResult r16 = runProgram(
        {"render", f.project, "--out", deep, "--size", "64x36", "--detail", "64", "--bits", "16"},
        f.scratch);
    ASSERT_EQ(r16.status, 0) << r16.err;
    const PngImage sixteen = readTestPng(deep);
    ASSERT_TRUE(eight.ok && sixteen.ok);
    EXPECT_EQ(sixteen.bitDepth, 16);
    ASSERT_EQ(sixteen.samples.size(), eight.samples.size());
    int largest = 0;
    for (size_t k = 0; k < eight.samples.size(); ++k)
        largest = std::max(largest,
                           std::abs(int(sixteen.samples[k] / 257.0 + 0.5) - int(eight.samples[k])));
    EXPECT_LE(largest, 1);

    const std::string layers = f.scratch / "view.exr";
    const RunResult r = runProgram(
        {"render", f.project, "--out", layers, "--size", "64x36", "--detail", "64"}, f.scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    Imf::InputFile file(layers.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 36);
    std::map<std::string, std::vector<float>> planes;
    Imf::FrameBuffer frame;
    for (const char* name : {"R", "G", "B", "A", "Z", "N.X", "N.Y", "N.Z"}) {
        ASSERT_NE(file.header().channels().findChannel(name), nullptr) << name;
        std::vector<float>& plane = planes[name];
        plane.assign(size_t(width) * size_t(height), -1.0f);
        frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()),
                                      sizeof(float), sizeof(float) * size_t(width)));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    // Looking down at the terrain, the bottom of the image is nearest.
    auto depthAt = [&](int x, int y) { return planes["Z"][size_t(x) + size_t(y) * size_t(width)]; };
    EXPECT_LT(depthAt(32, 35), depthAt(32, 24));
    EXPECT_LT(depthAt(32, 24), depthAt(32, 14));
    int terrain = 0;
    for (size_t k = 0; k < planes["A"].size(); ++k) {
        if (planes["A"][k] < 1)
            continue;
        ++terrain;
        const double length =
            std::sqrt(planes["N.X"][k] * planes["N.X"][k] + planes["N.Y"][k] * planes["N.Y"][k] +
                      planes["N.Z"][k] * planes["N.Z"][k]);
        EXPECT_NEAR(length, 1, 1e-4);
        EXPECT_GT(planes["G"][k], 0);
    }
    EXPECT_GT(terrain, 64 * 36 / 2);
    // The sky: nothing met, no normal, beyond any depth.
    EXPECT_EQ(planes["A"][0], 0);
    EXPECT_EQ(planes["N.Y"][0], 0);
    EXPECT_GT(planes["Z"][0], 1e30f);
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
        {{"--material", "rock"}, "--material"},
        {{"--samples", "0"}, "--samples"},
        {{"--exaggeration", "0"}, "--exaggeration"},
        {{"--sea-level", "inf"}, "--sea-level"},
        {{"--bits", "12"}, "--bits"},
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
        ASSERT_TRUE(program.waitUntilCatching(signal, stopsWithin));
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
    auto render = [&scratch](const std::string& projectFile, const std::string& image,
                             const std::vector<std::string>& options) {
        std::vector<std::string> args = {"render", projectFile, "--out", scratch / image, "--size",
                                         "96x54",  "--detail",  "128",   "--threads",     "3"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = runProgram(args, scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "erosion: ...eroding finished")) << r.err;
        return readTestPng(scratch / image);
    };
    const PngImage first = render(plain, "first.png", {});
    const PngImage second = render(plain, "second.png", {});
    const PngImage coloured = render(maps, "maps.png", {});
    ASSERT_TRUE(first.ok && second.ok && coloured.ok);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_NE(first.samples, coloured.samples);
    // The materials: the terrain one (the default) is neither the plain
    // grey nor the node's maps, which --material maps shows even where the
    // project leaves "enable_maps" off.
    const PngImage grey = render(plain, "grey.png", {"--material", "plain"});
    const PngImage mapped = render(plain, "mapped.png", {"--material", "maps"});
    ASSERT_TRUE(grey.ok && mapped.ok);
    EXPECT_NE(first.samples, grey.samples);
    EXPECT_NE(mapped.samples, grey.samples);
    EXPECT_NE(mapped.samples, first.samples);
}

// A node that erodes while the project is prepared and cannot write its data
// file (its folder is a file now, which no user can write into): the command
// fails, naming the file, and renders nothing.
TEST(RenderProgram, AnUnwritableDataFileFailsTheRender) {
    ScratchFolder scratch;
    writeFile(scratch / "gone", "a file where the data file's folder was");
    const std::string dataFile = scratch / "gone/erosion.erd";
    const std::string project = scratch / "eroded.json";
    writeFile(project, R"({"format": "vantrel project", "version": 1, "nodes": [
  {"name": "terrain", "class": "Demo terrain", "plugin": "", "input": "", "parameters": {},
   "links": {}},
  {"name": "erosion", "class": "Vantrel", "plugin": "libvantrel.so", "input": "terrain",
   "parameters": {"seed": "7", "heightmap_resolution": "64", "datafile": ")" +
                           dataFile + R"("}, "links": {}}]})");
    const std::string image = scratch / "view.png";
    const RunResult r = runProgram(
        {"render", project, "--out", image, "--size", "64x36", "--detail", "64"}, scratch);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "vantrel: " + dataFile +
                                    ": the erosion data file could not be "
                                    "written"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(image));
}
