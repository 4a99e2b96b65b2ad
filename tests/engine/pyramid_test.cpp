#include "engine/erosion.h"

#include "level_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace vantrel;
using vantrel::testing::fillRelief;
using vantrel::testing::IterationRecord;
using vantrel::testing::ProbedErosion;

namespace {

// The Gaussian of the pyramid as the filter table gives it.
constexpr double filter[5][5] = {
    {0.003765, 0.015019, 0.023792, 0.015019, 0.003765},
    {0.015019, 0.059912, 0.094907, 0.059912, 0.015019},
    {0.023792, 0.094907, 0.150342, 0.094907, 0.023792},
    {0.015019, 0.059912, 0.094907, 0.059912, 0.015019},
    {0.003765, 0.015019, 0.023792, 0.015019, 0.003765},
};

// Reduce by its definition: the weighted sum over the clamped 5 x 5 block of
// finer cells around (2i, 2j), divided by the sum of the whole table.
double reduceByDefinition(const Grid& fine, int32_t i, int32_t j) {
    double sum = 0, weights = 0;
    for (int32_t dx = -2; dx <= 2; ++dx)
        for (int32_t dy = -2; dy <= 2; ++dy) {
            sum += filter[dx + 2][dy + 2] * fine.clampedGet(2 * i + dx, 2 * j + dy);
            weights += filter[dx + 2][dy + 2];
        }
    return sum / weights;
}

// Expand by its definition: every coarse cell (i, j) with |2i - x| <= 2 and
// |2j - y| <= 2, clamped, divided by the sum of the weights used.
double expandByDefinition(const Grid& coarse, int32_t x, int32_t y) {
    double sum = 0, weights = 0;
    for (int32_t i = x / 2 - 2; i <= x / 2 + 2; ++i)
        for (int32_t j = y / 2 - 2; j <= y / 2 + 2; ++j) {
            if (std::abs(2 * i - x) > 2 || std::abs(2 * j - y) > 2)
                continue;
            const double w = filter[2 * i - x + 2][2 * j - y + 2];
            sum += w * coarse.clampedGet(i, j);
            weights += w;
        }
    return sum / weights;
}

// A finer layer and the coarse layer below it, linked as the pyramid links
// them, with a detail grid on the finer one.
struct LayerPair {
    LandscapeLayer fine;
    LandscapeLayer coarse;
    explicit LayerPair(int32_t nf) : fine(1, nf), coarse(2, nf / 2) {
        coarse.finer = &fine;
        fine.cellSize = 1;
        coarse.cellSize = 2;
        fine.detail = std::make_unique<Grid>(nf, Grid::Unfilled{});
    }
};

} // namespace

TEST(Pyramid, ReduceAndExpandFollowTheFilterWithClampedEdges) {
    // Odd finer resolutions leave a last finer column and row that only the
    // clamped edge taps reach.
    for (int32_t nf : {16, 17, 13}) {
        SCOPED_TRACE(::testing::Message() << nf << " over " << nf / 2);
        LayerPair p(nf);
        fillRelief(p.fine.height);
        const int32_t nc = p.coarse.resolution;
        for (int32_t j = 0; j < nc; ++j)
            p.coarse.reduceHeightFromFiner(j);
        for (int32_t j = 0; j < nc; ++j)
            for (int32_t i = 0; i < nc; ++i)
                ASSERT_NEAR(p.coarse.height.get(i, j), reduceByDefinition(p.fine.height, i, j),
                            2e-4)
                    << i << ", " << j;

        // Distinct values in every coarse grid, so that a mixed-up grid shows.
        fillRelief(p.coarse.height);
        for (int32_t j = 0; j < nc; ++j)
            for (int32_t i = 0; i < nc; ++i) {
                p.coarse.deposition.set(i, j, float(i + 10 * j));
                p.coarse.looseLayer.set(i, j, float(3 * i + j) * 0.5f);
                p.coarse.wear.set(i, j, float(i * j));
            }
        for (int32_t y = 0; y < nf; ++y)
            for (int32_t x = 0; x < nf; ++x) {
                SCOPED_TRACE(::testing::Message() << "cell " << x << ", " << y);
                ASSERT_NEAR(p.coarse.expandHeight(x, y), expandByDefinition(p.coarse.height, x, y),
                            2e-4);
                ASSERT_NEAR(p.coarse.expandDeposition(x, y),
                            expandByDefinition(p.coarse.deposition, x, y), 1e-5);
                ASSERT_NEAR(p.coarse.expandLooseLayer(x, y),
                            expandByDefinition(p.coarse.looseLayer, x, y), 1e-5);
                ASSERT_NEAR(p.coarse.expandWear(x, y), expandByDefinition(p.coarse.wear, x, y),
                            1e-5);
            }
    }
}

TEST(Pyramid, LastColumnOfAnOddFinerGridTakesTheLastCoarseCell) {
    LayerPair p(17);
    for (int32_t j = 0; j < 8; ++j)
        for (int32_t i = 0; i < 8; ++i)
            p.coarse.height.set(i, j, float(i + 10 * j));
    // Columns and rows 15 and 16 only reach coarse column and row 7.
    EXPECT_NEAR(p.coarse.expandHeight(16, 16), 77.0f, 1e-5);
    EXPECT_NEAR(p.coarse.expandHeight(15, 15), 77.0f, 1e-5);
}

TEST(Pyramid, ConstantGridsStayConstant) {
    for (float value : {7.25f, -3.5f, 1500.0f}) {
        SCOPED_TRACE(value);
        LayerPair p(16);
        p.fine.height.fill(value);
        p.fine.mask = std::make_unique<Grid>(16, value);
        p.coarse.mask = std::make_unique<Grid>(8, Grid::Unfilled{});
        for (int32_t j = 0; j < 8; ++j) {
            p.coarse.reduceHeightFromFiner(j);
            p.coarse.reduceMaskFromFiner(j);
        }
        for (size_t i = 0; i < p.coarse.height.size(); ++i) {
            ASSERT_NEAR(p.coarse.height.data()[i], value, 1e-6f * std::fabs(value));
            ASSERT_NEAR(p.coarse.mask->data()[i], value, 1e-6f * std::fabs(value));
        }
        p.coarse.height.fill(value);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                ASSERT_NEAR(p.coarse.expandHeight(x, y), value, 1e-6f * std::fabs(value));
    }
}

TEST(Pyramid, MaskIsReducedLikeTheHeights) {
    LayerPair p(16);
    fillRelief(p.fine.height);
    p.fine.mask = std::make_unique<Grid>(16, 0.0f);
    std::copy_n(p.fine.height.data(), p.fine.height.size(), p.fine.mask->data());
    p.coarse.mask = std::make_unique<Grid>(8, Grid::Unfilled{});
    for (int32_t j = 0; j < 8; ++j) {
        p.coarse.reduceHeightFromFiner(j);
        p.coarse.reduceMaskFromFiner(j);
    }
    for (size_t i = 0; i < p.coarse.height.size(); ++i)
        ASSERT_EQ(p.coarse.mask->data()[i], p.coarse.height.data()[i]);
}

TEST(Pyramid, DetailIsBuriedUnderSoftMaterial) {
    // Constant coarse grids, so every finer cell sees the same expanded
    // values; c is the coarse cell size.
    struct Case {
        const char* name;
        float c, deposition, loose, wear, detail;
        float heightGain, depositionAfter, looseAfter;
    };
    for (Case k : {
             // Relief above all the soft material, worn down by c / W = 0.5.
             Case{"relief above the sediment", 1, 1.5f, 0.5f, 2, 3, 0.5f, 0, 0},
             Case{"relief above the sediment, no wear", 1, 1.5f, 0.5f, 0, 3, 1, 0, 0},
             Case{"no soft material", 1, 0, 0, 2, 3, 3, 0, 0},
             // s = 1.6 c: thin enough to keep the whole relief.
             Case{"thin sediment", 1, 1.2f, 0.4f, 2, 1, 1, 1.2f, 0.4f},
             // s = 8 c: the relief is smoothed over and thins the sediment.
             Case{"deep sediment", 1, 6, 2, 2, 1, 0, 5.25f, 1.75f},
             // s = 4 c: m = 0.25.
             Case{"partly buried", 1, 3, 1, 2, 1, 0.25f, 2.4375f, 0.8125f},
             Case{"buried valley", 1, 3, 1, 2, -2, -0.5f, 4.125f, 1.375f},
             Case{"partly buried, larger cells", 2, 6, 2, 2, 2, 0.5f, 4.875f, 1.625f},
         }) {
        SCOPED_TRACE(k.name);
        LayerPair p(8);
        p.coarse.cellSize = k.c;
        p.coarse.height.fill(100);
        p.coarse.deposition.fill(k.deposition);
        p.coarse.looseLayer.fill(k.loose);
        p.coarse.wear.fill(k.wear);
        p.fine.detail->fill(k.detail);
        p.fine.height.fill(-1);
        for (int32_t y = 0; y < 8; ++y)
            p.coarse.expandIntoFiner(y);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                SCOPED_TRACE(::testing::Message() << "cell " << x << ", " << y);
                ASSERT_NEAR(p.fine.height.get(x, y), 100 + k.heightGain, 2e-5);
                ASSERT_NEAR(p.fine.deposition.get(x, y), k.depositionAfter, 2e-6);
                ASSERT_NEAR(p.fine.looseLayer.get(x, y), k.looseAfter, 2e-6);
                ASSERT_NEAR(p.fine.wear.get(x, y), k.wear, 2e-6);
            }
    }
}

TEST(Pyramid, LevelsFollowTheLevelCountAndTheResolution) {
    struct Level {
        int32_t level;
        int32_t resolution;
        float fraction;
    };
    struct Case {
        int32_t n0;
        double fluvialLevels;
        std::vector<Level> levels; // in the order they are eroded
    };
    const std::vector<Case> cases = {
        {1024, 1.0, {{0, 1024, 1}}},
        {1024, 3.0, {{2, 256, 1}, {1, 512, 1}, {0, 1024, 1}}},
        {1024, 3.4, {{3, 128, 0.4f}, {2, 256, 1}, {1, 512, 1}, {0, 1024, 1}}},
        {96, 2.3, {{2, 24, 0.3f}, {1, 48, 1}, {0, 96, 1}}},
        // Nothing below a level of fewer than 12 cells.
        {96, 10.0, {{4, 6, 1}, {3, 12, 1}, {2, 24, 1}, {1, 48, 1}, {0, 96, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "N0 " << c.n0 << ", fluvial levels " << c.fluvialLevels);
        ProbedErosion p;
        p.apply(c.n0);
        p.layer->mask = std::make_unique<Grid>(c.n0, 1.0f);
        p.erosion.fluvialLevels = c.fluvialLevels;
        p.erosion.iterationsPerLevel = 5;
        ASSERT_TRUE(p.erosion.runErosion());
        EXPECT_EQ(p.erosion.layer, p.layer.get());

        const auto seen = p.probe.firstOfEachLevel();
        ASSERT_EQ(seen.size(), c.levels.size());
        double workTotal = 0;
        for (const Level& l : c.levels)
            workTotal += double(l.resolution) * 1e-5 * double(l.resolution) * l.resolution;
        const float cellSize0 = float(p.erosion.heightmapSize / c.n0);
        for (size_t k = 0; k < seen.size(); ++k) {
            const IterationRecord& r = seen[k];
            const Level& l = c.levels[k];
            SCOPED_TRACE(::testing::Message() << "level " << l.level);
            EXPECT_EQ(r.level, l.level);
            EXPECT_EQ(r.resolution, l.resolution);
            EXPECT_EQ(r.fluvialFraction, l.fraction);
            EXPECT_EQ(r.fluvialIterations, int32_t(5.0f * l.fraction));
            EXPECT_EQ(r.cellSize, cellSize0 * float(1 << l.level));
            EXPECT_EQ(r.finerHasDetail, l.level > 0);
            EXPECT_TRUE(r.hasMask);
            // Every level's work is counted before the first one erodes.
            EXPECT_NEAR(r.workTotal, workTotal, 1e-9 * workTotal);
        }
        EXPECT_NEAR(p.erosion.workDone, workTotal, 1e-9 * workTotal);
        EXPECT_EQ(p.layer->detail, nullptr);
    }
}

TEST(Pyramid, ExpandReplacesTheMapsOfTheFullResolutionLevel) {
    // Without erosion the pyramid gives the heights back (detail on top of
    // the expanded coarse heights) and replaces deposition, loose layer and
    // wear by the expanded coarse ones, which are empty here. Without the
    // pyramid the new run adds to the maps of the previous one.
    for (double fluvialLevels : {3.0, 1.0}) {
        SCOPED_TRACE(::testing::Message() << "fluvial levels " << fluvialLevels);
        ProbedErosion p;
        p.apply(65);
        p.erosion.fluvialLevels = fluvialLevels;
        p.erosion.iterationsPerLevel = 0;
        p.layer->deposition.fill(5);
        p.layer->looseLayer.fill(2);
        p.layer->wear.fill(3);
        ASSERT_TRUE(p.erosion.runErosion());
        const bool pyramid = fluvialLevels > 1.0;
        for (int32_t y = 0; y < 65; ++y)
            for (int32_t x = 0; x < 65; ++x) {
                SCOPED_TRACE(::testing::Message() << "cell " << x << ", " << y);
                ASSERT_NEAR(p.layer->height.get(x, y), p.layer->sourceHeight->get(x, y), 1e-3);
                ASSERT_EQ(p.layer->deposition.get(x, y), pyramid ? 0.0f : 7.0f);
                ASSERT_EQ(p.layer->looseLayer.get(x, y), pyramid ? 0.0f : 2.0f);
                ASSERT_EQ(p.layer->wear.get(x, y), pyramid ? 0.0f : 3.0f);
            }
    }
}
