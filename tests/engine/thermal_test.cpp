#include "engine/erosion.h"
#include "engine/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace vantrel;

namespace {

// One layer with the erosion state that the thermal passes read, set the way
// the fluvial iteration sets it before a pass. Cell size 1, talus slope 1
// (45 degrees), no weathering unless a test asks for it.
struct Terrain {
    Erosion erosion{nullptr};
    LandscapeLayer layer;

    explicit Terrain(int32_t n) : layer(0, n) {
        erosion.layer = &layer;
        layer.cellSize = 1.0f;
        erosion.thermalModel = 1;
        erosion.tanTalusAngle = 1.0;
        erosion.thermalEffectSize = 100.0;
        erosion.thermalStrength = 0.0;
        erosion.iterationsPerLevel = 10;
        erosion.iteration = 0;
        erosion.thermalLevelWeight = 1.0f;
        erosion.threadCount = 1;
    }

    int32_t n() const { return layer.resolution; }

    // A cell of the given bedrock with a loose layer on top; scratch equals
    // the loose layer, as before every thermal pass.
    void set(int32_t x, int32_t y, float bedrock, float loose) {
        layer.height.set(x, y, bedrock + loose);
        layer.looseLayer.set(x, y, loose);
        layer.scratch.set(x, y, loose);
    }
    void fill(const std::function<float(int32_t, int32_t)>& bedrock, float loose = 0.0f) {
        for (int32_t y = 0; y < n(); ++y)
            for (int32_t x = 0; x < n(); ++x)
                set(x, y, bedrock(x, y), loose);
    }
    // Rough hills with a patchy loose layer of up to a cell size.
    void fillRough(uint32_t seed) {
        uint32_t r = seed;
        for (int32_t y = 0; y < n(); ++y)
            for (int32_t x = 0; x < n(); ++x) {
                r = rngStep(r);
                float noise = rngUniform(r);
                r = rngStep(r);
                float loose = std::max(0.0f, rngUniform(r) * 1.5f - 0.5f);
                float hills = 3.0f * std::sin(0.7f * float(x)) * std::cos(0.5f * float(y));
                set(x, y, hills + 2.0f * noise, loose);
            }
    }

    void run(WorkerPool& pool, void (Erosion::*pass)(int32_t)) {
        erosion.threadCount = pool.workerCount();
        // Every worker of the pool, also on the small grids of these tests.
        erosion.cellsPerWorker = 1;
        if (pass == &Erosion::thermalSlide)
            erosion.runSlidePass(pool);
        else
            erosion.runPass(pool, pass, n());
    }
    void slidePair(WorkerPool& pool) {
        run(pool, &Erosion::thermalSlide);
        run(pool, &Erosion::applyLooseLayer);
    }
    void modelAPasses(WorkerPool& pool) {
        run(pool, &Erosion::replenishLooseLayer);
        run(pool, &Erosion::thermalExchange);
        run(pool, &Erosion::applyLooseLayer);
    }

    float loose(int32_t x, int32_t y) const { return layer.looseLayer.get(x, y); }
    float scratch(int32_t x, int32_t y) const { return layer.scratch.get(x, y); }
    float height(int32_t x, int32_t y) const { return layer.height.get(x, y); }
    float wear(int32_t x, int32_t y) const { return layer.wear.get(x, y); }
};

double total(const Grid& g) {
    double s = 0;
    for (size_t i = 0; i < g.size(); ++i)
        s += g.data()[i];
    return s;
}

struct Flags {
    bool lastSubPass, settlingPhase, finalPasses;
    int32_t iteration;
};

void setFlags(Erosion& e, Flags f) {
    e.lastSubPass = f.lastSubPass;
    e.settlingPhase = f.settlingPhase;
    e.finalPasses = f.finalPasses;
    e.iteration = f.iteration;
}

} // namespace

TEST(ThermalErosion, ConstantAreaChangesNothingButModelARefill) {
    // Height 10 everywhere; only model A's refill acts: 0.5 * 1 * 0.25 =
    // 0.125 of loose material on every cell, taken from the rock (wear), with
    // the surface where it was.
    WorkerPool pool(3);
    struct Case {
        const char* label;
        int32_t model;
        float loose;
        Flags flags;
        float looseAfter;
    };
    const Case cases[] = {
        {"A", 0, 0.0f, {false, false, false, 0}, 0.125f},
        {"B", 1, 0.0f, {false, false, false, 0}, 0.0f},
        {"B with talus, last sub-pass", 1, 0.25f, {true, false, false, 0}, 0.25f},
        {"B with talus, settling", 1, 0.25f, {false, true, false, 0}, 0.25f},
        {"C with talus, last final pass", 2, 0.25f, {true, true, true, -1}, 0.25f},
        {"C with talus", 2, 0.25f, {false, false, false, 3}, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Terrain t(8);
        t.erosion.thermalModel = c.model;
        t.erosion.thermalStrength = 0.25;
        t.erosion.smoothness = c.model == 2 ? 0.5 : 0.0;
        t.fill([&](int32_t, int32_t) { return 10.0f - c.loose; }, c.loose);
        setFlags(t.erosion, c.flags);
        if (c.model == 0)
            t.modelAPasses(pool);
        else
            t.slidePair(pool);
        const float wear = c.model == 0 ? 0.125f : 0.0f;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                ASSERT_EQ(t.height(x, y), 10.0f) << x << ", " << y;
                ASSERT_EQ(t.loose(x, y), c.looseAfter) << x << ", " << y;
                ASSERT_EQ(t.scratch(x, y), c.looseAfter) << x << ", " << y;
                ASSERT_EQ(t.wear(x, y), wear) << x << ", " << y;
            }
    }
}

TEST(ThermalErosion, ReplenishSetsThinLayersAndLeavesThickOnes) {
    // Cell size 1: layers thinner than 1 are set (not added to) to
    // float(double(0.5f * cellSize) * strength * mask). With strength 0.3 and
    // mask 0.7 the double product rounds to 0x1.ae147ap-4; computed in single
    // precision it would round to 0x1.ae147cp-4.
    WorkerPool pool(2);
    struct Case {
        const char* label;
        double strength;
        bool useMask;
        float expected;
    };
    for (Case c : {Case{"strength 0", 0.0, false, 0.0f}, Case{"strength 0.5", 0.5, false, 0.25f},
                   Case{"strength 0.3, mask 0.7", 0.3, true, 0x1.ae147ap-4f}}) {
        SCOPED_TRACE(c.label);
        Terrain t(8);
        t.erosion.thermalModel = 0;
        t.erosion.thermalStrength = c.strength;
        t.erosion.maskAsThermalStrength = c.useMask;
        t.layer.mask = std::make_unique<Grid>(8, 0.7f);
        t.fill([](int32_t x, int32_t) { return float(x); }, 0.5f);
        t.set(2, 3, 4.0f, 1.0f); // exactly one cell size: left alone
        t.set(5, 5, 4.0f, 1.5f);
        t.layer.wear.fill(1.0f);
        t.run(pool, &Erosion::replenishLooseLayer);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const bool thick = (x == 2 && y == 3) || (x == 5 && y == 5);
                const float loose = thick ? t.height(x, y) - 4.0f : c.expected;
                ASSERT_EQ(t.loose(x, y), loose) << x << ", " << y;
                ASSERT_EQ(t.scratch(x, y), loose) << x << ", " << y;
                ASSERT_EQ(t.wear(x, y), thick ? 1.0f : 1.0f + c.expected) << x << ", " << y;
                ASSERT_EQ(t.height(x, y), thick ? 4.0f + loose : float(x) + 0.5f);
            }
    }
}

TEST(ThermalErosion, ModelAExchangeFollowsHeightDifferencesAndTalusOnset) {
    // A bump of height 1 (0.5 of it loose) on flat ground at 0. Without a
    // talus angle it gives half its loose layer times the weight to every
    // neighbour: 0.5 * 0.123317 to the orthogonal, 0.5 * 0.077847 to the
    // diagonal ones, keeping 0.5 - 0.402328. With talus slope 0.25 the slope
    // at an orthogonal neighbour is 0.25 (> 0.85 * 0.25), giving the factor
    // (0.25 - 0.2125) * 2 / 0.2 = 0.375, while the diagonal neighbours (slope
    // 0.177) and the giving cell (slope 0, so no neighbour takes anything)
    // stay below the onset. A talus slope of 10 stops all exchange.
    WorkerPool pool(2);
    struct Case {
        double tanTalus;
        float centre, orthogonal, diagonal;
    };
    for (Case c : {Case{0.0, 0.097672f, 0.0616585f, 0.0389235f},
                   Case{0.25, 0.5f - 4.0f * 0.0616585f * 0.375f, 0.0f, 0.0f},
                   Case{10.0, 0.5f, 0.0f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "talus slope " << c.tanTalus);
        Terrain t(8);
        t.erosion.thermalModel = 0;
        t.erosion.tanTalusAngle = c.tanTalus;
        t.set(3, 3, 0.5f, 0.5f);
        t.run(pool, &Erosion::thermalExchange);
        EXPECT_NEAR(t.scratch(3, 3), c.centre, 2e-6f);
        EXPECT_NEAR(t.scratch(2, 3), c.orthogonal, 1e-6f);
        EXPECT_NEAR(t.scratch(3, 4), c.orthogonal, 1e-6f);
        EXPECT_NEAR(t.scratch(2, 2), c.diagonal, 1e-6f);
        EXPECT_NEAR(t.scratch(4, 4), c.diagonal, 1e-6f);
        EXPECT_EQ(t.scratch(1, 3), 0.0f);
        // The exchange itself moves nothing yet.
        EXPECT_EQ(t.height(3, 3), 1.0f);
        EXPECT_EQ(t.loose(3, 3), 0.5f);
    }
}

TEST(ThermalErosion, SymmetricPeakSlidesOnlyInLastSubPassOrWhileSettling) {
    // Peak at (3, 3): height 10 with 5 of it loose; orthogonal neighbours at
    // 9.5 (drop 0.5, below the talus height g = 1), diagonal ones at 6 (drop
    // 4), so the slope there is 0. Drops sum to 18; the excess over g * weight
    // is 4 * (4 - 0.707) = 13.172, the orthogonal drops adding nothing. Shares
    // are drop / 18 of the amount: 1/36 orthogonal, 2/9 diagonal. Settling
    // scales k0 by min(1, 5 * 6 / 100) = 0.3.
    WorkerPool pool(2);
    struct Case {
        const char* label;
        bool last, settling;
        double washing; // talus_washing_away; fluvial strength 1
        bool visited;   // droplets ran through two of the neighbours
        float amount;   // taken from the peak
        float orthogonalShare, diagonalShare;
    };
    const float excess = 13.172f;
    const Case cases[] = {
        {"ordinary sub-pass", false, false, 0.0, false, 0.0f, 0.0f, 0.0f},
        {"last sub-pass", true, false, 0.0, false, 0.1f * excess, 0.1f * excess / 36.0f,
         0.1f * excess * 2.0f / 9.0f},
        {"settling", false, true, 0.0, false, 0.048f * 18.0f, 0.048f * 0.5f, 0.048f * 4.0f},
        {"last sub-pass while settling", true, true, 0.0, false, 0.03f * excess,
         0.03f * excess / 36.0f, 0.03f * excess * 2.0f / 9.0f},
        // Washing: 10 * 0.01 * 1 * 1 = 0.1 per visit. The visited diagonal
        // neighbour (1 visit) loses 0.1 of its share, the orthogonal one (1
        // visit) all of it; what is washed off is carried away.
        {"last sub-pass with washing", true, false, 10.0, true, 0.1f * excess, 0.0f,
         0.1f * excess * 2.0f / 9.0f - 0.1f},
        {"washing where no droplet ran", true, false, 10.0, false, 0.1f * excess,
         0.1f * excess / 36.0f, 0.1f * excess * 2.0f / 9.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Terrain t(8);
        t.erosion.thermalStrength = 0.0; // no rock weathers, talus still slides
        t.erosion.lastSubPass = c.last;
        t.erosion.settlingPhase = c.settling;
        t.erosion.talusWashingAway = c.washing;
        t.erosion.fluvialStrength = 1.0;
        t.layer.visits = std::make_unique<CountGrid>(8);
        if (c.visited) {
            t.layer.visits->set(4, 3, 1);
            t.layer.visits->set(4, 4, 1);
        }
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                t.set(3 + dx, 3 + dy, (dx == 0) != (dy == 0) ? 9.5f : 6.0f, 0.0f);
        t.set(3, 3, 5.0f, 5.0f);
        const double before = total(t.layer.scratch);
        t.run(pool, &Erosion::thermalSlide);

        EXPECT_NEAR(t.scratch(3, 3), 5.0f - c.amount, 2e-6f);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0)
                    continue;
                const bool orthogonal = (dx == 0) != (dy == 0);
                float share = orthogonal ? c.amount / 36.0f : c.amount * 2.0f / 9.0f;
                if (dx == 1 && dy == 0)
                    share = c.orthogonalShare;
                if (dx == 1 && dy == 1)
                    share = c.diagonalShare;
                EXPECT_NEAR(t.scratch(3 + dx, 3 + dy), share, 1e-6f) << dx << ", " << dy;
            }
        if (!c.visited) {
            EXPECT_NEAR(total(t.layer.scratch), before, 1e-5);
        }

        t.run(pool, &Erosion::applyLooseLayer);
        EXPECT_NEAR(t.height(3, 3), 10.0f - c.amount, 2e-6f);
        EXPECT_NEAR(t.height(4, 4), 6.0f + c.diagonalShare, 2e-6f);
        EXPECT_NEAR(t.loose(4, 3), c.orthogonalShare, 1e-6f);
    }
}

TEST(ThermalErosion, SlideOnARampAndOnTheLastFinalPass) {
    // Ramp of slope s per cell along x; only (3, 3) carries talus t0, its top
    // flush with the ramp. Its three lower neighbours (column 2) each have the
    // drop s.
    //  - Talus slope 0 (g = 0), ordinary sub-pass on a gentle ramp s = 0.25:
    //    0.16 * 0.75 = 0.12 slides; with talus slope 1 nothing does (slope
    //    0.25 < g = 1).
    //  - Last final pass of level 0 (iteration -1, both flags): g = 0, so
    //    0.1 * the sum of the drops moves, at most the whole layer. On the
    //    steep ramp s = 2: 0.6 of 1, or the whole 0.5. In the passes before
    //    it (g = 1) only the excess 2 * (2 - 0.707) + (2 - 1) = 3.586 counts.
    WorkerPool pool(2);
    struct Case {
        const char* label;
        double tanTalus;
        float rampSlope, t0;
        Flags flags;
        float amount;
    };
    const Case cases[] = {
        {"talus 0, ordinary", 0.0, 0.25f, 1.0f, {false, false, true, 4}, 0.12f},
        {"talus 1, ordinary", 1.0, 0.25f, 1.0f, {false, false, true, 4}, 0.0f},
        {"last final pass", 1.0, 2.0f, 1.0f, {true, true, true, -1}, 0.6f},
        {"last final pass, thin layer", 1.0, 2.0f, 0.5f, {true, true, true, -1}, 0.5f},
        {"final pass before it", 1.0, 2.0f, 1.0f, {true, true, true, 10}, 0.3586f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Terrain t(8);
        t.erosion.tanTalusAngle = c.tanTalus;
        t.erosion.thermalStrength = 1.0; // the final passes weather nothing
        setFlags(t.erosion, c.flags);
        t.fill([&](int32_t x, int32_t) { return c.rampSlope * float(x); });
        t.set(3, 3, 3.0f * c.rampSlope - c.t0, c.t0);
        t.slidePair(pool);
        EXPECT_NEAR(t.loose(3, 3), c.t0 - c.amount, 1e-6f);
        for (int32_t y = 2; y <= 4; ++y)
            EXPECT_NEAR(t.loose(2, y), c.amount / 3.0f, 1e-6f) << "row " << y;
        EXPECT_EQ(t.loose(4, 3), 0.0f);
        EXPECT_NEAR(t.height(2, 3), 2.0f * c.rampSlope + c.amount / 3.0f, 1e-6f);
        EXPECT_NEAR(total(t.layer.looseLayer), c.t0, 1e-6);
        EXPECT_EQ(total(t.layer.wear), 0.0);
    }
}

TEST(ThermalErosion, WeatheringOfSteepAndConvexBedrock) {
    // Bedrock columns of an 8 x 8 grid, the same in every row; the checked
    // cell is (3, 4), which the slide visits second (rows 0, 4, 1, 5, ...),
    // before any neighbouring row has weathered.
    //
    // Ridge 0 | 2 | 1: the lower side (0) is mirrored onto the other, so the
    // right column becomes 4 and the bedrock slope 2 (> talus slope 1); without
    // the reflection it would be 0.5 and nothing would weather. Model B: F = 1,
    // amt = 0.022. Model C with smoothness 0.5: convexity 2 - 0.1464472 *
    // (5 + 0.7071 * 2) = 1.0606584, F = (1.0606584 * 0.25 * 20 + 1) * 1.3 * 2,
    // amt = 0.022 * F = 0.3605483.
    // Concave 0 | 1 | 4 with talus slope 0.5: the right side is reflected to 2,
    // slope 1; convexity -0.7071 < 0, so model C uses F = 0.5 * 1.
    struct Case {
        const char* label;
        float left, centre, right;
        int32_t model;
        double smoothness, tanTalus, effectSize;
        float loose, mask, levelWeight;
        int32_t iteration;
        float amt;
        bool kept; // weathered rock stays as talus
    };
    const Case cases[] = {
        {"B ridge", 0, 2, 1, 1, 0.0, 1.0, 100.0, 0, 1, 1, 0, 0.022f, true},
        {"C convex ridge", 0, 2, 1, 2, 0.5, 1.0, 100.0, 0, 1, 1, 0, 0.3605483f, true},
        {"C concave slope", 0, 1, 4, 2, 0.5, 0.5, 100.0, 0, 1, 1, 0, 0.011f, true},
        {"B below the talus slope", 0, 2, 1, 1, 0.0, 2.5, 100.0, 0, 1, 1, 0, 0.0f, true},
        {"B gentle slope, talus 0", 0, 0.25f, 0.5f, 1, 0.0, 0.0, 100.0, 0, 1, 1, 0, 0.022f, true},
        {"B four cells wider than the effect size", 0, 2, 1, 1, 0.0, 1.0, 2.0, 0, 1, 1, 0, 0.011f,
         true},
        {"B under 2 of talus", 0, 2, 1, 1, 0.0, 1.0, 100.0, 2, 1, 1, 0, 0.0154f, true},
        {"B masked to half", 0, 2, 1, 1, 0.0, 1.0, 100.0, 0, 0.5f, 1, 0, 0.011f, true},
        {"B at the end of the level", 0, 2, 1, 1, 0.0, 1.0, 100.0, 0, 1, 1, 10, 0.022f, false},
        {"B past the level weight", 0, 2, 1, 1, 0.0, 1.0, 100.0, 0, 1, 0.5f, 5, 0.022f, false},
        {"B early under the level weight", 0, 2, 1, 1, 0.0, 1.0, 100.0, 0, 1, 0.5f, 4, 0.022f,
         true},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Terrain t(8);
        t.erosion.thermalModel = c.model;
        t.erosion.smoothness = c.smoothness;
        t.erosion.tanTalusAngle = c.tanTalus;
        t.erosion.thermalEffectSize = c.effectSize;
        t.erosion.thermalStrength = 1.0;
        t.erosion.maskAsThermalStrength = true;
        t.erosion.thermalLevelWeight = c.levelWeight;
        t.erosion.iteration = c.iteration;
        t.layer.mask = std::make_unique<Grid>(8, 1.0f);
        t.layer.mask->set(3, 4, c.mask);
        const float columns[8] = {0, 0, c.left, c.centre, c.right, c.right, c.right, c.right};
        t.fill([&](int32_t x, int32_t) { return columns[x]; });
        t.set(3, 4, c.centre, c.loose);
        t.run(pool, &Erosion::thermalSlide);
        EXPECT_NEAR(t.wear(3, 4), c.amt, 1e-6f);
        EXPECT_NEAR(t.loose(3, 4), c.loose + c.amt, 1e-6f);
        EXPECT_NEAR(t.scratch(3, 4), c.loose + (c.kept ? c.amt : 0.0f), 1e-6f);
        t.run(pool, &Erosion::applyLooseLayer);
        // Kept: the surface stays; carried off: it sinks by the weathered rock.
        EXPECT_NEAR(t.height(3, 4), c.centre + c.loose - (c.kept ? 0.0f : c.amt), 1e-6f);
    }
}

TEST(ThermalErosion, WeatheringAmountIsRoundedFromDouble) {
    // amt = float(0.3 * double(0.022f) * 0.9 * 1 * (1 * 1)) = 0x1.8548a8p-8.
    // Taking 0.022 as a double constant, or doing the products in single
    // precision, rounds to 0x1.8548aap-8 instead.
    Terrain t(8);
    t.erosion.thermalStrength = 0.3;
    t.erosion.maskAsThermalStrength = true;
    t.layer.mask = std::make_unique<Grid>(8, 0.9f);
    const float columns[8] = {0, 0, 0, 2, 1, 1, 1, 1};
    t.fill([&](int32_t x, int32_t) { return columns[x]; });
    WorkerPool pool(1);
    t.run(pool, &Erosion::thermalSlide);
    EXPECT_EQ(t.wear(3, 4), 0x1.8548a8p-8f);
    EXPECT_NE(float(0.3 * 0.022 * double(0.9f)), 0x1.8548a8p-8f);
    EXPECT_NE(float(0.3) * 0.022f * 0.9f, 0x1.8548a8p-8f);
}

TEST(ThermalErosion, ApplyLooseLayerMovesTheSurfaceAndDropsInvalidThickness) {
    // Bedrock 8 under a loose layer of 2. A negative thickness digs into the
    // bedrock; a thickness that is not a number counts as none.
    struct Case {
        float scratch, height, loose;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WorkerPool pool(2);
    for (Case c :
         {Case{3, 11, 3}, Case{0, 8, 0}, Case{-0.5f, 7.5f, 0}, Case{nan, 8, 0}, Case{-nan, 8, 0}}) {
        SCOPED_TRACE(testing::Message() << "scratch " << c.scratch);
        Terrain t(4);
        t.fill([](int32_t, int32_t) { return 8.0f; }, 2.0f);
        t.layer.scratch.set(1, 2, c.scratch);
        t.run(pool, &Erosion::applyLooseLayer);
        EXPECT_EQ(t.height(1, 2), c.height);
        EXPECT_EQ(t.loose(1, 2), c.loose);
        EXPECT_EQ(t.scratch(1, 2), c.loose);
        EXPECT_EQ(t.height(2, 1), 10.0f);
        EXPECT_EQ(t.loose(2, 1), 2.0f);
    }
}

TEST(ThermalErosion, SlideVisitsEveryRowOnceForAnyResolution) {
    // A steep ramp (4 per cell, bedrock slope at least 2 even at the edges)
    // without talus: model B weathers every cell by exactly 0.022 on its one
    // visit. A row left out keeps wear 0; a row visited twice weathers again
    // (0.022 + 0.022 * (1 - 0.022 * 0.15)). Rows beyond the grid would be
    // caught by the address sanitizer.
    for (int32_t n : {1, 2, 3, 5, 6, 7, 8, 9, 10, 13, 16, 22}) {
        for (int32_t workers : {1, 3, 15}) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", " << workers << " workers");
            Terrain t(n);
            t.erosion.thermalStrength = 1.0;
            t.fill([](int32_t x, int32_t) { return 4.0f * float(x); });
            WorkerPool pool(workers);
            t.run(pool, &Erosion::thermalSlide);
            const float expected = n == 1 ? 0.0f : 0.022f; // a single cell has no slope
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x) {
                    ASSERT_EQ(t.wear(x, y), expected) << x << ", " << y;
                    ASSERT_EQ(t.scratch(x, y), expected) << x << ", " << y;
                }
        }
    }
}

TEST(ThermalErosion, SlideConservesTalusWithoutWashing) {
    // Rough terrain with a patchy loose layer. Whatever slides stays loose;
    // weathering adds exactly the wear to it while the rock stays as talus,
    // and nothing once it is carried off (then the surface sinks by the wear).
    struct Case {
        const char* label;
        Flags flags;
        int32_t model;
        double strength;
    };
    const Case cases[] = {
        {"B, slide only", {false, false, true, 3}, 1, 0.0},
        {"B, last final pass", {true, true, true, -1}, 1, 0.0},
        {"C, weathering kept", {true, false, false, 3}, 2, 0.8},
        {"C, weathering carried off", {false, true, false, 10}, 2, 0.8},
    };
    WorkerPool pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Terrain t(16);
        t.erosion.tanTalusAngle = 0.3;
        t.erosion.thermalModel = c.model;
        t.erosion.smoothness = c.model == 2 ? 0.5 : 0.0;
        t.erosion.thermalStrength = c.strength;
        setFlags(t.erosion, c.flags);
        t.fillRough(11);
        const std::vector<float> looseBefore(t.layer.scratch.data(),
                                             t.layer.scratch.data() + t.layer.scratch.size());
        const double totalBefore = total(t.layer.scratch);
        const double heightBefore = total(t.layer.height);
        t.run(pool, &Erosion::thermalSlide);
        const double worn = total(t.layer.wear);
        const bool kept = c.flags.iteration < 10;
        if (c.strength > 0) {
            EXPECT_GT(worn, 0.1);
        }
        EXPECT_NEAR(total(t.layer.scratch), totalBefore + (kept ? worn : 0.0), 1e-4);
        int moved = 0;
        for (size_t i = 0; i < looseBefore.size(); ++i)
            moved += std::abs(t.layer.scratch.data()[i] - looseBefore[i]) > 1e-3f;
        EXPECT_GT(moved, 20);
        t.run(pool, &Erosion::applyLooseLayer);
        EXPECT_NEAR(total(t.layer.height), heightBefore - (kept ? 0.0 : worn), 1e-3);
    }
}

TEST(ThermalErosion, SlideGivesTheSameBytesOnAnyNumberOfWorkers) {
    // Rows that may share cells (neighbouring rows, N div 4 tasks apart) run
    // in task order, whatever the number of workers and however far one of
    // them falls behind; so ten sub-passes with weathering and the final
    // passes give the single-worker bytes, also with 15 workers on 16 and on
    // 10 rows. Without weathering washed away, the slide keeps all the talus.
    auto erode = [](int32_t n, WorkerPool& pool) {
        auto t = std::make_unique<Terrain>(n);
        t->erosion.thermalModel = 2;
        t->erosion.smoothness = 0.5;
        t->erosion.thermalStrength = 0.5;
        t->erosion.tanTalusAngle = 0.4;
        t->fillRough(uint32_t(n));
        for (int s = 0; s < 10; ++s) {
            setFlags(t->erosion, {s == 9, s >= 7, false, 2});
            t->slidePair(pool);
        }
        const double before = total(t->layer.looseLayer);
        for (int s = 0; s < 8; ++s) {
            setFlags(t->erosion, {s >= 4, true, true, s == 7 ? -1 : 10});
            t->slidePair(pool);
        }
        EXPECT_NEAR(total(t->layer.looseLayer), before, 1e-4);
        return t;
    };
    auto sameBytes = [](const Grid& a, const Grid& b) {
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    for (int32_t n : {16, 10}) {
        WorkerPool single(1);
        const auto reference = erode(n, single);
        for (int32_t workers : {2, 4, 15}) {
            SCOPED_TRACE(testing::Message() << "N " << n << ", " << workers << " workers");
            WorkerPool pool(workers);
            for (int round = 0; round < 5; ++round) {
                const auto t = erode(n, pool);
                ASSERT_TRUE(sameBytes(t->layer.height, reference->layer.height));
                ASSERT_TRUE(sameBytes(t->layer.looseLayer, reference->layer.looseLayer));
                ASSERT_TRUE(sameBytes(t->layer.wear, reference->layer.wear));
            }
        }
    }
}
