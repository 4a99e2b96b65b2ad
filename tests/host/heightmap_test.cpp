#include "cli/input_sampling.h"
#include "engine/settings.h"
#include "host/demo_terrain.h"
#include "host/heightmap.h"

#include "test_support.h"

#include <cmath>
#include <cstring>

using namespace vantrel;
using namespace vantrel::cli;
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
