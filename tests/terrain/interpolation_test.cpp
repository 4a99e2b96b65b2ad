/*
 * Checks against worked numbers how world positions become grid coordinates, how layer grids are
 * read between their samples, and how the border weight fades at the area's edge. Grids are filled
 * through state.layer and read through state.erosion, whose raw pointer refers to the same layer.
 * Cases given in grid coordinates pass through worldX and worldZ first, so interpolateGrid has to
 * undo that mapping before it picks its samples.
 */
#include "terrain/interpolation.h"
#include "terrain_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantrel;
using vantrel::test::TerrainState;

TEST(AreaToGrid, MapsTheNearEdgeToZeroAndTheFarEdgeToTheResolution) {
    // The area runs from -4000 to 6000 in X and from -7000 to 3000 in Z, with cells 156.25 wide.
    // Positions outside are not clamped: x = -5000 lies 1000 before the edge and gives -1000 /
    // 156.25 = -6.4.
    TerrainState state(64, 10000, 1000, -2000);
    const struct {
        float x, z;
        float gx, gz;
    } cases[] = {
        {-4000, -7000, 0, 0},           // near corner
        {6000, 3000, 64, 64},           // far corner
        {1000, -2000, 32, 32},          // centre
        {-4000 + 156.25f, -7000, 1, 0}, // one cell in
        {-5000, -2000, -6.4f, 32},      // beyond the near edge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << " z " << c.z);
        const GridCoordinates g = areaToGrid(state.erosion, c.x, c.z);
        EXPECT_FLOAT_EQ(g.gx, c.gx);
        EXPECT_FLOAT_EQ(g.gz, c.gz);
    }
}

TEST(InterpolateGrid, ConstantGridReadsTheConstantInsideAndOutside) {
    TerrainState state(16);
    state.layer->height.fill(37.5f);
    state.layer->deposition.fill(2.0f);
    state.layer->looseLayer.fill(0.25f);
    // The area ends at -5000 and 5000, so both lists reach past it. Equal samples make the
    // kernel's differences zero, which leaves exactly the constant.
    for (float x : {-9000.0f, -5000.0f, -1234.5f, 0.0f, 4999.0f, 7000.0f}) {
        for (float z : {-6000.0f, 0.0f, 312.5f, 8000.0f}) {
            SCOPED_TRACE(testing::Message() << "x " << x << " z " << z);
            EXPECT_EQ(interpolateGrid(state.erosion, GridMember::height, x, z), 37.5);
            EXPECT_EQ(interpolateGrid(state.erosion, GridMember::depositionPlusLooseLayer, x, z),
                      2.25);
        }
    }
}

TEST(InterpolateGrid, HandWorkedValuesAtSamplesAndBetweenThem) {
    // A column of 1 at i = 5, a single cell of 1 at (10, 10), zeros elsewhere,
    // on separate grids of one 16-cell state.
    TerrainState state(16);
    for (int32_t y = 0; y < 16; ++y)
        state.layer->height.set(5, y, 1.0f);
    state.layer->wear.set(10, 10, 1.0f);
    // Sample i sits at whole grid coordinate i. There the kernel weighs it by 0.75 and its two
    // neighbours by 0.125; halfway between two samples each counts 0.5. The weights of both axes
    // multiply, so the single cell reads 0.75 * 0.75 = 0.5625, while the column, constant along Z,
    // keeps its X weight.
    const struct {
        const char* what;
        GridMember member;
        double gx, gz;
        double expected;
    } cases[] = {
        {"on the column", GridMember::height, 5, 8, 0.75},
        {"half a cell beside the column", GridMember::height, 5.5, 8, 0.5},
        {"half a cell before the column", GridMember::height, 4.5, 8, 0.5},
        {"one cell beside the column", GridMember::height, 6, 8, 0.125},
        {"two cells beside the column", GridMember::height, 7, 8, 0},
        {"on the single cell", GridMember::wear, 10, 10, 0.5625},
        {"beside the single cell", GridMember::wear, 11, 10, 0.125 * 0.75},
        {"diagonal to the single cell", GridMember::wear, 11, 11, 0.125 * 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(interpolateGrid(state.erosion, c.member, float(state.worldX(c.gx)),
                                         float(state.worldZ(c.gz))),
                         c.expected);
    }
}

TEST(InterpolateGrid, EdgesAndCornersRepeatTheOutermostSamples) {
    // A 6 x 5 pattern would not be square; a 6 x 6 grid with distinct values
    // in each corner shows flips and clamps.
    TerrainState state(6);
    Grid& h = state.layer->height;
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6; ++x)
            h.set(x, y, float(x + 10 * y));
    h.set(0, 0, -100);
    h.set(5, 5, 900);
    const struct {
        const char* what;
        double gx, gz;
        double expected;
    } cases[] = {
        {"beyond the near corner", -40, -40, -100},
        {"beyond the far corner", 40, 40, 900},
        {"beyond the far X edge, row 2", 40, 2, 25},
        {"beyond the near Z edge, column 3", 3, -40, 3},
        // At the near corner itself the clamped kernel reads (0, 0) twice and
        // (1, 0) once along X at t = -0.5 (ix = 0 for gx below 1.5).
        {"the near corner", 0, 0,
         [] {
             auto b = [](double a, double bb, double c, double t) {
                 // t = 0 is midway between a and bb, so t = -0.5 falls on a, with weights 1.125,
                 // -0.25 and 0.125. Row 0 gives -112.5, rows 1 and 2 give 10 and 20, and the same
                 // step along Z gives -126.5625, lower than any sample.
                 double m1 = (a + bb) * 0.5, m2 = (bb + c) * 0.5;
                 return ((m2 - (bb - a) - m1) * t + (bb - a)) * t + m1;
             };
             double r0 = b(-100, 1, 2, -0.5), r1 = b(10, 11, 12, -0.5), r2 = b(20, 21, 22, -0.5);
             return b(r0, r1, r2, -0.5);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(interpolateGrid(state.erosion, GridMember::height,
                                         float(state.worldX(c.gx)), float(state.worldZ(c.gz))),
                         c.expected);
    }
}

TEST(InterpolateGrid, CountsAndBytesAreScaled) {
    TerrainState state(8);
    state.layer->flow.fill(1000);
    state.layer->streamline->fill(128);
    // The count is multiplied by the float nearest to 0.001, which is slightly larger, hence the
    // trailing digits. Bytes are divided by 256, not 255, so 128 is exactly one half.
    EXPECT_EQ(interpolateGrid(state.erosion, GridMember::flow, 10, -20), 1.0000000474974513);
    EXPECT_EQ(interpolateGrid(state.erosion, GridMember::streamline, 10, -20), 0.5);
}

TEST(InterpolateGrid, MissingGridsReadAsTheirFill) {
    TerrainState state(8);
    EXPECT_EQ(interpolateGrid(state.erosion, GridMember::waterSurface, 0, 0),
              double(LandscapeLayer::noWaterSurface));
    // This clears only the borrowed pointer; state.layer still owns the layer.
    state.erosion.layer = nullptr;
    EXPECT_EQ(interpolateGrid(state.erosion, GridMember::height, 0, 0), 0.0);
    EXPECT_EQ(interpolateGrid(state.erosion, GridMember::waterSurface, 0, 0),
              double(LandscapeLayer::noWaterSurface));
}

TEST(BorderWeight, FadesTowardsTheEdgesWithCurvedCorners) {
    TerrainState state(8, 10000, 500, 500);
    // The area runs from -4500 to 5500 on both axes, and width is a share of its side: 0.1 fades
    // over 1000 units. Offset 0.5 moves the fade outwards by half a width, so the edge reads 0.5.
    // At the corner both axes are half faded: t = 1 - sqrt(0.5) = 0.2929, and 6t^5 - 15t^4 + 10t^3
    // gives 0.1538.
    const struct {
        const char* what;
        float x, z;
        double width, offset;
        double expected;
    } cases[] = {
        {"centre, width 0.1", 500, 500, 0.1, 0, 1},
        {"centre, width 0.5", 500, 500, 0.5, 0, 1},
        {"centre, width 0.5, offset 0.5", 500, 500, 0.5, 0.5, 1},
        {"edge, offset 0", -4500, 500, 0.1, 0, 0},
        {"middle of an edge, offset 0.5", 500, 5500, 0.1, 0.5, 0.5},
        {"corner, offset 0.5", 5500, -4500, 0.1, 0.5, 0.15380592228744103},
        {"past the fade outside, offset 0.5", 500, 6100, 0.1, 0.5, 0},
        {"a whole width inside", -3500, 500, 0.1, 0, 1},
        {"width 0 just inside", -4499, 500, 0, 0, 1},
        {"width 0 on the edge", -4500, 500, 0, 0, 0},
        {"width 0 outside", -4600, 500, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(borderWeight(state.erosion, c.x, c.z, c.width, c.offset), c.expected, 1e-9);
    }
}

TEST(BorderWeight, FallsSteadilyAcrossTheBlend) {
    TerrainState state(8);
    double previous = 1;
    for (int i = 0; i <= 20; ++i) {
        const float x = -4000.0f - 50.0f * float(i); // from a width inside to the edge
        const double w = borderWeight(state.erosion, x, 0, 0.1, 0);
        SCOPED_TRACE(testing::Message() << "x " << x);
        EXPECT_LE(w, previous);
        EXPECT_GE(w, 0);
        previous = w;
    }
    // The last step, i = 20, is x = -5000, the edge itself.
    EXPECT_EQ(previous, 0);
}
