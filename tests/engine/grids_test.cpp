/*
 * Checks the cell grids and the landscape layer built from them: reads beyond the edge, arithmetic
 * that stops at a limit, which optional grids a new layer holds, and which resolutions are
 * refused. Each test builds its own small grids, so no state passes between them.
 */
#include "engine/grids.h"

#include <gtest/gtest.h>

#include <new>

using namespace vantrel;

TEST(Grid, ClampedGetRepeatsEdgesOutward) {
    Grid g(4, 0.0f);
    // Every cell gets a distinct value, so a swapped x and y would show: cell (1, 2) holds 21 at
    // index 9.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            g.set(x, y, float(x + 10 * y));
    EXPECT_EQ(g.clampedGet(-1, -1), g.get(0, 0));
    EXPECT_EQ(g.clampedGet(4, 4), g.get(3, 3));
    EXPECT_EQ(g.clampedGet(2, 9), g.get(2, 3));
    EXPECT_EQ(g.data()[1 + 2 * 4], g.get(1, 2)); // row-major layout
}

TEST(Grid, AddNotBelowZeroReturnsTheAppliedChange) {
    struct Case {
        float start, add, stored, applied;
    };
    // The return value is the change that took place, not the one asked for: 3 - 5 stores 0 and
    // returns -3.
    for (Case c : {Case{3, -5, 0, -3}, Case{3, 2, 5, 2}, Case{3, -3, 0, -3}, Case{0, -1, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.add);
        Grid g(2, c.start);
        EXPECT_EQ(g.addNotBelowZero(1, 1, c.add), c.applied);
        EXPECT_EQ(g.get(1, 1), c.stored);
        EXPECT_EQ(g.get(0, 0), c.start);
    }
}

TEST(CountGrid, SaturatingIncrementStopsAt65000) {
    CountGrid g(2);
    EXPECT_EQ(g.get(1, 0), 0);
    g.set(1, 0, 64999);
    EXPECT_EQ(g.saturatingIncrement(1, 0), 65000);
    EXPECT_EQ(g.saturatingIncrement(1, 0), 65000);
    EXPECT_EQ(g.get(1, 0), 65000);
    // A value already above 65000 is left as it is, not pulled down to the limit.
    g.set(0, 1, 65535);
    EXPECT_EQ(g.saturatingIncrement(0, 1), 65535);
}

TEST(ByteGrid, SaturatingAddAndSubtract) {
    ByteGrid g(1);
    g.set(0, 0, 250);
    g.saturatingAdd(0, 0, 10);
    EXPECT_EQ(g.get(0, 0), 255);
    g.set(0, 0, 5);
    g.saturatingSubtract(0, 0, 10);
    EXPECT_EQ(g.get(0, 0), 0);
}

TEST(LandscapeLayer, GridsPresentByLevel) {
    LandscapeLayer fine(0, 8);
    EXPECT_TRUE(fine.sourceHeight && fine.streamline);
    LandscapeLayer coarse(1, 4);
    EXPECT_FALSE(coarse.sourceHeight || coarse.streamline);
    for (LandscapeLayer* l : {&fine, &coarse}) {
        EXPECT_FALSE(l->visits || l->detail || l->mask || l->waterSurface || l->finer);
        EXPECT_EQ(l->fluvialFraction, 1.0f);
        EXPECT_EQ(l->thermalFactor, 1.0f);
        EXPECT_EQ(l->height.resolution, l->resolution);
        EXPECT_EQ(l->wear.get(l->resolution - 1, l->resolution - 1), 0.0f);
    }
    EXPECT_EQ(fine.ensureWaterSurface().get(3, 3), LandscapeLayer::noWaterSurface);
}

TEST(LandscapeLayer, SmallestAndImpossibleResolutions) {
    LandscapeLayer one(0, 1);
    EXPECT_EQ(one.height.size(), 1u);
    // 46341 squared is 2147488281, just past the largest int32_t, 2147483647; 46340 squared would
    // still fit.
    EXPECT_THROW(LandscapeLayer(0, 46341), std::bad_alloc);
    EXPECT_THROW(LandscapeLayer(0, 0), std::bad_alloc);
    EXPECT_THROW(Grid(-5, 0.0f), std::bad_alloc);
}
