// Droplets on several workers at once, sharing cells: run under
// ThreadSanitizer by `make tsan`, and as an ordinary test elsewhere.
#include "engine/erosion.h"

#include "engine/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>

using namespace vantrel;

namespace {

// The 0.0 start value makes the sum run in double whatever the cell type, so integer counts add up
// exactly and can be compared with EXPECT_EQ.
template <class T> double total(const T& grid) {
    return std::accumulate(grid.data(), grid.data() + grid.size(), 0.0);
}

} // namespace

// Droplets may interleave differently on each run, so the checks compare totals over the whole
// grid, which don't depend on order, and not single cells.
TEST(DropletsOnSeveralWorkers, ShareCellsWithoutRacesOrLostCounts) {
    struct Case {
        const char* name;
        bool rivers;
        int32_t maskingMode;
        bool repeatable;
    };
    for (Case c : {Case{"fluvial, flow volume, fluvial mask", false, 1, false},
                   Case{"river mode, precipitation mask", true, 3, false},
                   Case{"repeatable, fluvial, flow volume", false, 1, true},
                   Case{"repeatable, river mode", true, 3, true}}) {
        SCOPED_TRACE(c.name);
        // 1500 droplets on 9216 cells is about one for every six, so paths cross and workers meet
        // on the same cells.
        const int32_t n = 96, count = 1500;
        LandscapeLayer layer(0, n);
        layer.cellSize = 10.0f;
        // The plane tilts by 4 per cell in x, but the waves change by up to 8.4, so the slope
        // reverses in places.
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                layer.height.set(
                    x, y,
                    float(4.0 * x + 2.0 * y + 40.0 * std::sin(x * 0.21) * std::cos(y * 0.17)));
        layer.visits = std::make_unique<CountGrid>(n);
        layer.mask = std::make_unique<Grid>(n, 0.8f);

        Erosion e(nullptr);
        e.layer = &layer;
        e.resolution = n;
        e.riversMode = c.rivers;
        e.maskingMode = c.maskingMode;
        e.fluvialStrength = 0.5;
        e.rockSoftness = c.rivers ? 1.0 : 0.5;
        e.downcutting = c.rivers ? 1.41 : 0.5;
        e.retardation = c.rivers ? 0 : 0.4;
        e.baseLevelTerm = 0.043;
        e.flowVolume = c.rivers ? 0 : 0.5;
        e.randomSedimentation = 0.1;
        e.headwaterSpacing = 20;
        e.riversWidth = 0.25;
        e.iterationsPerLevel = 38;
        e.iteration = 0;
        // Workers, count and tiles are set by hand because runDropletPass is called directly;
        // erodeLevel would give a level this small one worker.
        e.dropletWorkers = 4;
        e.dropletCount = count;
        e.rngState = rngStep(7);
        e.dropletTiles = c.repeatable;

        WorkerPool pool(4);
        e.runDropletPass(pool);

        // Every droplet took exactly one generator step, in whatever order
        // (or its own, computed directly).
        uint32_t s = rngStep(7);
        for (int32_t i = 0; i < count; ++i)
            s = rngStep(s);
        EXPECT_EQ(e.rngState, s);
        // Every completed step counted one visit, none was lost.
        const double steps = double(e.dropletSteps.load());
        // Guards the equalities below against holding trivially on a pass that barely moved.
        EXPECT_GT(steps, double(count));
        EXPECT_EQ(total(*layer.visits), steps);
        if (!c.rivers) {
            // Flow gets one more count per droplet than its steps: 6000 steps would give 7500.
            EXPECT_EQ(total(layer.flow), count + steps);
        }
        EXPECT_GT(total(layer.wear), 0.0);

        // This pass clears the visit counts, so it must follow the checks that read them.
        pool.run([&e](int32_t r) { e.randomSedimentationPass(r); }, n);
        EXPECT_EQ(total(*layer.visits), 0.0);
    }
}
