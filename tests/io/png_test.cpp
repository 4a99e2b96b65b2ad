/*
 * Checks the PNG writer by decoding what it produces and comparing size, depth, colour type and
 * samples with what went in. Files written by writePng are read back from a temporary folder,
 * while encodePng fills a vector that is decoded in memory. The encoder's output goes through both
 * libpng and the tests' own reader, so an error shared with one of them still shows. The other
 * tests cover cancelling, refused arguments and failed writes, where the reason given and an
 * untouched folder matter.
 */
#include "io/png.h"

#include "io_test_support.h"
#include "png_reader.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>

#include <csignal>
#include <sys/resource.h>

namespace vantrel {
namespace {

using testing::decodePng;
using testing::readFile;
using testing::TempDir;

// The file decoded by libpng: rows top to bottom, 16-bit samples high byte
// first, with the file's depth and colour type; empty on failure.
struct LibpngImage {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = -1;
    std::vector<uint8_t> pixels;
};

// Feeds libpng from memory through a read callback instead of a FILE. No transformations are
// requested, so the samples arrive as the file stores them.
LibpngImage decodeWithLibpng(const std::vector<uint8_t>& file) {
    // The read position lives here because libpng hands the callback nothing but this pointer; it
    // must outlive the reads.
    struct Source {
        const std::vector<uint8_t>* file;
        size_t at;
    } source{&file, 0};
    LibpngImage image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, from the callback's png_error too.
    // The image returned then has width 0 and matches no case.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_set_read_fn(png, &source, [](png_structp p, png_bytep data, size_t length) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        if (s->at + length > s->file->size())
            png_error(p, "past the end");
        std::copy_n(s->file->data() + s->at, length, data);
        s->at += length;
    });
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.bitDepth = png_get_bit_depth(png, info);
    image.colourType = png_get_color_type(png, info);
    // Size of a row as libpng delivers it; the rows are laid end to end so that pixels compares
    // directly with the input samples.
    const size_t rowBytes = png_get_rowbytes(png, info);
    image.pixels.resize(rowBytes * image.height);
    std::vector<png_bytep> rows(image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        rows[y] = image.pixels.data() + y * rowBytes;
    png_read_image(png, rows.data());
    // Reads on to IEND, so that damage after the last row is noticed too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

// An image whose samples differ from cell to cell and from row to row, with
// one corner unlike any other sample.
std::vector<uint8_t> testImage(int32_t width, int32_t height, int depth, int channels,
                               uint32_t seed) {
    // Whole bytes per sample, so depth must be 8 or 16.
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * size_t(channels) *
                               size_t(depth / 8));
    uint32_t x = seed;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned arithmetic wraps, so a seed gives the same image on every run. Byte 30, for
        // example, becomes 10 plus 0 to 3 of noise.
        x = x * 1664525u + 1013904223u;
        // Smooth runs broken by noise, as terrain is.
        bytes[i] = uint8_t((i / 3) + ((x >> 28) & 3));
    }
    // Marks the whole last pixel, and the next line the first byte, so that a flipped or shifted
    // image differs at its ends.
    std::fill(bytes.end() - long(channels * depth / 8), bytes.end(), uint8_t(0xEE));
    bytes[0] = 0xFF;
    return bytes;
}

TEST(PngWriter, GreyAndColourImages) {
    struct Case {
        const char* name;
        int32_t width, height;
        int depth, channels;
        std::vector<uint8_t> rows;
    };
    // Rows are given as bytes, 16-bit samples high byte first: the 2 by 3 grey image takes 2 * 3 *
    // 2 = 12 bytes.
    const Case cases[] = {
        {"grey 16",
         2,
         3,
         16,
         1,
         {0x00, 0x01, 0x12, 0x34, 0xFF, 0xF0, 0x80, 0x00, 0x00, 0x00, 0xAB, 0xCD}},
        {"grey 8", 3, 2, 8, 1, {1, 2, 3, 4, 5, 6}},
        {"RGB 8",
         3,
         2,
         8,
         3,
         {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"RGB 16", 1, 2, 16, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("image.png");
        // The target already exists, so the write must replace it; the folder listing below then
        // shows that no temporary file stays beside it.
        testing::writeFile(path, "an older image");
        std::string error;
        ASSERT_TRUE(writePng(path, c.width, c.height, c.depth, c.channels, c.rows.data(), &error))
            << error;
        EXPECT_EQ(dir.entries(), std::set<std::string>{"image.png"});
        const auto png = decodePng(readFile(path));
        // Stops here on a decoding error, since the fields compared next would mean little.
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.width, uint32_t(c.width));
        EXPECT_EQ(png.height, uint32_t(c.height));
        EXPECT_EQ(png.bitDepth, c.depth);
        // In PNG, 0 is grey and 2 is RGB.
        EXPECT_EQ(png.colourType, c.channels == 1 ? 0 : 2);
        EXPECT_EQ(png.pixels, c.rows); // top row first, as given
    }
}

// The bands of rows that are compressed side by side join into one stream
// that libpng and an independent reader both decode to the samples given,
// however the rows fall into bands.
TEST(PngWriter, BandsDecodeToTheSamplesGiven) {
    struct Case {
        const char* name;
        int32_t width, height;
        int depth, channels;
        int32_t bandRows;
        int workers;
    };
    // Band sizes are chosen to leave uneven ends: 5 rows in bands of 2 split into 2, 2 and 1, and
    // 9 rows in bands of 4 into 4, 4 and 1. Worker counts above and below the number of bands are
    // both covered.
    const Case cases[] = {
        {"grey 8, one band", 6, 5, 8, 1, 0, 0},
        {"grey 8, bands of 2", 6, 5, 8, 1, 2, 3},
        {"grey 16, bands of 3", 6, 5, 16, 1, 3, 2},
        {"RGB 8, a band per row", 6, 5, 8, 3, 1, 4},
        {"RGB 16, bands of 2 on one worker", 6, 5, 16, 3, 2, 1},
        {"odd width, bands of 4", 7, 9, 16, 1, 4, 2},
        {"one row", 7, 1, 16, 3, 1, 3},
        {"one column", 1, 6, 8, 1, 5, 2},
        {"default bands of a large image", 1000, 700, 16, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> samples =
            testImage(c.width, c.height, c.depth, c.channels, uint32_t(c.width * 31 + c.height));
        const size_t rowBytes = samples.size() / size_t(c.height);
        // encodePng takes one pointer per row, unlike writePng, which takes a single block. The
        // pointers refer into samples, which must stay alive and unmoved.
        std::vector<const uint8_t*> rows;
        for (int32_t y = 0; y < c.height; ++y)
            rows.push_back(samples.data() + size_t(y) * rowBytes);
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(encodePng(file, c.width, c.height, c.depth, c.channels, rows.data(),
                              {1, c.bandRows, c.workers}, &error))
            << error;
        const LibpngImage image = decodeWithLibpng(file);
        EXPECT_EQ(image.width, uint32_t(c.width));
        EXPECT_EQ(image.height, uint32_t(c.height));
        EXPECT_EQ(image.bitDepth, c.depth);
        EXPECT_EQ(image.colourType, c.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB);
        // Compared inside EXPECT_TRUE so that a failure does not print the bytes, 1.4 million of
        // them in the largest case.
        EXPECT_TRUE(image.pixels == samples);
        const auto checked = decodePng(file); // CRCs and the stream's checksum
        EXPECT_EQ(checked.error, "");
        EXPECT_TRUE(checked.pixels == samples);
    }
}

TEST(PngWriter, CancelStopsTheEncoding) {
    const std::vector<uint8_t> samples = testImage(64, 64, 8, 1, 7);
    std::vector<const uint8_t*> rows;
    for (int32_t y = 0; y < 64; ++y)
        rows.push_back(samples.data() + size_t(y) * 64);
    // Set before the call, so the outcome does not depend on timing. The 64 rows in bands of 8
    // give three workers eight bands to abandon.
    const std::atomic<bool> cancel{true};
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_FALSE(encodePng(file, 64, 64, 8, 1, rows.data(), {1, 8, 3}, &error, &cancel));
    EXPECT_EQ(error, interruptedReason);
}

TEST(PngWriter, RefusesWhatItCannotWrite) {
    TempDir dir;
    const std::string path = dir.file("bad.png");
    const std::vector<uint8_t> rows(64, 0);
    struct Case {
        const char* name;
        int32_t width, height;
        int depth, channels;
        const uint8_t* rows;
    };
    // Each case spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument.
    const Case cases[] = {
        {"zero width", 0, 2, 8, 1, rows.data()}, {"negative height", 2, -1, 8, 1, rows.data()},
        {"4 bits", 2, 2, 4, 1, rows.data()},     {"two channels", 2, 2, 8, 2, rows.data()},
        {"no rows", 2, 2, 8, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(writePng(path, c.width, c.height, c.depth, c.channels, c.rows, &error));
        EXPECT_FALSE(error.empty());
    }
    // Checked after all cases: a refusal must leave neither the target nor a temporary file.
    EXPECT_TRUE(dir.entries().empty());
}

// The file takes no more bytes: the write fails with what the system said
// and leaves nothing behind. A device is refused before anything is written.
TEST(PngWriter, WriteFailureFails) {
    // 256 * 256 samples of two bytes, 131,072 bytes in all, far above the limit set below.
    std::vector<uint8_t> rows(size_t(256) * 256 * 2);
    uint32_t x = 12345;
    for (uint8_t& byte : rows) { // noise: the compressed image is far larger than a buffer
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods
        // and would compress.
        byte = uint8_t(x >> 24);
    }
    TempDir dir;
    auto check = [&] {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both lowered, which an ordinary process cannot undo; hence the
        // child process.
        const rlimit limit{20000, 20000}; // bytes; the image needs 260 k
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        // The order matters: error and the folder are looked at only after the write has failed.
        // An empty folder shows that the partial output was removed.
        return !writePng(dir.file("noise.png"), 256, 256, 16, 1, rows.data(), &error) &&
               error == "File too large" && dir.entries().empty();
    };
    // The child leaves through _Exit, which runs no destructors, so the folder stays for the
    // parent's dir to remove.
    VANTREL_EXPECT_IN_CHILD(check);
    // Not every system has this device, so the check is skipped where it is absent.
    if (testing::fs::exists("/dev/full")) {
        std::string error;
        EXPECT_FALSE(writePng("/dev/full", 256, 256, 16, 1, rows.data(), &error));
        EXPECT_EQ(error, "is a device, not a file");
    }
}

} // namespace
} // namespace vantrel
