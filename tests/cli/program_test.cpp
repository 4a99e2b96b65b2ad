// The built program driven as a user drives it: small runs (64 x 64) and
// their outputs, the refusal to overwrite, usage and input errors with their
// exit statuses, orientation, info and export, Ctrl-C, and a run on a real
// elevation model.
#include "test_support.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace vantrel::test;

namespace {

const std::vector<std::string> small = {"--set", "heightmap_resolution=64", "--threads", "2"};
// For results compared bit for bit: one thread repeats a run exactly whatever
// the engine shares among its workers.
const std::vector<std::string> smallOneThread = {"--set", "heightmap_resolution=64", "--threads",
                                                 "1"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The header of a PNG: width, height, bit depth and colour type.
struct PngHeader {
    uint32_t width, height;
    int bitDepth, colourType;
};
PngHeader pngHeader(const std::string& path) {
    std::string b = readFile(path);
    if (b.size() < 26 || b.compare(12, 4, "IHDR") != 0)
        return {0, 0, 0, 0};
    auto be32 = [&b](size_t i) {
        return uint32_t(uint8_t(b[i])) << 24 | uint32_t(uint8_t(b[i + 1])) << 16 |
               uint32_t(uint8_t(b[i + 2])) << 8 | uint32_t(uint8_t(b[i + 3]));
    };
    return {be32(16), be32(20), uint8_t(b[24]), uint8_t(b[25])};
}

// One section of a version-2 data file written by the program, which writes
// them in the order H, S, F, D, W, (w,) L.
std::vector<float> floatSection(const std::string& erd, int index, size_t n) {
    std::vector<float> cells(n * n);
    size_t offset = 8 + size_t(index) * (1 + 4 * n * n) + 1;
    if (erd.size() >= offset + 4 * n * n)
        std::memcpy(cells.data(), erd.data() + offset, 4 * n * n);
    return cells;
}

std::vector<float> readFloats(const std::string& path) {
    std::string b = readFile(path);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

const char* const allOutputs[] = {"erosion.erd",    "maps.flow.png",       "maps.deposition.png",
                                  "maps.wear.png",  "maps.streamline.png", "height.r32",
                                  "height.r32.hdr", "height.png",          "preview.png"};

} // namespace

// The preview colours the ground by its slope in world units: the low end
// of a gentle ramp (about 800 in height over 10000) is green soil, not the
// rock of a steep face, in both halves.
TEST(Program, PreviewShowsGentleGroundAsSoil) {
    ScratchFolder scratch;
    const std::string input = scratch / "ramp.png";
    std::vector<uint16_t> ramp(64 * 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ramp[y * 64 + x] = uint16_t(x * 1000);
    ASSERT_TRUE(writeTestPng(input, 64, 64, 16, PNG_COLOR_TYPE_GRAY, ramp));
    const std::string out = scratch / "out";
    const RunResult r =
        runProgram(cat({"erode", "--quiet", "--out", out, "--input", input, "--height-range",
                        "0:819.2", "--set", "heightmap_size=10000"},
                       smallOneThread),
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const PngImage preview = readTestPng(out + "/preview.png");
    ASSERT_TRUE(preview.ok);
    for (uint32_t x : {3u, 64u + 2 + 3}) { // the low end of the ramp
        SCOPED_TRACE(x);
        const uint16_t* p = &preview.samples[3 * (32 * preview.width + x)];
        EXPECT_GT(p[1], p[0] + 10) << "green soil: " << p[0] << " " << p[1] << " " << p[2];
    }
}

TEST(Program, ErodeWritesEveryOutput) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    RunResult r =
        runProgram(cat({"erode", "--out", out, "--set", "seed=7"}, smallOneThread), scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "seed 7\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "Vantrel: sampling started...\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Vantrel: ...sampling finished: 00:00:")) << r.err;
    EXPECT_TRUE(contains(r.err, "Vantrel: eroding started...\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Vantrel: ...eroding finished: ")) << r.err;
    for (const char* name : allOutputs)
        EXPECT_TRUE(fs::exists(fs::path(out) / name)) << name;

    EXPECT_EQ(fs::file_size(fs::path(out) / "erosion.erd"), 15u + 19u * 64 * 64);
    EXPECT_EQ(fs::file_size(fs::path(out) / "height.r32"), 4u * 64 * 64);
    struct Image {
        const char* name;
        uint32_t width;
        int bitDepth, colourType;
    };
    for (Image i : {Image{"maps.flow.png", 64, 16, 0}, Image{"maps.deposition.png", 64, 16, 0},
                    Image{"maps.wear.png", 64, 16, 0}, Image{"maps.streamline.png", 64, 8, 0},
                    Image{"height.png", 64, 16, 0}, Image{"preview.png", 64 * 2 + 2, 8, 2}}) {
        SCOPED_TRACE(i.name);
        PngHeader h = pngHeader((fs::path(out) / i.name).string());
        EXPECT_EQ(h.width, i.width);
        EXPECT_EQ(h.height, 64u);
        EXPECT_EQ(h.bitDepth, i.bitDepth);
        EXPECT_EQ(h.colourType, i.colourType);
    }

    // The same seed gives the same result.
    const std::string again = scratch / "again";
    r = runProgram(cat({"erode", "--quiet", "--out", again, "--set", "seed=7"}, smallOneThread),
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "seed 7\n");
    EXPECT_EQ(readFile((fs::path(again) / "height.r32").string()),
              readFile((fs::path(out) / "height.r32").string()));
}

TEST(Program, RandomSeedIsPrinted) {
    ScratchFolder scratch;
    RunResult r = runProgram(
        cat({"erode", "--quiet", "--out", scratch / "out", "--set", "erosion_duration=0"}, small),
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    int seed = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "seed %d", &seed), 1) << r.out;
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 65535);
}

TEST(Program, RefusesToOverwriteUnlessForced) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    const std::vector<std::string> run = cat({"erode", "--quiet", "--out", out}, small);
    ASSERT_EQ(runProgram(run, scratch).status, 0);
    const std::string before = readFile(out + "/height.r32");
    writeFile(out + "/height.r32", "marker");

    RunResult r = runProgram(run, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, out)) << r.err;
    EXPECT_TRUE(contains(r.err, "--force")) << r.err;
    EXPECT_EQ(readFile(out + "/height.r32"), "marker");

    // Any one output is enough to refuse, also a numbered map image.
    fs::remove_all(out);
    fs::create_directories(out);
    writeFile(out + "/maps.wear.3.png", "x");
    EXPECT_EQ(runProgram(run, scratch).status, 1);
    writeFile(out + "/unrelated.txt", "x");

    r = runProgram(cat(run, {"--force"}), scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(out + "/maps.wear.3.png"));
    EXPECT_FALSE(fs::exists(out + "/maps.flow.2.png")); // no free-name numbering
    EXPECT_TRUE(fs::exists(out + "/maps.flow.png"));
    EXPECT_TRUE(fs::exists(out + "/unrelated.txt"));
}

TEST(Program, UsageErrorsRunNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "vantrel: a command is required: erode, info,"},
        {{"erode", "--no-such-option"}, "--no-such-option"},
        {{"erode", "--set", "no_such=1"}, "unknown parameter \"no_such\""},
        {{"erode", "--set", "erosion_scale=big"}, "\"erosion_scale\": \"big\" is not a number"},
        {{"erode", "--set", "erosion_scale=inf"}, "\"erosion_scale\": \"inf\" is not a finite"},
        {{"erode", "--set", "heightmap_resolution=500"},
         "\"heightmap_resolution\": \"500\" is not one of its menu items"},
        {{"erode", "--set", "thermal_erosion_model=D"}, "\"thermal_erosion_model\""},
        {{"erode", "--set", "rivers_mode=maybe"}, "\"rivers_mode\": \"maybe\" is neither"},
        {{"erode", "--set", "heightmap_position=3"}, "\"heightmap_position\": \"3\" is not X,Z"},
        {{"erode", "--set", "seed"}, "\"seed\" is not NAME=VALUE"},
        {{"erode", "--height-range", "5:1"}, "LO must lie below HI"},
        {{"erode", "--region", "9223372036854775807,0,10"}, "whole numbers from 0 to 2147483647"},
        {{"erode", "--height-range", "0-100"}, "is not LO:HI"},
        {{"erode", "--height-range", "0:inf"}, "is not LO:HI"},
        // A short range, whatever the number.
        {{"erode", "--threads", "0"}, "--threads: 0 is not between 1 and 1024 ("},
        {{"erode", "--threads", "-3"}, "--threads: -3 is not between 1 and 1024 ("},
        {{"erode", "--threads", "1025"}, "--threads: 1025 is not between 1 and 1024 ("},
        {{"erode", "--threads", "99999999999"},
         "--threads: 99999999999 is not between 1 and 1024 ("},
        {{"info"}, "file is required"},
        {{"export", "a.erd"}, "pattern is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        ScratchFolder scratch;
        const std::string out = scratch / "out";
        std::vector<std::string> args = c.args;
        if (!args.empty() && args[0] == "erode")
            args = cat(args, {"--out", out});
        RunResult r = runProgram(args, scratch);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(r.out.find("seed"), std::string::npos);
    }
}

// The node's own file parameters are the program's: a data file of another
// run set with --set neither stands in for the run's result nor gets written,
// and no file appears outside --out.
TEST(Program, ItsOwnFileParametersAreRefused) {
    for (const char* name : {"datafile", "read_now", "export_maps"})
        for (bool existing : {true, false}) {
            SCOPED_TRACE(testing::Message() << name << (existing ? " existing" : " new"));
            ScratchFolder scratch;
            const std::string other = scratch / "other.erd";
            if (existing)
                writeFile(other, "another run's data file");
            const RunResult r = runProgram(
                {"erode", "--out", scratch / "out", "--set", std::string(name) + "=" + other},
                scratch);
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(contains(r.err, std::string("\"") + name + "\" is set by the program"))
                << r.err;
            EXPECT_TRUE(contains(r.err, "--out") && contains(r.err, "vantrel export")) << r.err;
            EXPECT_EQ(r.out, "");
            std::set<std::string> left;
            for (const auto& entry : fs::directory_iterator(scratch.path))
                left.insert(entry.path().filename().string());
            std::set<std::string> expected{"stdout.txt", "stderr.txt"};
            if (existing)
                expected.insert("other.erd");
            EXPECT_EQ(left, expected);
            if (existing) {
                EXPECT_EQ(readFile(other), "another run's data file");
            }
        }
}

TEST(Program, HelpAndParams) {
    ScratchFolder scratch;
    RunResult r = runProgram({"erode", "--help"}, scratch);
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--input", "--height-range", "--set", "--threads", "--out", "--force", "--quiet"})
        EXPECT_TRUE(contains(r.out, option)) << option;

    r = runProgram({"params"}, scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "heightmap_resolution")) << r.out;
    EXPECT_TRUE(contains(r.out, "new-node default")) << r.out;
}

TEST(Program, BadInputFilesNameTheFile) {
    ScratchFolder scratch;
    struct Case {
        const char* name;
        const char* message;
    };
    // Files made here: a valid square image first, to cut short.
    std::vector<uint16_t> square(16 * 16, 1000);
    ASSERT_TRUE(writeTestPng(scratch / "good.png", 16, 16, 16, 0, square));
    std::string good = readFile(scratch / "good.png");
    writeFile(scratch / "truncated.png", good.substr(0, good.size() / 2));
    ASSERT_TRUE(writeTestPng(scratch / "wide.png", 16, 8, 8, 0, std::vector<uint16_t>(128, 9)));
    ASSERT_TRUE(writeTestPng(scratch / "colour.png", 4, 4, 8, PNG_COLOR_TYPE_RGB,
                             std::vector<uint16_t>(48, 9)));
    writeFile(scratch / "three.r32", std::string(12, '\0'));
    writeFile(scratch / "odd.r32", std::string(10, '\0'));
    writeFile(scratch / "empty.r32", "");
    writeFile(scratch / "text.png", "this is not an image");

    const Case cases[] = {
        {"truncated.png", "not a readable PNG image"},
        {"wide.png", "the image is 16 x 8 pixels; the heightmap must be square"},
        {"colour.png", "a colour PNG"},
        {"three.r32", "12 bytes are not a square number of four-byte cells"},
        {"odd.r32", "10 bytes are not a square number"},
        {"empty.r32", "0 bytes are not a square number"},
        {"text.png", "neither a PNG image nor a .r32 file"},
        {"missing.png", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / c.name;
        const std::string out = scratch / "out";
        RunResult r = runProgram(cat({"erode", "--input", path, "--out", out}, small), scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "vantrel: " + path + ": " + c.message)) << r.err;
        EXPECT_FALSE(fs::exists(out)); // nothing made
    }
}

TEST(Program, UnwritableOutputFolder) {
    ScratchFolder scratch;
    writeFile(scratch / "file", "x");
    struct Case {
        const char* out;
        const char* message;
    };
    const Case cases[] = {
        {"file/sub", "Not a directory"},
        {"file", "is a file, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        RunResult r = runProgram(cat({"erode", "--out", scratch / c.out}, small), scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "vantrel: " + scratch / c.out + ": " + c.message)) << r.err;
        EXPECT_EQ(readFile(scratch / "file"), "x");
    }
}

// Every kind of parameter set on the command line, with the run completing
// (files only through the mask: the node's own are refused, above).
TEST(Program, SetEveryKind) {
    ScratchFolder scratch;
    RunResult r = runProgram(cat({"erode", "--quiet",
                                  "--out", scratch / "out",
                                  "--set", "seed=99",
                                  "--set", "erosion_duration=0.02",
                                  "--set", "laminar_flow=true",
                                  "--set", "action=erode",
                                  "--set", "mask_shader=",
                                  "--set", "heightmap_position=2500,-1250.5",
                                  "--set", "thermal_erosion_model=C",
                                  "--set", "enable_thermal_erosion=1"},
                                 small),
                             scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seed 99\n");
}

// A run that leaves the heights as they are gives back its input: image rows
// and grid rows meet as the map export writes them, the top image row being
// the last grid row. At 64 cells over the default area the pyramid does not
// run (fluvialLevels is below 1), erosion_duration 0 leaves no iterations and
// a fluvial strength of 0 lets no droplet take material; thermal erosion and
// random sedimentation are off by default.
TEST(Program, OrientationSurvivesARunOfNoDuration) {
    ScratchFolder scratch;
    const uint32_t n = 64;
    std::vector<uint16_t> samples(n * n);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
            samples[y * n + x] = uint16_t(1000 + 7 * x + 300 * y);
    samples[0] = 60000; // the top left corner: smallest X, largest Z
    ASSERT_TRUE(writeTestPng(scratch / "marked.png", n, n, 16, 0, samples));
    // The same heights as a raw file, first row = top image row.
    std::string raw;
    for (uint16_t s : samples) {
        float h = float(s);
        raw.append(reinterpret_cast<const char*>(&h), 4);
    }
    writeFile(scratch / "marked.r32", raw);

    const std::vector<std::string> still = {"--set",          "erosion_duration=0",
                                            "--set",          "fluvial_erosion_strength=0",
                                            "--height-range", "0:65535"};
    for (const char* input : {"marked.png", "marked.r32"}) {
        SCOPED_TRACE(input);
        const std::string out = scratch / (std::string("out-") + input);
        RunResult r = runProgram(
            cat(cat({"erode", "--quiet", "--input", scratch / input, "--out", out}, still), small),
            scratch);
        ASSERT_EQ(r.status, 0) << r.err;

        PngImage height = readTestPng(out + "/height.png");
        ASSERT_TRUE(height.ok);
        EXPECT_EQ(height.samples, samples);
        EXPECT_EQ(readFile(out + "/height.r32"), raw);

        // In the data file the marked corner is cell (0, N - 1).
        std::string erd = readFile(out + "/erosion.erd");
        std::vector<float> source = floatSection(erd, 1, n);
        std::vector<float> eroded = floatSection(erd, 0, n);
        EXPECT_EQ(source[(n - 1) * n], 60000.0f);
        EXPECT_EQ(source[0], float(1000 + 300 * (n - 1)));
        EXPECT_EQ(eroded, source);
    }
}

// --crop and --region choose the square of a PNG image or a .r32 file as of
// a raster: a run that leaves the heights as they are gives back exactly the
// chosen pixels. An image that is not square needs one of them.
TEST(Program, CropAndRegionOfAnImage) {
    ScratchFolder scratch;
    // The pixel in column x, row y of both inputs: a PNG of 96 x 64 pixels and
    // a .r32 file (always square) of 96 x 96.
    const uint32_t width = 96, n = 64;
    auto value = [](uint32_t x, uint32_t y) { return uint16_t(1000 + 7 * x + 300 * y); };
    std::vector<uint16_t> samples;
    std::string raw;
    for (uint32_t y = 0; y < width; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (y < n)
                samples.push_back(value(x, y));
            const float h = value(x, y);
            raw.append(reinterpret_cast<const char*>(&h), 4);
        }
    ASSERT_TRUE(writeTestPng(scratch / "wide.png", width, n, 16, 0, samples));
    writeFile(scratch / "square.r32", raw);

    const std::vector<std::string> still = {"--set",          "erosion_duration=0",
                                            "--set",          "fluvial_erosion_strength=0",
                                            "--height-range", "0:65535"};
    struct Case {
        const char* input;
        std::vector<std::string> choice;
        uint32_t x0, y0;
    };
    const Case cases[] = {
        {"wide.png", {"--crop"}, 16, 0},
        {"wide.png", {"--region", "20,0,64"}, 20, 0},
        {"square.r32", {"--region", "5,20,64"}, 5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " " << c.choice.back());
        const std::string out = scratch / (std::string("out-") + c.input + c.choice.back());
        const RunResult r = runProgram(
            cat(cat(cat({"erode", "--quiet", "--input", scratch / c.input, "--out", out}, c.choice),
                    still),
                small),
            scratch);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint16_t> square;
        for (uint32_t y = c.y0; y < c.y0 + n; ++y)
            for (uint32_t x = c.x0; x < c.x0 + n; ++x)
                square.push_back(value(x, y));
        const PngImage eroded = readTestPng(out + "/height.png");
        ASSERT_TRUE(eroded.ok);
        EXPECT_EQ(eroded.width, n);
        EXPECT_EQ(eroded.samples, square);
    }

    // Refused, naming the file and what to do.
    struct Refusal {
        std::vector<std::string> choice;
        const char* message;
    };
    const Refusal refusals[] = {
        {{}, "wide.png: the image is 96 x 64 pixels; the heightmap must be square: --crop takes"},
        {{"--region", "40,0,64"}, "wide.png: --region 40,0,64 reaches beyond the image's 96 x 64"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.message);
        const std::string out = scratch / "refused";
        const RunResult r = runProgram(
            cat({"erode", "--input", scratch / "wide.png", "--out", out}, c.choice), scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(Program, InfoAndExportOfAFileItMade) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    ASSERT_EQ(runProgram(cat({"erode", "--quiet", "--out", out}, small), scratch).status, 0);

    RunResult r = runProgram({"info", out + "/erosion.erd"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "version 2, resolution 64\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "sections height (H), source height (S), flow (F), deposition (D), "
                                "wear (W), streamline (L)\n"))
        << r.out;
    for (const char* grid :
         {"\nheight ", "\nsourceHeight ", "\nflow ", "\ndeposition ", "\nwear ", "\nstreamline "})
        EXPECT_TRUE(contains(r.out, grid)) << grid << r.out;
    EXPECT_FALSE(contains(r.out, "waterSurface"));

    const std::string maps = scratch / "exported";
    fs::create_directories(maps);
    r = runProgram({"export", out + "/erosion.erd", maps + "/x.[map].png"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"x.flow.png", "x.deposition.png", "x.wear.png", "x.streamline.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(maps + "/" + name),
                  readFile(out + "/maps." + std::string(name).substr(2)));
    }
    // It says which names it took: the second export numbers them.
    writeFile(maps + "/x.wear.2.png", "mine");
    r = runProgram({"export", out + "/erosion.erd", maps + "/x.[map].png"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + maps + "/x.flow.2.png\nwrote " + maps +
                         "/x.deposition.2.png\nwrote " + maps + "/x.wear.3.png\nwrote " + maps +
                         "/x.streamline.2.png\n");
    EXPECT_EQ(readFile(maps + "/x.wear.2.png"), "mine");
    EXPECT_EQ(readFile(maps + "/x.wear.3.png"), readFile(maps + "/x.wear.png"));

    // Broken and missing files: exit status 1 and the reader's messages.
    std::string erd = readFile(out + "/erosion.erd");
    writeFile(scratch / "short.erd", erd.substr(0, erd.size() - 100));
    r = runProgram({"info", scratch / "short.erd"}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Vantrel: ...unexpected end of file!")) << r.err;
    EXPECT_EQ(r.out, "");
    r = runProgram({"info", scratch / "none.erd"}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "not found")) << r.err;
    r = runProgram({"export", scratch / "none.erd", maps + "/y.[map].png"}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(maps + "/y.flow.png"));
}

TEST(Program, RiverModeWritesBanks) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    RunResult r = runProgram(
        cat({"erode", "--quiet", "--out", out, "--set", "rivers_mode=true", "--set", "lakes=0"},
            small),
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out + "/maps.banks.png"));
    EXPECT_FALSE(fs::exists(out + "/maps.deposition.png"));
    EXPECT_EQ(fs::file_size(out + "/erosion.erd"), 16u + 23u * 64 * 64);
    r = runProgram({"info", out + "/erosion.erd"}, scratch);
    EXPECT_TRUE(contains(r.out, "deposition (D), wear (W), water surface (w), streamline (L)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nwaterSurface ")) << r.out;
}

// Ctrl-C or SIGTERM during the erosion: the run stops, nothing is written,
// not even the folder, exit 130. The log says that the erosion was aborted
// (and not that it finished) unless the run is quiet.
TEST(Program, InterruptAbortsTheRun) {
    struct Case {
        int signal;
        bool quiet;
    };
    for (Case c : {Case{SIGINT, false}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(testing::Message() << strsignal(c.signal) << (c.quiet ? " quiet" : ""));
        ScratchFolder scratch;
        const std::string out = scratch / "out";
        std::vector<std::string> args = {"erode",
                                         "--out",
                                         out,
                                         "--threads",
                                         "2",
                                         "--set",
                                         "heightmap_resolution=1024",
                                         "--set",
                                         "erosion_duration=4"};
        if (c.quiet)
            args.push_back("--quiet");
        Program program(args, scratch);
        // Wait until the erosion has started (the quiet run only says its seed,
        // just before sampling).
        const std::string sign = c.quiet ? "seed" : "eroding started";
        for (int i = 0;
             i < 6000 &&
             !contains(c.quiet ? readFile(scratch / "stdout.txt") : program.errSoFar(), sign);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        program.signal(c.signal);
        RunResult r = program.wait(stopsWithin);
        EXPECT_EQ(r.status, 130) << r.err;
        if (c.quiet) {
            EXPECT_EQ(r.err, "");
        } else {
            // Aborted, and not also finished.
            EXPECT_TRUE(contains(r.err, "Vantrel: eroding aborted\n")) << r.err;
            EXPECT_FALSE(contains(r.err, "eroding finished")) << r.err;
        }
        EXPECT_FALSE(fs::exists(out));
        // Nothing beside it either: the program's output files only.
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(scratch.path))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"stdout.txt", "stderr.txt"}));
    }
}

// A named pipe wherever the program expects a file is refused at once, with
// the file named: the input in each format, the mask, a project to read or to
// write, a project's heightfield image, a picture to write and a file to
// describe. (A pipe nobody writes to would keep the program waiting.)
TEST(Program, PipesAreRefusedWhereAFileIsExpected) {
    ScratchFolder scratch;
    const std::string pipe = scratch / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const char* name : {"pipe.png", "pipe.r32", "pipe.tif", "pipe.json"})
        fs::create_symlink(pipe, scratch / name);
    // A project whose heightfield image becomes a pipe.
    std::vector<uint16_t> square(16 * 16, 1000);
    ASSERT_TRUE(writeTestPng(scratch / "terrain.png", 16, 16, 16, 0, square));
    const std::string project = scratch / "p.json";
    ASSERT_EQ(runProgram(cat({"erode", "--quiet", "--input", scratch / "terrain.png", "--out",
                              scratch / "made", "--project", project},
                             small),
                         scratch)
                  .status,
              0);
    struct Case {
        std::vector<std::string> args;
        std::string named; // the file the message names
        bool terrainPipe = false;
    };
    const std::string out = scratch / "out";
    const Case cases[] = {
        {cat({"erode", "--input", scratch / "pipe.png", "--out", out}, small),
         scratch / "pipe.png"},
        {cat({"erode", "--input", scratch / "pipe.r32", "--out", out}, small),
         scratch / "pipe.r32"},
        {cat({"erode", "--input", scratch / "pipe.tif", "--out", out}, small),
         scratch / "pipe.tif"},
        {cat({"erode", "--set", "mask_by_shader=true", "--set", "mask_shader=" + pipe, "--out",
              out},
             small),
         pipe},
        {cat({"erode", "--project", scratch / "pipe.json", "--force", "--out", out}, small),
         scratch / "pipe.json"},
        {{"info", pipe}, pipe},
        {{"info", scratch / "pipe.json"}, scratch / "pipe.json"},
        {{"project", scratch / "pipe.json"}, scratch / "pipe.json"},
        {{"render", scratch / "pipe.json", "--out", scratch / "view.png"}, scratch / "pipe.json"},
        {{"render", project, "--out", scratch / "pipe.png", "--force", "--size", "8x8"},
         scratch / "pipe.png"},
        {{"project", project}, scratch / "terrain.png", true},
        {{"info", project}, scratch / "terrain.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        if (c.terrainPipe && !fs::is_symlink(scratch / "terrain.png")) {
            fs::remove(scratch / "terrain.png");
            fs::create_symlink(pipe, scratch / "terrain.png");
        }
        const RunResult r = Program(c.args, scratch).wait(std::chrono::seconds(60));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.named + ": is a named pipe, not a file")) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// The real elevation model, read from its PNG and from its raw file: the
// two give the same sampled terrain, inside the model's heights.
TEST(Program, RealElevationModel) {
    const std::string data = sharedData();
    if (data.empty())
        GTEST_SKIP() << "the shared test data is absent";
    ScratchFolder scratch;
    const std::vector<std::string> area = {"--set",   "heightmap_size=19200",
                                           "--set",   "heightmap_resolution=128",
                                           "--set",   "seed=3",
                                           "--quiet", "--threads",
                                           "1"};
    RunResult r = runProgram(cat({"erode", "--input", data + "/tujunga-640.png", "--height-range",
                                  "0:65535", "--out", scratch / "png"},
                                 area),
                             scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    r = runProgram(
        cat({"erode", "--input", data + "/tujunga-640.r32", "--out", scratch / "raw"}, area),
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string png = readFile(scratch / "png/erosion.erd");
    std::string raw = readFile(scratch / "raw/erosion.erd");
    std::vector<float> source = floatSection(png, 1, 128);
    EXPECT_EQ(source, floatSection(raw, 1, 128));
    EXPECT_EQ(readFile(scratch / "png/height.r32"), readFile(scratch / "raw/height.r32"));
    auto [lo, hi] = std::minmax_element(source.begin(), source.end());
    EXPECT_GE(*lo, 315.0f);
    EXPECT_LE(*hi, 1992.0f);
    EXPECT_GT(*hi - *lo, 1000.0f);

    // Cells of 150 m over samples of 30 m: the centre of cell (x, y) lies on
    // sample 2 + 5x of the grid row 2 + 5y counted from the south, and the
    // model's first row is its northern edge.
    std::vector<float> model = readFloats(data + "/tujunga-640.r32");
    ASSERT_EQ(model.size(), 640u * 640u);
    auto modelAt = [&model](int column, int rowFromSouth) {
        return model[size_t(639 - rowFromSouth) * 640 + size_t(column)];
    };
    for (int y : {0, 1, 64, 127})
        for (int x : {0, 5, 127}) {
            SCOPED_TRACE(testing::Message() << "cell " << x << ", " << y);
            EXPECT_EQ(source[size_t(y) * 128 + size_t(x)], modelAt(2 + 5 * x, 2 + 5 * y));
        }
}

// On the command line the mask link names a mask image. White (1) is the same
// as no mask image; black as fluvial erosion strength erodes less, and
// inverted it is white.
TEST(Program, MaskImage) {
    ScratchFolder scratch;
    ASSERT_TRUE(writeTestPng(scratch / "black.png", 8, 8, 8, 0, std::vector<uint16_t>(64, 0)));
    ASSERT_TRUE(writeTestPng(scratch / "white.png", 8, 8, 8, 0, std::vector<uint16_t>(64, 255)));
    auto run = [&scratch](const std::string& name, std::vector<std::string> extra) {
        const std::string out = scratch / name;
        RunResult r =
            runProgram(cat(cat({"erode", "--quiet", "--out", out, "--set", "seed=11", "--set",
                                "mask_by_shader=true", "--set", "masking_mode=1"},
                               extra),
                           smallOneThread),
                       scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        // Total change of the heights.
        std::string erd = readFile(out + "/erosion.erd");
        std::vector<float> h = floatSection(erd, 0, 64), s = floatSection(erd, 1, 64);
        double change = 0;
        for (size_t i = 0; i < h.size(); ++i)
            change += std::abs(double(h[i]) - double(s[i]));
        return std::make_pair(readFile(out + "/height.r32"), change);
    };
    auto none = run("none", {});
    auto white = run("white", {"--set", "mask_shader=" + scratch / "white.png"});
    auto black = run("black", {"--set", "mask_shader=" + scratch / "black.png"});
    auto inverted = run(
        "inverted", {"--set", "mask_shader=" + scratch / "black.png", "--set", "invert_mask=true"});
    EXPECT_GT(none.second, 0);
    EXPECT_EQ(white.first, none.first);
    EXPECT_EQ(inverted.first, none.first);
    EXPECT_LT(black.second, none.second);

    RunResult r = runProgram(
        cat({"erode", "--out", scratch / "missing", "--set", "mask_by_shader=true", "--set",
             "masking_mode=2", "--set", "mask_shader=" + scratch / "no-mask.png"},
            small),
        scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, scratch / "no-mask.png")) << r.err;
}

// With --deterministic a seed gives the same bytes on any number of threads,
// on a grid large enough for its droplets to run on several workers.
TEST(Program, DeterministicRunsRepeatOnAnyNumberOfThreads) {
    ScratchFolder scratch;
    auto run = [&scratch](const std::string& threads) {
        const std::string out = scratch / ("threads-" + threads);
        RunResult r = runProgram({"erode", "--quiet", "--deterministic", "--out", out, "--set",
                                  "seed=5", "--set", "heightmap_resolution=512", "--set",
                                  "erosion_duration=0.03", "--threads", threads},
                                 scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files;
        for (const char* name : allOutputs)
            files.push_back(readFile(out + "/" + name));
        return files;
    };
    const std::vector<std::string> one = run("1");
    ASSERT_FALSE(one[0].empty());
    for (const char* threads : {"2", "3", "7"}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::vector<std::string> other = run(threads);
        for (size_t i = 0; i < other.size(); ++i)
            EXPECT_TRUE(other[i] == one[i]) << allOutputs[i];
    }
}

// Areas whose cells have no size or no finite place, and inputs beyond what
// single precision erodes, are refused naming the parameter or the file; a
// .r32 file larger than a heightmap may be is refused before any room is
// made for it (a sparse file: no disk is used).
TEST(Program, FiniteOrRefused) {
    ScratchFolder scratch;
    std::string huge;
    for (int i = 0; i < 16 * 16; ++i) {
        const float h = i % 2 ? 3e38f : -3e38f;
        huge.append(reinterpret_cast<const char*>(&h), 4);
    }
    writeFile(scratch / "huge.r32", huge);
    const std::string sparse = scratch / "sparse.r32";
    {
        std::ofstream(sparse).close();
        ASSERT_EQ(truncate(sparse.c_str(), off_t(65537) * 65537 * 4), 0);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string out = scratch / "out";
    const Case cases[] = {
        {{"--set", "heightmap_size=1e300"}, 2, "\"heightmap_size\" 1e+300: the cells' size"},
        {{"--set", "heightmap_size=1e-50"}, 2, "\"heightmap_size\" 1e-50: the cells' size"},
        {{"--set", "heightmap_size=0"}, 2, "\"heightmap_size\" 0: the area's size must be above 0"},
        {{"--set", "heightmap_size=-5"}, 2, "\"heightmap_size\" -5: the area's size"},
        {{"--set", "heightmap_position=1e300,1e300"}, 2, "\"heightmap_position\" 1e+300,1e+300"},
        {{"--input", scratch / "huge.r32"},
         1,
         "huge.r32: the height at column 0, row 0 (-3e+38) is beyond what the erosion takes"},
        {{"--input", sparse}, 1, "sparse.r32: the file holds 65537 x 65537 cells; a heightmap is"},
        {{"--set", "mask_by_shader=true", "--set", "mask_shader=" + sparse},
         1,
         "sparse.r32: the file holds 65537 x 65537 cells"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = runProgram(cat(cat({"erode", "--out", out}, c.args), small), scratch);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// A project whose node's data file is damaged, or holds heights that are not
// numbers, fails `project`, `info` and `render` alike; `info` and `export` of
// such a data file fail too.
TEST(Program, ExitStatusesAgreeOnADamagedResult) {
    ScratchFolder scratch;
    const std::string out = scratch / "out", project = scratch / "p.json";
    ASSERT_EQ(
        runProgram(cat({"erode", "--quiet", "--out", out, "--project", project}, small), scratch)
            .status,
        0);
    const std::string data = out + "/erosion.erd", good = readFile(data);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string notNumbers = good;
    notNumbers.replace(9, 4, reinterpret_cast<const char*>(&nan), 4); // the first height
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "Vantrel: ...unexpected end of file!"},
        {"not numbers", notNumbers, "are not finite numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(data, c.bytes);
        const std::vector<std::vector<std::string>> commands = {
            {"project", project},
            {"info", project},
            {"render", project, "--out", scratch / "view.png", "--size", "8x8"},
            {"info", data},
            {"export", data, scratch / "[map].png"},
        };
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const RunResult r = runProgram(args, scratch);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_FALSE(fs::exists(scratch / "view.png"));
            EXPECT_FALSE(fs::exists(scratch / "flow.png"));
        }
        const RunResult r = runProgram({"render", project, "--out", scratch / "view.png"}, scratch);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

// A project whose nodes would hold more grids than the machine has memory
// is refused before any node is made, naming the figure, by every command
// that loads one.
TEST(Program, AProjectBeyondTheMachinesMemoryIsRefused) {
    ScratchFolder scratch;
    std::string nodes = R"({"name": "terrain", "class": "Demo terrain", "plugin": "", "input": "",
                            "parameters": {}, "links": {}})";
    for (int k = 0; k < 1000; ++k) {
        nodes.append(R"(, {"name": "v)").append(std::to_string(k));
        nodes.append(R"(", "class": "Vantrel", "plugin": "libvantrel.so", "input": "terrain",)");
        nodes.append(R"( "parameters": {"heightmap_resolution": "16384"}, "links": {}})");
    }
    const std::string project = scratch / "big.json";
    writeFile(project, R"({"format": "vantrel project", "version": 1, "nodes": [)" + nodes + "]}");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"project", project},
          {"info", project},
          {"render", project, "--out", scratch / "view.png"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = runProgram(args, scratch);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, project + ": its 1000 Vantrel nodes would hold 6912000 MiB"
                                              " of grids; the machine has "))
            << r.err;
    }
}

// A project names its files relative to its own folder: the same project
// reads the same files from wherever it is opened.
TEST(Program, AProjectsPathsLieBesideIt) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path / "place";
    fs::create_directories(folder);
    std::vector<uint16_t> square(16 * 16, 1000);
    ASSERT_TRUE(writeTestPng((folder / "terrain.png").string(), 16, 16, 16, 0, square));
    const std::string project = (folder / "p.json").string();
    writeFile(project, R"({"format": "vantrel project", "version": 1, "nodes": [
        {"name": "terrain", "class": "Heightfield image", "plugin": "", "input": "",
         "parameters": {"file": "terrain.png"}, "links": {}}]})");
    // The program runs in the folder of the tests, where no terrain.png lies.
    const RunResult r = runProgram({"project", project}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, (folder / "terrain.png").string())) << r.out;
}

// info says what a file is, or what it is not: a .r32 heightmap is
// described as erode reads it, a file that is neither a raster nor a data
// file is said to be neither.
TEST(Program, InfoSaysWhatAFileIs) {
    ScratchFolder scratch;
    writeFile(scratch / "x.r32", std::string(16, '\0'));
    writeFile(scratch / "bad.hgt", std::string(1000, '\0'));
    struct Case {
        const char* name;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"x.r32", 0, "raw float32 heightmap, 2 x 2 heights\nheights min 0  max 0\n"},
        {"bad.hgt", 1, "bad.hgt: not a raster that GDAL can open; nor is it an erosion data file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runProgram({"info", scratch / c.name}, scratch);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.said)) << r.out << r.err;
    }
}
