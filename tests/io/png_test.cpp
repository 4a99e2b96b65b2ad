#include "io/png.h"

#include "io_test_support.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace vantrel {
namespace {

using testing::decodePng;
using testing::readFile;
using testing::TempDir;

TEST(PngWriter, GreyAndColourImages) {
    struct Case {
        const char* name;
        int32_t width, height;
        int depth, channels;
        std::vector<uint8_t> rows;
    };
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
        testing::writeFile(path, "an older image");
        std::string error;
        ASSERT_TRUE(writePng(path, c.width, c.height, c.depth, c.channels, c.rows.data(), &error))
            << error;
        EXPECT_EQ(dir.entries(), std::set<std::string>{"image.png"});
        const auto png = decodePng(readFile(path));
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.width, uint32_t(c.width));
        EXPECT_EQ(png.height, uint32_t(c.height));
        EXPECT_EQ(png.bitDepth, c.depth);
        EXPECT_EQ(png.colourType, c.channels == 1 ? 0 : 2);
        EXPECT_EQ(png.pixels, c.rows); // top row first, as given
    }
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
    EXPECT_TRUE(dir.entries().empty());
}

// libpng's own error path: the file takes no more bytes, libpng fails, and
// the call returns instead of ending the process. A device is refused before
// anything is written.
TEST(PngWriter, WriteFailureFails) {
    std::vector<uint8_t> rows(size_t(256) * 256 * 2);
    uint32_t x = 12345;
    for (uint8_t& byte : rows) { // noise: the compressed image is far larger than a buffer
        x = x * 1664525u + 1013904223u;
        byte = uint8_t(x >> 24);
    }
    TempDir dir;
    auto check = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{20000, 20000}; // bytes; the image needs 260 k
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        return !writePng(dir.file("noise.png"), 256, 256, 16, 1, rows.data(), &error) &&
               error == "File too large" && dir.entries().empty();
    };
    VANTREL_EXPECT_IN_CHILD(check);
    if (testing::fs::exists("/dev/full")) {
        std::string error;
        EXPECT_FALSE(writePng("/dev/full", 256, 256, 16, 1, rows.data(), &error));
        EXPECT_EQ(error, "is a device, not a file");
    }
}

} // namespace
} // namespace vantrel
