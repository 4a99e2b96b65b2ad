// The height formats, the ENVI headers beside the raw files, the normal map
// and the selection of maps: each output read back as a GIS program, an
// image program or a compositor would read it.
#include "../io/raster_fixture.h"
#include "test_support.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

using namespace vantrel::test;

namespace {

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Channel "Y" of an OpenEXR image, top row first.
std::vector<double> readExrY(const std::string& path, int& width, int& height) {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    width = window.max.x - window.min.x + 1;
    height = window.max.y - window.min.y + 1;
    EXPECT_NE(file.header().channels().findChannel("Y"), nullptr);
    std::vector<float> plane(size_t(width) * size_t(height));
    Imf::FrameBuffer frame;
    frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()), sizeof(float),
                                 sizeof(float) * size_t(width)));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return {plane.begin(), plane.end()};
}

// A small eroded run on one thread.
const std::vector<std::string> smallRun = {
    "erode", "--quiet", "--set", "seed=4", "--set", "heightmap_resolution=64", "--threads", "1"};

} // namespace

// Every height format holds the same heights: r32, exr and tif as the floats
// themselves, r16 and png16 as the same 16-bit samples over the height range;
// the raw files open in GDAL through their ENVI headers, r16 with the gain
// and offset that give back the heights, also as an input. Of the node's PNG maps only those
// asked for are kept (banks names the deposition map of a fluvial result).
TEST(OutputFormats, EveryHeightFormatReadsBack) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    const RunResult r =
        runProgram(cat(smallRun, {"--out", out, "--height-format", "png16,r16,r32,exr,tif",
                                  "--height-range", "0:1000", "--maps", "flow,banks"}),
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        filesIn(out),
        (std::set<std::string>{"erosion.erd", "height.exr", "height.png", "height.r16",
                               "height.r16.hdr", "height.r32", "height.r32.hdr", "height.tif",
                               "maps.deposition.png", "maps.flow.png", "preview.png", "run.json"}));
    const std::vector<float> raw = floatsOf(readFile(out + "/height.r32"));
    ASSERT_EQ(raw.size(), 64u * 64);
    const std::vector<double> heights(raw.begin(), raw.end());
    ASSERT_NE(*std::min_element(raw.begin(), raw.end()), *std::max_element(raw.begin(), raw.end()));

    ReadBack r32 = readTestRaster(out + "/height.r32");
    ASSERT_TRUE(r32.ok);
    EXPECT_EQ(r32.type, GDT_Float32);
    EXPECT_EQ(r32.width, 64);
    EXPECT_EQ(r32.height, 64);
    EXPECT_EQ(r32.values, heights);
    EXPECT_EQ(r32.description, "height");
    EXPECT_FALSE(r32.georeferenced);

    const PngImage png = readTestPng(out + "/height.png");
    ASSERT_TRUE(png.ok);
    ReadBack r16 = readTestRaster(out + "/height.r16");
    ASSERT_TRUE(r16.ok);
    EXPECT_EQ(r16.type, GDT_UInt16);
    EXPECT_EQ(r16.values, std::vector<double>(png.samples.begin(), png.samples.end()));
    // Little-endian on disk.
    const std::string bytes = readFile(out + "/height.r16");
    ASSERT_EQ(bytes.size(), 2u * 64 * 64);
    EXPECT_EQ(uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8, png.samples[0]);
    ASSERT_TRUE(r16.scale && r16.offset);
    EXPECT_EQ(*r16.offset, 0.0);
    for (size_t i = 0; i < heights.size(); ++i)
        ASSERT_NEAR(*r16.offset + *r16.scale * r16.values[i], heights[i], 1000.0 / 65535) << i;

    // Read back as an input, through its header, height.r16 gives the
    // heights again.
    const std::string again = scratch / "again";
    const RunResult reread = runProgram(
        {"erode", "--quiet", "--input", out + "/height.r16", "--set", "heightmap_resolution=64",
         "--set", "erosion_duration=0", "--set", "fluvial_erosion_strength=0", "--threads", "1",
         "--out", again, "--height-format", "r32"},
        scratch);
    ASSERT_EQ(reread.status, 0) << reread.err;
    const std::vector<float> rereadHeights = floatsOf(readFile(again + "/height.r32"));
    ASSERT_EQ(rereadHeights.size(), heights.size());
    for (size_t i = 0; i < heights.size(); ++i)
        ASSERT_NEAR(rereadHeights[i], heights[i], 1000.0 / 65535) << i;

    int width = 0, height = 0;
    EXPECT_EQ(readExrY(out + "/height.exr", width, height), heights);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    // info describes it (GDAL does not read OpenEXR), and refuses what is none.
    const RunResult info = runProgram({"info", out + "/height.exr"}, scratch);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("OpenEXR image, 64 x 64 pixels, channels Y (float)"), std::string::npos)
        << info.out;
    writeFile(scratch / "not.exr", "no image");
    const RunResult notExr = runProgram({"info", scratch / "not.exr"}, scratch);
    EXPECT_EQ(notExr.status, 1);
    EXPECT_NE(notExr.err.find("not.exr: not an OpenEXR image"), std::string::npos) << notExr.err;

    ReadBack tif = readTestRaster(out + "/height.tif");
    ASSERT_TRUE(tif.ok);
    EXPECT_EQ(tif.type, GDT_Float32);
    EXPECT_EQ(tif.values, heights);
    EXPECT_EQ(tif.description, "height");
    EXPECT_EQ(tif.unit, "m");
    EXPECT_EQ(tif.about, "eroded heights");
    EXPECT_FALSE(tif.georeferenced);
}

// A georeferenced input: the raw files' headers carry where the grid lies,
// as height.tif does.
TEST(OutputFormats, RawHeadersCarryTheGeoreference) {
    ScratchFolder scratch;
    std::vector<double> ramp;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ramp.push_back(500 + 3 * x + 5 * y);
    TestRaster input = testRaster(64, 64, ramp);
    input.transform = std::array<double, 6>{380000, 30, 0, 3805000, 0, -30};
    input.epsg = 32611;
    ASSERT_TRUE(writeTestRaster(scratch / "in.tif", input));
    const std::string out = scratch / "out";
    const RunResult r = runProgram(cat(smallRun, {"--input", scratch / "in.tif", "--out", out,
                                                  "--height-format", "r16,r32,tif"}),
                                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack tif = readTestRaster(out + "/height.tif");
    ASSERT_TRUE(tif.georeferenced);
    for (const char* name : {"height.r16", "height.r32"}) {
        SCOPED_TRACE(name);
        const ReadBack raw = readTestRaster(out + "/" + name);
        ASSERT_TRUE(raw.ok);
        EXPECT_TRUE(raw.georeferenced);
        EXPECT_EQ(raw.transform, tif.transform);
        EXPECT_TRUE(sameCrs(raw.crs, tif.crs));
    }
    EXPECT_EQ(readTestRaster(out + "/height.r32").values, tif.values);
}

// The normal map of a plane rising along X and Z is one colour, edges
// included: red and green below the middle as the surface faces towards
// smaller X and smaller Z (the bottom of the image), blue the upward part.
TEST(OutputFormats, NormalMapOfATiltedPlaneIsOneColour) {
    ScratchFolder scratch;
    // 64 cells over the default area of 10000: 156.25 a cell. Top row first
    // is the largest Z.
    const float cell = 156.25f;
    std::vector<float> plane;
    for (int row = 0; row < 64; ++row)
        for (int column = 0; column < 64; ++column)
            plane.push_back(0.5f * cell * float(column) + 0.25f * cell * float(63 - row));
    writeFile(scratch / "plane.r32",
              std::string(reinterpret_cast<const char*>(plane.data()), plane.size() * 4));
    const std::string out = scratch / "out";
    const RunResult r = runProgram({"erode", "--quiet", "--input", scratch / "plane.r32", "--set",
                                    "heightmap_resolution=64", "--set", "erosion_duration=0",
                                    "--set", "fluvial_erosion_strength=0", "--threads", "1",
                                    "--out", out, "--maps", "normal", "--height-format", "r32"},
                                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"erosion.erd", "height.r32", "height.r32.hdr",
                                                   "maps.normal.png", "preview.png", "run.json"}));
    ASSERT_EQ(floatsOf(readFile(out + "/height.r32")), plane) << "the run left the plane";
    const PngImage normals = readTestPng(out + "/maps.normal.png");
    ASSERT_TRUE(normals.ok);
    EXPECT_EQ(normals.width, 64u);
    EXPECT_EQ(normals.bitDepth, 16);
    EXPECT_EQ(normals.colourType, PNG_COLOR_TYPE_RGB);
    // The unit normal (-0.5, 1, -0.25) / |...|, each component c as
    // (c + 1) / 2 of 65535.
    const double length = std::sqrt(0.25 + 1 + 0.0625);
    auto sample = [](double c) { return uint16_t(std::lround((c + 1) / 2 * 65535)); };
    const uint16_t expected[3] = {sample(-0.5 / length), sample(-0.25 / length),
                                  sample(1 / length)};
    ASSERT_EQ(normals.samples.size(), 64u * 64 * 3);
    for (size_t i = 0; i < normals.samples.size(); ++i)
        ASSERT_EQ(normals.samples[i], expected[i % 3]) << "pixel " << i / 3;
}

// River results as GeoTIFF: the banks and the water depth as their own
// values; the water depth is a map of GeoTIFF and of river results only.
TEST(OutputFormats, RiverMapsAsGeoTiff) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    const RunResult r =
        runProgram(cat(smallRun, {"--out", out, "--set", "rivers_mode=true", "--maps-format", "tif",
                                  "--maps", "banks,water_depth", "--height-format", "png16"}),
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(out),
              (std::set<std::string>{"erosion.erd", "height.png", "maps.banks.tif",
                                     "maps.water_depth.tif", "preview.png", "run.json"}));
    const ReadBack banks = readTestRaster(out + "/maps.banks.tif");
    ASSERT_TRUE(banks.ok);
    EXPECT_EQ(banks.description, "banks");
    EXPECT_LE(*std::max_element(banks.values.begin(), banks.values.end()), 1000);
    const ReadBack depth = readTestRaster(out + "/maps.water_depth.tif");
    ASSERT_TRUE(depth.ok);
    EXPECT_EQ(depth.type, GDT_Float32);
    EXPECT_EQ(depth.description, "water_depth");
    EXPECT_EQ(depth.unit, "m");
    EXPECT_GE(*std::min_element(depth.values.begin(), depth.values.end()), 0);
    EXPECT_GT(*std::max_element(depth.values.begin(), depth.values.end()), 0)
        << "rivers hold water";

    // A fluvial result has no water: the log says so.
    const std::string dry = scratch / "dry";
    const RunResult fluvial =
        runProgram({"erode", "--set", "seed=4", "--set", "heightmap_resolution=64", "--threads",
                    "1", "--out", dry, "--maps-format", "tif", "--maps", "water_depth"},
                   scratch);
    ASSERT_EQ(fluvial.status, 0) << fluvial.err;
    EXPECT_FALSE(fs::exists(dry + "/maps.water_depth.tif"));
    EXPECT_NE(fluvial.err.find("Vantrel: ...no water depth map: the result is not from river mode"),
              std::string::npos)
        << fluvial.err;
}

// Each new output counts as an output of a run, for --force; a list that
// names an unknown word is a usage error before anything runs.
TEST(OutputFormats, NewOutputsAreGuardedAndListsChecked) {
    ScratchFolder scratch;
    for (const char* name : {"height.r16", "height.r16.hdr", "height.r32.hdr", "height.exr",
                             "maps.normal.png", "maps.water_depth.tif"}) {
        SCOPED_TRACE(name);
        const std::string out = scratch / (std::string("held-") + name);
        fs::create_directories(out);
        writeFile(out + "/" + name, "earlier");
        const RunResult r = runProgram(cat(smallRun, {"--out", out}), scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("use --force"), std::string::npos) << r.err;
        EXPECT_EQ(filesIn(out), std::set<std::string>{name});
    }
    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Refused& c :
         {Refused{{"--height-format", "png8"}, "--height-format \"png8\" is not one of"},
          Refused{{"--height-format", "r32,"}, "--height-format \"\" is not one of"},
          Refused{{"--maps", "height"}, "--maps \"height\" is not one of"},
          Refused{{"--maps", ""}, "--maps \"\" is not one of"},
          Refused{{"--maps", "water_depth"}, "GeoTIFF only (--maps-format tif)"}}) {
        SCOPED_TRACE(c.args[1]);
        const std::string out = scratch / "refused";
        const RunResult r = runProgram(cat(cat(smallRun, {"--out", out}), c.args), scratch);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}
