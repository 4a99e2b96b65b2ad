#include "engine/settings.h"
#include "host/app/demo_terrain.h"
#include "host/app/heightmap.h"
#include "host/log.h"
#include "session/classes.h"
#include "session/input_sampling.h"

#include "test_support.h"

#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>

using namespace vantrel;
using namespace vantrel::cli;
using namespace vantrel::session;
using vantrel::test::ScratchFolder;

namespace {

struct Area {
    double size;
    int32_t resolution;
    double x = 0, z = 0;
};

void setArea(Erosion& e, Area a) {
    ParameterValues p;
    p.heightmap_size = a.size;
    p.heightmap_resolution = a.resolution;
    p.heightmap_position = {a.x, a.z};
    applyParameters(p, e);
}

std::vector<float> sample(const HeightSource& source, Erosion& e) {
    Grid grid(e.resolution, 0.0f);
    WorkerPool pool(2);
    EXPECT_TRUE(sampleGrid(source, e, grid, pool));
    return std::vector<float>(grid.data(), grid.data() + grid.size());
}

} // namespace

TEST(CellCentres, FollowTerrainSampling) {
    Erosion e(nullptr);
    setArea(e, {10000, 64});
    std::vector<float> xs = cellCentresX(e);
    ASSERT_EQ(xs.size(), 64u);
    EXPECT_EQ(xs[0], -4921.875f);
    EXPECT_EQ(xs[63], 4921.875f);
    for (int32_t r : {0, 1, 37, 63})
        EXPECT_EQ(cellCentreZ(e, r), float(-4921.875 + 156.25 * r));

    // Off-centre area: the centre moves, the steps stay.
    setArea(e, {19200, 64, 1000.5, -250});
    xs = cellCentresX(e);
    EXPECT_EQ(xs[0], float(1000.5 - 9600 + 150));
    EXPECT_EQ(cellCentreZ(e, 0), float(-250 - 9600 + 150));
}

// A 2 x 2 heightmap over the area, read into a 4 x 4 grid: the cell centres
// lie a quarter and three quarters of the way between the sample centres,
// and beyond them the edge samples hold. The top image row lies along the
// largest Z, so grid row 0 comes from the bottom image row.
TEST(HeightmapSource, BilinearBetweenSampleCentres) {
    Heightmap map;
    map.side = 2;
    map.heights = {10, 20,    // top image row: largest Z
                   100, 300}; // bottom image row: grid row 0
    Erosion e(nullptr);
    setArea(e, {8000, 4});
    std::vector<float> grid = sample(HeightmapSource(map, e), e);
    // Along X the cells sit at 0, 1/4, 3/4 and 1 of the way between the two
    // sample columns; along Z likewise from the bottom row to the top row.
    const float expected[4][4] = {
        {100, 150, 250, 300},             // grid row 0: the bottom image row
        {77.5f, 115.625f, 191.875f, 230}, // a quarter of the way to the top row
        {32.5f, 46.875f, 75.625f, 90},    // three quarters
        {10, 12.5f, 17.5f, 20},           // the top image row
    };
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            SCOPED_TRACE(testing::Message() << "cell " << x << ", " << y);
            EXPECT_FLOAT_EQ(grid[size_t(y * 4 + x)], expected[y][x]);
        }
}

TEST(HeightmapSource, SameResolutionReadsEverySampleExactly) {
    struct Case {
        Area area;
    };
    for (Case c : {Case{{10000, 64}}, Case{{19200, 128, 333.3, -7777.7}}, Case{{777, 96}}}) {
        SCOPED_TRACE(c.area.size);
        const int32_t n = c.area.resolution;
        Heightmap map;
        map.side = n;
        for (int32_t i = 0; i < n * n; ++i)
            map.heights.push_back(std::sin(float(i)) * 1000.0f + 0.1234f * float(i));
        Erosion e(nullptr);
        setArea(e, c.area);
        std::vector<float> grid = sample(HeightmapSource(map, e), e);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                ASSERT_EQ(grid[size_t(y * n + x)], map.at(x, n - 1 - y)) << x << ", " << y;
    }
}

TEST(HeightmapSource, ConstantStaysConstant) {
    Heightmap map;
    map.side = 3;
    map.heights.assign(9, 42.5f);
    Erosion e(nullptr);
    setArea(e, {5000, 64, 100, 100});
    for (float h : sample(HeightmapSource(map, e), e))
        ASSERT_EQ(h, 42.5f);
}

TEST(ReadHeightmap, GreyscaleSamplesMapOntoTheRange) {
    ScratchFolder scratch;
    struct Case {
        int bitDepth;
        uint16_t white;
        HeightRange range;
    };
    for (Case c : {Case{8, 255, {-100, 900}}, Case{16, 65535, {0, 65535}}}) {
        SCOPED_TRACE(c.bitDepth);
        std::string path = scratch / "grey.png";
        // 3 x 3, black top left, white bottom right.
        uint16_t mid = uint16_t(c.white / 5);
        ASSERT_TRUE(test::writeTestPng(path, 3, 3, c.bitDepth, PNG_COLOR_TYPE_GRAY,
                                       {0, mid, mid, mid, mid, mid, mid, mid, c.white}));
        Heightmap map;
        std::string error;
        ASSERT_TRUE(readHeightmap(path, c.range, map, error)) << error;
        EXPECT_TRUE(map.fromPng);
        EXPECT_EQ(map.side, 3);
        EXPECT_EQ(map.at(0, 0), float(c.range.lo));
        EXPECT_EQ(map.at(2, 2), float(c.range.hi));
        EXPECT_FLOAT_EQ(map.at(1, 0),
                        float(c.range.lo + (c.range.hi - c.range.lo) * mid / double(c.white)));
        EXPECT_EQ(map.minHeight, float(c.range.lo));
        EXPECT_EQ(map.maxHeight, float(c.range.hi));
    }
}

// Every bit depth, interlaced or not: interlaced images come in passes over
// the whole image, the others row by row; 1, 2 and 4 bits scale to the full
// range as 8 bits do.
TEST(ReadHeightmap, EveryBitDepthInterlacedOrNot) {
    ScratchFolder scratch;
    constexpr uint32_t side = 9; // more than one Adam7 block, rows of odd length
    for (int bitDepth : {1, 2, 4, 8, 16})
        for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
            SCOPED_TRACE(testing::Message() << bitDepth << " bits, interlace " << interlace);
            const uint32_t top = (1u << bitDepth) - 1;
            auto sample = [&](uint32_t x, uint32_t y) {
                return (x * 5 + y * 3 + x * y) % (top + 1);
            };
            const std::string path = scratch / "depth.png";
            FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_TRUE(file);
            png_structp png =
                png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
            png_infop info = png_create_info_struct(png);
            png_init_io(png, file);
            png_set_IHDR(png, info, side, side, bitDepth, PNG_COLOR_TYPE_GRAY, interlace,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            // Samples packed high bits first, 16-bit ones high byte first.
            const size_t rowBytes = (side * size_t(bitDepth) + 7) / 8;
            std::vector<uint8_t> pixels(rowBytes * side, 0);
            std::vector<png_bytep> rows;
            for (uint32_t y = 0; y < side; ++y) {
                uint8_t* row = pixels.data() + y * rowBytes;
                for (uint32_t x = 0; x < side; ++x) {
                    const uint32_t s = sample(x, y);
                    if (bitDepth == 16) {
                        row[2 * x] = uint8_t(s >> 8);
                        row[2 * x + 1] = uint8_t(s);
                    } else {
                        const size_t bit = size_t(x) * size_t(bitDepth);
                        row[bit / 8] |= uint8_t(s << (8 - bitDepth - bit % 8));
                    }
                }
                rows.push_back(row);
            }
            png_write_image(png, rows.data());
            png_write_end(png, nullptr);
            png_destroy_write_struct(&png, &info);
            std::fclose(file);

            Heightmap map;
            std::string error;
            ASSERT_TRUE(readHeightmap(path, {0, 1000}, map, error)) << error;
            ASSERT_EQ(map.side, int32_t(side));
            const double full = bitDepth == 16 ? 65535.0 : 255.0;
            for (uint32_t y = 0; y < side; ++y)
                for (uint32_t x = 0; x < side; ++x) {
                    // Expanded to 8 bits as libpng does: s * 255 / top.
                    const uint32_t s = bitDepth < 8 ? sample(x, y) * 255 / top : sample(x, y);
                    ASSERT_EQ(map.at(int32_t(x), int32_t(y)), float(1000.0 * s / full))
                        << x << ", " << y;
                }
        }
}

TEST(ReadHeightmap, RawFloats) {
    ScratchFolder scratch;
    const float cells[4] = {1.5f, -2, 3, 1e6f};
    std::string bytes(reinterpret_cast<const char*>(cells), sizeof cells);
    test::writeFile(scratch / "h.r32", bytes);
    Heightmap map;
    std::string error;
    ASSERT_TRUE(readHeightmap(scratch / "h.r32", {}, map, error)) << error;
    EXPECT_FALSE(map.fromPng);
    EXPECT_EQ(map.side, 2);
    EXPECT_EQ(map.at(0, 0), 1.5f);
    EXPECT_EQ(map.at(1, 1), 1e6f);
    EXPECT_EQ(map.minHeight, -2);

    const float bad[4] = {1, NAN, 3, 4};
    test::writeFile(scratch / "nan.r32", std::string(reinterpret_cast<const char*>(bad), 16));
    EXPECT_FALSE(readHeightmap(scratch / "nan.r32", {}, map, error));
    EXPECT_NE(error.find("column 1, row 0 is not a finite number"), std::string::npos) << error;
}

TEST(DemoTerrain, AMountainRangeInsideTheHeightRange) {
    Erosion e(nullptr);
    setArea(e, {10000, 64});
    std::vector<float> grid = sample(DemoTerrain(), e);
    float lo = 1e9f, hi = -1e9f;
    for (float h : grid) {
        lo = std::min(lo, h);
        hi = std::max(hi, h);
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1000.0f);
    EXPECT_GT(hi - lo, 500.0f); // real relief
    // The range runs along X through the middle: the middle rows stand higher
    // than the edge rows.
    auto rowMean = [&grid](int32_t y) {
        double s = 0;
        for (int32_t x = 0; x < 64; ++x)
            s += grid[size_t(y * 64 + x)];
        return s / 64;
    };
    EXPECT_GT(rowMean(32), rowMean(0) + 200);
    EXPECT_GT(rowMean(32), rowMean(63) + 200);
}

// An area of no size puts every cell on one point: the corner sample at the
// smallest X and Z, without a coordinate that is not a number.
TEST(HeightmapSource, AreaOfNoSize) {
    Heightmap map;
    map.side = 2;
    map.heights = {1, 2, 3, 4};
    Erosion e(nullptr);
    setArea(e, {0, 64});
    for (float h : sample(HeightmapSource(map, e), e))
        ASSERT_EQ(h, 3.0f);
}

namespace {

// File contents built field by field: little-endian for the data file,
// big-endian chunks for PNG.
struct Bytes {
    std::string v;
    Bytes& raw(const std::string& b) {
        v += b;
        return *this;
    }
    Bytes& i32(int32_t x) {
        for (int k = 0; k < 4; ++k)
            v.push_back(char(uint32_t(x) >> (8 * k)));
        return *this;
    }
    Bytes& be32(uint32_t x) {
        for (int k = 3; k >= 0; --k)
            v.push_back(char(x >> (8 * k)));
        return *this;
    }
    Bytes& zeros(size_t count) {
        v.append(count, '\0');
        return *this;
    }
    // One data-file section of n x n cells of the given size, all 0.
    Bytes& section(char marker, int32_t n, size_t cellBytes) {
        v.push_back(marker);
        return zeros(size_t(n) * size_t(n) * cellBytes);
    }
    Bytes& sections(const std::string& markers, int32_t n) {
        for (char m : markers)
            section(m, n, m == 'F' ? 2 : m == 'L' ? 1 : 4);
        return *this;
    }
    Bytes& chunk(const char* type, const std::string& data) {
        be32(uint32_t(data.size()));
        const std::string typed = type + data;
        v += typed;
        return be32(
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
    }
    // Signature and header of a greyscale PNG, not interlaced.
    Bytes& pngHeader(uint32_t width, uint32_t height, uint8_t bitDepth) {
        raw("\x89PNG\r\n\x1a\n");
        const std::string ihdr =
            Bytes().be32(width).be32(height).raw(std::string{char(bitDepth), 0, 0, 0, 0}).v;
        return chunk("IHDR", ihdr);
    }
};

// A zlib stream of data at the strongest compression.
std::string deflated(const std::string& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9);
    out.resize(size);
    return out;
}

// A side x side greyscale PNG of 8 bits, every sample 0, compressed as far as
// deflate goes: the most pixels a file of its size can hold.
[[maybe_unused]] std::string zeroPng(uint32_t side) {
    return Bytes()
        .pngHeader(side, side, 8)
        .chunk("IDAT", deflated(std::string(size_t(side) * (side + 1), '\0')))
        .chunk("IEND", "")
        .v;
}

[[maybe_unused]] uint64_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

} // namespace

// Files that claim far more than they hold, and a few that hold what they
// claim, each read in a child process whose address space is limited to what
// it holds in use plus the case's budget: a reader that allocates for the
// claim instead of the content runs out, and the message shows which. The
// limit does not work under the sanitizers' shadow memory.
TEST(CraftedInputs, EachReadStaysWithinItsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#else
    enum Reader { DataFile, HeightmapFile };
    struct Case {
        const char* name;
        Reader reader;
        const char* fileName;
        std::string bytes;
        uint64_t budgetMiB;
        std::string message; // the reader's last line, or part of the error; empty: read
    };
    const std::string corrupted = "Vantrel: ...file is corrupted!";
    const std::string unexpectedEnd = "Vantrel: ...unexpected end of file!";
    const std::string unreadable = "not a readable PNG image";
    auto v2 = [](int32_t n) { return Bytes().i32(2).i32(n); };
    const Case cases[] = {
        {"4-byte unversioned file claiming 16384", DataFile, "a.erd", Bytes().i32(16384).v, 16,
         corrupted},
        {"9-byte version 2: header and end byte", DataFile, "a.erd", v2(16384).zeros(1).v, 16,
         unexpectedEnd},
        {"version word 2 flipped to 8194", DataFile, "a.erd",
         Bytes().i32(8194).i32(256).sections("HSFDWL", 256).zeros(1).v, 16, corrupted},
        {"fluvial result, W flipped to w", DataFile, "a.erd",
         v2(256).sections("HSFDwL", 256).zeros(1).v, 64, corrupted},
        {"river result, w flipped to W", DataFile, "a.erd",
         v2(256).sections("HSFDWWL", 256).zeros(1).v, 64, corrupted},
        {"S flipped to W", DataFile, "a.erd", v2(256).sections("HWFDWL", 256).zeros(1).v, 64,
         corrupted},
        {"version 2 that holds its sections", DataFile, "a.erd",
         v2(256).sections("HSFDWwL", 256).zeros(1).v, 64, ""},
        {"74-byte PNG of 100000 x 100000", HeightmapFile, "a.png",
         Bytes()
             .pngHeader(100000, 100000, 8)
             .chunk("IDAT", deflated(std::string(300003, '\0')).substr(0, 17))
             .chunk("IEND", "")
             .v,
         16, "the image is 100000 x 100000 pixels; a heightmap is at most 65536 pixels a side"},
        {"65-byte PNG of 46340 x 46340", HeightmapFile, "a.png",
         Bytes().pngHeader(46340, 46340, 8).chunk("IDAT", deflated("")).chunk("IEND", "").v, 16,
         "8 bytes of image data cannot hold 46340 x 46340 pixels"},
        {"44-byte PNG whose text chunk claims 2 GB", HeightmapFile, "a.png",
         Bytes().pngHeader(4, 4, 8).be32(0x7fffffff).raw("tEXtabc").v, 16, unreadable},
        {"PNG at the limit of deflate", HeightmapFile, "a.png", zeroPng(4096), 96, ""},
        {"PNG with a 3 MB text chunk", HeightmapFile, "a.png",
         Bytes()
             .pngHeader(4, 4, 16)
             .chunk("tEXt", std::string("k\0", 2).append(3 << 20, 'x'))
             .chunk("IDAT", deflated(std::string(4 * 9, '\0')))
             .chunk("IEND", "")
             .v,
         16, ""},
        {".r32 of 1024 x 1024", HeightmapFile, "a.r32", std::string(4 << 20, '\0'), 32, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string path = scratch / c.fileName;
        test::writeFile(path, c.bytes);
        auto check = [&] {
            session::DataFileResult node;
            const uint64_t limit = addressSpaceInUse() + (c.budgetMiB << 20);
            const rlimit space{limit, limit};
            setrlimit(RLIMIT_AS, &space);
            bool read;
            std::string said;
            if (c.reader == DataFile) {
                trMessageCapture capture;
                read = readErosionData(node, path);
                said = capture.messages().back().text;
            } else {
                Heightmap map;
                read = readHeightmap(path, {}, map, said);
            }
            const bool ok =
                c.message.empty() ? read : !read && said.find(c.message) != std::string::npos;
            if (!ok)
                std::fprintf(stderr, "%s: %s\n", read ? "read" : "refused", said.c_str());
            return ok;
        };
        EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
#endif
}
