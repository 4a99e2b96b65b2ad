/*
 * Checks the export of the erosion maps as images: file names, numbering, sample values,
 * orientation and failures. A test fills the layer of a TestOwner, sets the scales in its erosion
 * state and calls exportMaps with a name pattern. It then decodes the PNG files with a reader of
 * the tests' own, or compares the log and the folder contents. The scales have to be set before
 * the export, because the sample values depend on them. The last test calls writeMaps directly,
 * with an image format that throws on purpose, to reach the second attempt at an image.
 */
#include "io/export.h"

#include "host/log.h"
#include "io_test_support.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <new>
#include <sys/resource.h>

namespace vantrel {
namespace {

using testing::decodePng;
using testing::readFile;
using testing::TempDir;
using testing::TestOwner;
using testing::writeFile;

TEST(MapExport, FileNames) {
    struct Case {
        const char* pattern;
        const char* map;
        const char* name;
    };
    // The placeholder is replaced wherever it occurs. A pattern without it gets a dot and the map
    // name at its end, and an incomplete placeholder such as [ma] counts as ordinary text.
    const Case cases[] = {
        {"abc.[map]", "flow", "abc.flow"},
        {"terrain", "wear", "terrain.wear"},
        {"x[map]y[map]", "flow", "xflowyflow"},
        {"abc.[map].PNG", "flow", "abc.flow.PNG"},
        {"[map]", "banks", "banks"},
        {"[ma]", "flow", "[ma].flow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(mapFileName(c.pattern, c.map), c.name);
    }
    // The suffix is removed only in lower case and together with its dot.
    EXPECT_EQ(stripPngSuffix("abc.[map].png"), "abc.[map]");
    EXPECT_EQ(stripPngSuffix("abc.PNG"), "abc.PNG");
    EXPECT_EQ(stripPngSuffix(".png"), "");
    EXPECT_EQ(stripPngSuffix("png"), "png");
}

// The four images, in fluvial and river mode, under the names the pattern
// gives.
TEST(MapExport, WritesFourImagesNamedByThePattern) {
    struct Case {
        const char* pattern;
        bool rivers;
        std::set<std::string> files;
    };
    // In river mode the deposition image gives way to banks. A lower-case .png is taken off the
    // pattern before the map name goes in, so terrain.png gives terrain.flow.png. An upper-case
    // .PNG stays in the name and gets .png after it.
    const Case cases[] = {
        {"abc.[map].png",
         false,
         {"abc.flow.png", "abc.deposition.png", "abc.wear.png", "abc.streamline.png"}},
        {"abc.[map].png",
         true,
         {"abc.flow.png", "abc.banks.png", "abc.wear.png", "abc.streamline.png"}},
        {"terrain.png",
         false,
         {"terrain.flow.png", "terrain.deposition.png", "terrain.wear.png",
          "terrain.streamline.png"}},
        {"x[map]y[map]",
         false,
         {"xflowyflow.png", "xdepositionydeposition.png", "xwearywear.png",
          "xstreamlineystreamline.png"}},
        {"abc.[map].PNG",
         false,
         {"abc.flow.PNG.png", "abc.deposition.PNG.png", "abc.wear.PNG.png",
          "abc.streamline.PNG.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.rivers ? " river" : " fluvial"));
        TempDir dir;
        TestOwner owner(4);
        owner.erosion.depositionScale = 1.0;
        owner.erosion.wearScale = 1.0;
        trMessageCapture capture;
        EXPECT_TRUE(exportMaps(owner.erosion, c.rivers, dir.file(c.pattern)));
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(dir.entries(), c.files);
        for (const std::string& name : c.files) {
            const auto png = decodePng(readFile(dir.file(name)));
            EXPECT_EQ(png.error, "") << name;
            EXPECT_EQ(png.width, 4u);
            // The streamline is the one map with 8-bit samples. The others have 16.
            EXPECT_EQ(png.bitDepth, name.find("streamline") == std::string::npos ? 16 : 8);
        }
    }
}

// A taken name gets a number, starting at 2. For flow the plain name and 2 are taken, so the two
// exports use 3 and 4. The numbers are found per map: the other maps use the plain name first and
// then 2.
TEST(MapExport, ExistingFilesAreNeverOverwritten) {
    TempDir dir;
    writeFile(dir.file("abc.flow.png"), "first");
    writeFile(dir.file("abc.flow.2.png"), "second");
    TestOwner owner(4);
    trMessageCapture capture;
    EXPECT_TRUE(exportMaps(owner.erosion, false, dir.file("abc.[map].png")));
    EXPECT_TRUE(exportMaps(owner.erosion, false, dir.file("abc.[map].png")));
    EXPECT_EQ(
        dir.entries(),
        (std::set<std::string>{"abc.flow.png", "abc.flow.2.png", "abc.flow.3.png", "abc.flow.4.png",
                               "abc.deposition.png", "abc.deposition.2.png", "abc.wear.png",
                               "abc.wear.2.png", "abc.streamline.png", "abc.streamline.2.png"}));
    EXPECT_EQ(testing::readText(dir.file("abc.flow.png")), "first");
    EXPECT_EQ(testing::readText(dir.file("abc.flow.2.png")), "second");
    EXPECT_EQ(decodePng(readFile(dir.file("abc.flow.3.png"))).error, "");
}

TEST(MapExport, NumberingStopsAt999) {
    TempDir dir;
    const std::string base = dir.file("m");
    writeFile(base + ".png", "");
    // The plain name counts as the first, so there is no file with the number 1, and 1 + 998 files
    // fill the 999 names.
    for (int k = 2; k <= 999; ++k)
        writeFile(base + "." + std::to_string(k) + ".png", "");
    const std::vector<uint8_t> samples(4, 0);
    trMessageCapture capture;
    // With no name left, the result is an empty string and the reason goes to the log.
    EXPECT_EQ(writeMapImage(base + ".png", samples.data(), 2, 8), "");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"Vantrel: ...cannot write map image \"" + base +
                                       ".png\": no free file name up to \"" + base + ".999.png\""});
    EXPECT_EQ(dir.entries().size(), 999u);
}

// Sample values and orientation, checked with the tests' own PNG reader on a
// 6 x 6 layer whose cells all differ.
TEST(MapExport, SamplesAndOrientation) {
    constexpr int32_t n = 6;
    TempDir dir;
    TestOwner owner(n);
    LandscapeLayer& layer = *owner.layer;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            // x stays below 10, so no two cells get the same value and a swap of the axes or a
            // flipped row shows.
            layer.flow.set(x, y, uint16_t(x + 10 * y));
            // Rows 0 to 3 hold 200 to 223 and rows 4 and 5 hold 124 to 135, so the values are all
            // different and lie on both sides of 128.
            layer.streamline->set(x, y, uint8_t(200 + x + 6 * y - 100 * (y > 3)));
        }
    layer.flow.set(2, 5, 300);
    layer.flow.set(3, 0, 65000);
    layer.deposition.set(1, 5, 4.0f); // the largest deposition
    layer.deposition.set(4, 0, 3.0f);
    layer.wear.set(5, 5, 2.5f); // the largest wear
    layer.wear.set(0, 1, 1.25f);
    // One over the largest cell, worked out in float and then widened, so that the largest
    // deposition comes out as 1 after scaling. The wear scale is made the same way.
    owner.erosion.depositionScale = double(1.0f / 4.0f);
    owner.erosion.wearScale = double(1.0f / 2.5f);

    trMessageCapture capture;
    ASSERT_TRUE(exportMaps(owner.erosion, false, dir.file("s.[map].png")));
    auto image = [&](const char* map) {
        auto png = decodePng(readFile(dir.file(std::string("s.") + map + ".png")));
        EXPECT_EQ(png.error, "") << map;
        // The image data must sit in a single IDAT chunk, with no extra chunks around it.
        EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << map;
        EXPECT_EQ(png.width, uint32_t(n));
        EXPECT_EQ(png.height, uint32_t(n));
        // In PNG, colour type 0 is greyscale.
        EXPECT_EQ(png.colourType, 0);
        return png;
    };

    const auto flow = image("flow");
    ASSERT_EQ(flow.bitDepth, 16);
    // Image row r shows grid row n - 1 - r; 300 is stored high byte first.
    for (uint32_t r = 0; r < uint32_t(n); ++r)
        for (uint32_t x = 0; x < uint32_t(n); ++x)
            EXPECT_EQ(flow.sample(x, r), layer.flow.get(int32_t(x), n - 1 - int32_t(r)));
    // Image row 0 is grid row 5, where cell 2 holds 300 = 0x012C. A sample takes two bytes, so
    // cell 2 starts at byte 4.
    EXPECT_EQ(flow.pixels[2 * 2], 0x01);
    EXPECT_EQ(flow.pixels[2 * 2 + 1], 0x2C);
    EXPECT_EQ(flow.sample(3, 5), 65000u);

    const auto deposition = image("deposition");
    ASSERT_EQ(deposition.bitDepth, 16);
    // A scaled value of 1 becomes 65520, not 65535. Grid cell (1, 5) holds 4, the maximum, and
    // lies in image row 0. Cell (4, 0) holds 3 and lies in row 5, with 3 / 4 * 65520 = 49140.
    EXPECT_EQ(deposition.sample(1, 0), 65520u);
    EXPECT_EQ(deposition.sample(4, 5), 49140u);
    EXPECT_EQ(deposition.sample(0, 0), 0u);

    const auto wear = image("wear");
    ASSERT_EQ(wear.bitDepth, 16);
    EXPECT_EQ(wear.sample(5, 0), 65520u);
    // Grid row 1 is image row 4, and 1.25 is half of the largest wear, so the sample is half of
    // 65520.
    EXPECT_EQ(wear.sample(0, 4), 32760u);

    const auto streamline = image("streamline");
    ASSERT_EQ(streamline.bitDepth, 8);
    for (uint32_t r = 0; r < uint32_t(n); ++r)
        for (uint32_t x = 0; x < uint32_t(n); ++x)
            EXPECT_EQ(streamline.sample(x, r),
                      layer.streamline->get(int32_t(x), n - 1 - int32_t(r)));
}

// A scaled sample keeps the low 16 bits of the truncated value: values
// beyond 65535 and below 0 wrap around, values too large for any integer
// keep none.
TEST(MapExport, ScaledSamplesWrapAround) {
    // The sample is cell * scale * 65520, cut to 16 bits. 2 gives 131040 - 65536 = 65504, -1 gives
    // -65520 + 65536 = 16, and -2 gives -131040 + 131072 = 32.
    const struct {
        float cell;
        double scale;
        unsigned sample;
    } cases[] = {{4.0f, 0.25, 65520}, {2.0f, 1.0, 65504},  {-1.0f, 1.0, 16}, {-0.5f, 1.0, 32776},
                 {-2.0f, 1.0, 32},    {0.75f, 1.0, 49140}, {1e30f, 1.0, 0},  {-1e30f, 1.0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cell << " times " << c.scale);
        TempDir dir;
        TestOwner owner(2);
        owner.layer->deposition.set(0, 0, c.cell);
        owner.erosion.depositionScale = c.scale;
        trMessageCapture capture;
        ASSERT_TRUE(exportMaps(owner.erosion, false, dir.file("w.[map].png")));
        const auto png = decodePng(readFile(dir.file("w.deposition.png")));
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.sample(0, 1), c.sample); // grid row 0 is the bottom row
    }
}

TEST(MapExport, BanksAndEmptyMaps) {
    constexpr int32_t n = 4;
    TempDir dir;
    TestOwner owner(n);
    // Grid row 3 is the top row of the image, so the two cells are looked up in image row 0 below.
    owner.layer->deposition.set(0, 3, 1000.0f);
    owner.layer->deposition.set(1, 3, 500.0f);
    // No wear at all: the scale is infinite and every sample must still be 0.
    owner.erosion.depositionScale = 123.0; // not used for banks
    // Zero wear times an infinite scale is not a number, and turning that into an integer without
    // a check has no defined result in C++.
    owner.erosion.wearScale = double(1.0f / 0.0f);
    trMessageCapture capture;
    ASSERT_TRUE(exportMaps(owner.erosion, true, dir.file("r.[map].png")));
    const auto banks = decodePng(readFile(dir.file("r.banks.png")));
    ASSERT_EQ(banks.error, "");
    // The banks do not use the 123 set above: 1000 gives the full 65520 and 500 gives half of it.
    EXPECT_EQ(banks.sample(0, 0), 65520u);
    EXPECT_EQ(banks.sample(1, 0), 32760u);
    EXPECT_EQ(banks.sample(2, 0), 0u);
    const auto wear = decodePng(readFile(dir.file("r.wear.png")));
    ASSERT_EQ(wear.error, "");
    for (uint8_t byte : wear.pixels)
        EXPECT_EQ(byte, 0);
}

// The log of an export whose four images all fail alike: one line, with the
// first image.
std::vector<std::string> failureLines(const std::string& prefix, const std::string& reason) {
    // Flow is the first of the four images, so its name stands in the line, and the other three
    // failures are not logged.
    return {"Vantrel: ...cannot write map image \"" + prefix + "flow.png\": " + reason};
}

TEST(MapExport, FolderThatDoesNotExistIsReported) {
    TempDir dir;
    TestOwner owner(4);
    trMessageCapture capture;
    EXPECT_FALSE(exportMaps(owner.erosion, false, dir.file("missing/abc.[map].png")));
    // The reason is the system's own text for a missing path, so the comparison also depends on
    // the wording of the C library.
    EXPECT_EQ(capture.lines(), failureLines(dir.file("missing/abc."), "No such file or directory"));
    EXPECT_FALSE(testing::fs::exists(dir.path / "missing"));
}

// Images that do not fit the room left on the disk are reported by the first
// of them and leave no partial file.
TEST(MapExport, WriteThatRunsOutOfRoomLeavesNothing) {
    constexpr int32_t n = 64;
    TempDir dir;
    auto check = [&] {
        TestOwner owner(n);
        uint32_t x = 12345;
        for (int32_t i = 0; i < n * n; ++i) { // noise does not compress
            // Unsigned arithmetic wraps at 32 bits, which keeps this simple generator going. The
            // cells below take its upper bits, cut to the width each grid needs.
            x = x * 1664525u + 1013904223u;
            owner.layer->flow.data()[i] = uint16_t(x >> 16);
            owner.layer->deposition.data()[i] = float(x >> 20);
            owner.layer->wear.data()[i] = float(x >> 22);
            owner.layer->streamline->data()[i] = uint8_t(x >> 24);
        }
        // The deposition cells are 12-bit numbers, below 4096, and the wear cells 10-bit numbers,
        // below 1024, so both stay under 1 when scaled and the samples do not wrap.
        owner.erosion.depositionScale = 1.0 / 4096.0;
        owner.erosion.wearScale = 1.0 / 1024.0;
        std::signal(SIGXFSZ, SIG_IGN);
        // Even the smallest image, the streamline, has 64 * 64 = 4096 bytes of noise, so none of
        // the four fits in 1500 bytes.
        const rlimit limit{1500, 1500}; // bytes per file
        setrlimit(RLIMIT_FSIZE, &limit);
        trMessageCapture capture;
        const bool exported = exportMaps(owner.erosion, false, dir.file("abc.[map].png"));
        const bool ok = !exported &&
                        capture.lines() == failureLines(dir.file("abc."), "File too large") &&
                        dir.entries().empty();
        if (!ok)
            for (const std::string& line : capture.lines())
                std::fprintf(stderr, "%s\n", line.c_str());
        return ok;
    };
    VANTREL_EXPECT_IN_CHILD(check);
}

// Images that find no memory while the others are encoded beside them are
// written alone afterwards: a format that runs out of memory whenever
// another image is being encoded still gets all four.
TEST(MapExport, ImagesShortOfMemoryTogetherAreWrittenAlone) {
    std::atomic<int> encoding{0};
    std::atomic<int> refused{0};
    MapFormat crowded{".raw",
                      [&](const std::string& path, const char*, const uint8_t* buffer, int32_t n,
                          int bitDepth, std::string&, const std::atomic<bool>*) {
                          // Lowers the count when the call ends, also when it ends by the
                          // exception below. Without that the count would stay above 0 and the
                          // later attempts would be refused too.
                          struct Busy {
                              std::atomic<int>& count;
                              ~Busy() { --count; }
                          } busy{encoding};
                          // The count goes up first in either case, matching the decrement in
                          // Busy. The second condition refuses the first call even if the images
                          // happen to be encoded one after another, so the second attempt is
                          // reached whatever the thread timing.
                          if (++encoding > 1 || refused == 0) {
                              ++refused;
                              throw std::bad_alloc();
                          }
                          writeFile(path,
                                    std::string(reinterpret_cast<const char*>(buffer),
                                                size_t(n) * size_t(n) * size_t(bitDepth / 8)));
                          return true;
                      },
                      nullptr};
    TempDir dir;
    TestOwner owner(4);
    MapExport report;
    EXPECT_TRUE(writeMaps(mapSource(owner.erosion), false, dir.file("abc.[map]"), report, nullptr,
                          &crowded));
    // An image refused at first and then written alone must not remain in the report as a failure.
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"abc.flow.raw", "abc.deposition.raw",
                                                    "abc.wear.raw", "abc.streamline.raw"}));
    EXPECT_GE(refused.load(), 1);
}

} // namespace
} // namespace vantrel
