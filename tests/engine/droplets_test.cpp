#include "engine/erosion.h"

#include "engine/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

using namespace vantrel;

namespace {

// The generator state whose next step is s, so that a test can choose the
// draw of the next droplet.
uint32_t stateBefore(uint32_t s) {
    uint32_t inverse = 1402024253u; // Newton's iteration for the inverse mod 2^32
    for (int k = 0; k < 5; ++k)
        inverse *= 2u - 1402024253u * inverse;
    return (s - 586950981u) * inverse;
}

struct Point {
    float x, y;
};

Point fluvialStart(uint32_t s1, int32_t n) {
    return {float(n - 2) * rngUniform(s1) + 1.0f, float(n - 2) * rngUniform(rngStep(s1)) + 1.0f};
}

// Where a river-mode droplet of draw s1 starts: the headwater of its square.
Point riverStart(uint32_t s1, int32_t n, float spacing) {
    float u[2] = {rngUniform(s1), rngUniform(rngStep(s1))};
    int32_t ix = int32_t(u[0] * spacing), iy = int32_t(u[1] * spacing);
    uint32_t hash = ((uint32_t(ix) ^ 2166136261u) * 16777619u) ^ uint32_t(iy);
    uint32_t g1 = 586950981u - hash * 896498937u;
    uint32_t g2 = rngStep(g1);
    u[0] = std::clamp((3.0f * rngUniform(g1) - 1.0f) / spacing + float(ix) / spacing, 0.0f, 1.0f);
    u[1] = std::clamp((3.0f * rngUniform(g2) - 1.0f) / spacing + float(iy) / spacing, 0.0f, 1.0f);
    return {float(n - 2) * u[0] + 1.0f, float(n - 2) * u[1] + 1.0f};
}

bool streakIsClearing(uint32_t s1) {
    return rngStep(rngStep(s1)) % 17u == 0;
}

// The first draw of a fixed sequence that satisfies wanted.
uint32_t findDraw(const std::function<bool(uint32_t)>& wanted) {
    for (uint32_t k = 1;; ++k)
        if (wanted(k * 2654435761u))
            return k * 2654435761u;
}

// A level with the droplet settings of a default node, cell size 1.
struct Droplets {
    int32_t n;
    Erosion e{nullptr};
    std::unique_ptr<LandscapeLayer> layer;

    explicit Droplets(int32_t n, int32_t level = 0)
        : n(n), layer(std::make_unique<LandscapeLayer>(level, n)) {
        layer->cellSize = 1.0f;
        e.layer = layer.get();
        e.resolution = n;
        e.fluvialStrength = 0.5;
        e.rockSoftness = 0.5;
        e.downcutting = 0.5;
        e.baseLevelTerm = 0.003;
        e.iterationsPerLevel = 38;
        e.iteration = 0;
        e.maskingMode = 4;
        e.headwaterSpacing = 10;
        e.riversWidth = 0.25;
        e.dropletWorkers = 1;
        e.rngState = rngStep(uint32_t(e.seed));
    }

    void withVisits() { layer->visits = std::make_unique<CountGrid>(n); }
    void fill(const std::function<float(int32_t, int32_t)>& h) {
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                layer->height.set(x, y, h(x, y));
    }
    // Valleys, ridges and a few pits over a general slope.
    void rough() {
        fill([](int32_t x, int32_t y) {
            return float(0.9 * x + 0.4 * y + 3.0 * std::sin(x * 0.7) * std::cos(y * 0.5) +
                         ((x * 7 + y * 3) % 4) * 0.2);
        });
    }
    // Rough ground under washed droplets: visits (biasing outside river
    // mode), random sedimentation and some retardation.
    void washedRough(bool rivers) {
        e.riversMode = rivers;
        e.flowVolume = rivers ? 0 : 0.4;
        e.randomSedimentation = 0.2;
        e.retardation = 0.3;
        withVisits();
        rough();
    }
    void nextDraw(uint32_t s1) { e.rngState = stateBefore(s1); }
    void pass(WorkerPool& pool, int32_t count) {
        e.dropletCount = count;
        e.runDropletPass(pool);
    }
};

// Every grid a droplet touches, for comparison.
struct Snapshot {
    std::vector<float> height, deposition, wear, loose;
    std::vector<uint16_t> flow, visits;
    std::vector<uint8_t> streamline;

    explicit Snapshot(const LandscapeLayer& l) {
        auto copy = [](const auto& g, auto& v) { v.assign(g.data(), g.data() + g.size()); };
        copy(l.height, height);
        copy(l.deposition, deposition);
        copy(l.wear, wear);
        copy(l.looseLayer, loose);
        copy(l.flow, flow);
        if (l.visits)
            copy(*l.visits, visits);
        if (l.streamline)
            copy(*l.streamline, streamline);
    }
    bool operator==(const Snapshot&) const = default;
};

template <class T> double total(const std::vector<T>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0);
}

} // namespace

TEST(Droplets, FlatGroundEndsAtOnceWithOnlyTheStartIncrements) {
    struct Case {
        const char* name;
        bool rivers;
        int32_t level;
        uint16_t startFlow;
    };
    for (Case c : {Case{"fluvial", false, 0, 1}, Case{"river", true, 0, 0},
                   Case{"coarse level", false, 1, 1}}) {
        SCOPED_TRACE(c.name);
        Droplets d(8, c.level);
        d.e.riversMode = c.rivers;
        d.e.flowVolume = 0.5;
        d.withVisits();
        d.layer->height.fill(5.0f);
        Snapshot before(*d.layer);
        uint32_t s1 = findDraw([](uint32_t s) { return !streakIsClearing(s); });
        d.nextDraw(s1);
        d.e.runDroplet(0);

        Point p = c.rivers ? riverStart(s1, 8, 10.0f) : fluvialStart(s1, 8);
        size_t start = size_t(int32_t(p.x) + int32_t(p.y) * 8);
        Snapshot after(*d.layer);
        EXPECT_EQ(after.flow[start], c.startFlow);
        after.flow[start] = 0;
        if (c.level == 0) {
            EXPECT_EQ(after.streamline[start], 8);
            after.streamline[start] = 0;
        }
        EXPECT_TRUE(after == before); // nothing else changed
        EXPECT_EQ(d.e.rngState, s1);
        EXPECT_EQ(d.e.dropletSteps.load(), 0);
    }
}

TEST(Droplets, PitWithoutLoadDepositsNothingButFillsWaterInRiverMode) {
    // A valley along y: columns 4 | 5 | 6 hold 4 | 0 | 9. A droplet starting
    // in column 5, left of its centre, heads for the bottom and would land
    // higher on the far side: a pit on its very first step, with no load yet.
    const float columns[8] = {9, 9, 9, 9, 4, 0, 9, 9};
    for (bool rivers : {false, true}) {
        SCOPED_TRACE(rivers ? "river" : "fluvial");
        Droplets d(8);
        d.e.riversMode = rivers;
        d.e.headwaterSpacing = 1000; // headwaters close to the draws
        d.fill([&](int32_t x, int32_t) { return columns[x]; });
        auto start = [&](uint32_t s) {
            return rivers ? riverStart(s, 8, 1000.0f) : fluvialStart(s, 8);
        };
        uint32_t s1 = findDraw([&](uint32_t s) {
            Point p = start(s);
            return p.x >= 5.0f && p.x < 5.4f && p.y > 3.0f && p.y < 5.0f;
        });
        Point p = start(s1);
        Snapshot before(*d.layer);
        d.nextDraw(s1);
        d.e.runDroplet(0);
        Snapshot after(*d.layer);

        const size_t cell = size_t(5 + int32_t(p.y) * 8);
        const float tx = p.x - 5.0f + 0.5f; // offset between columns 4 and 5
        const float h = 4.0f * (1.0f - tx), hNew = 9.0f * tx;
        ASSERT_GT(hNew, h);
        if (!rivers) {
            // Ends at once, min(0, depth) = 0 deposited; only the start count.
            EXPECT_EQ(after.flow[cell], 1);
            after.flow[cell] = 0;
            after.streamline[cell] = 0;
            EXPECT_TRUE(after == before);
            EXPECT_EQ(d.e.dropletSteps.load(), 0);
        } else {
            // The pit fills with water a little above its rim, and the
            // droplet flows on (and may fill it again on its way back).
            EXPECT_GE(after.loose[cell], hNew - h + 0.001f - 1e-5f);
            EXPECT_GT(after.height[cell], 0.0f);
            EXPECT_GT(d.e.dropletSteps.load(), 0);
            EXPECT_GT(total(after.loose), 0.0);
        }
    }
}

TEST(Droplets, ZeroRockSoftnessNeverErodesOrCutsDown) {
    struct Case {
        double softness;
        bool changes;
    };
    for (Case c : {Case{0.0, false}, Case{0.5, true}}) {
        SCOPED_TRACE(testing::Message() << "softness " << c.softness);
        WorkerPool pool(1);
        Droplets d(16);
        d.e.rockSoftness = c.softness;
        d.e.downcutting = 2.0;
        d.rough();
        Snapshot before(*d.layer);
        d.pass(pool, 64);
        Snapshot after(*d.layer);
        EXPECT_GT(total(after.flow), 64.0); // the droplets did run
        EXPECT_EQ(after.height != before.height, c.changes);
        EXPECT_EQ(total(after.wear) > 0, c.changes);
        if (!c.changes) {
            EXPECT_EQ(total(after.deposition), 0.0);
        }
    }
}

TEST(Droplets, PrecipitationMaskDecidesWhichDropletsStart) {
    // Reference: the same droplets without a mask.
    WorkerPool pool(1);
    Droplets reference(16);
    reference.rough();
    reference.pass(pool, 32);
    const Snapshot unmasked(*reference.layer);

    struct Case {
        const char* name;
        bool withMask;
        float maskValue;
        bool runs;
    };
    for (Case c : {Case{"mask 0", true, 0.0f, false}, Case{"mask 1", true, 1.0f, true},
                   Case{"mask 3", true, 3.0f, true}, Case{"no mask grid", false, 0.0f, true}}) {
        SCOPED_TRACE(c.name);
        Droplets d(16);
        d.rough();
        d.e.maskingMode = 3;
        if (c.withMask)
            d.layer->mask = std::make_unique<Grid>(16, c.maskValue);
        Snapshot before(*d.layer);
        d.pass(pool, 32);
        EXPECT_TRUE(Snapshot(*d.layer) == (c.runs ? unmasked : before));
        EXPECT_EQ(d.e.rngState, reference.e.rngState); // every droplet took its step
    }

    // A mask of 0 still lets through the droplet whose number is exactly 0.
    Droplets d(16);
    d.rough();
    d.e.maskingMode = 3;
    d.layer->mask = std::make_unique<Grid>(16, 0.0f);
    uint32_t s1 = stateBefore(stateBefore(stateBefore(0))); // s4 = 0
    d.nextDraw(s1);
    d.e.runDroplet(0);
    Point p = fluvialStart(s1, 16);
    EXPECT_GE(d.layer->flow.get(int32_t(p.x), int32_t(p.y)), 1);
}

TEST(Droplets, StreakValuesOfTheStreamline) {
    struct Case {
        bool clearing;
        uint8_t before, after;
    };
    for (Case c : {Case{false, 0, 8}, Case{false, 100, 108}, Case{false, 250, 255},
                   Case{true, 200, 72}, Case{true, 100, 0}}) {
        SCOPED_TRACE(testing::Message() << (c.clearing ? "-128 " : "+8 ") << int(c.before));
        Droplets d(8);
        d.layer->height.fill(1.0f); // flat: only the start cell is marked
        d.layer->streamline->fill(c.before);
        uint32_t s1 = findDraw([&](uint32_t s) { return streakIsClearing(s) == c.clearing; });
        d.nextDraw(s1);
        d.e.runDroplet(0);
        Point p = fluvialStart(s1, 8);
        EXPECT_EQ(d.layer->streamline->get(int32_t(p.x), int32_t(p.y)), c.after);
        EXPECT_EQ(d.layer->streamline->get(int32_t(p.x) ^ 1, int32_t(p.y)), c.before);
    }
}

TEST(Droplets, StraightPathCountsTheStartCellTwiceAndLagsTheVisits) {
    // A plane falling towards x = 0, laminar flow, no erosion: the droplet
    // runs straight along its row to the border, one cell per step.
    Droplets d(16);
    d.e.laminarFlow = true;
    d.e.rockSoftness = 0;
    d.e.randomSedimentation = 0.5; // counts visits without biasing the path
    d.withVisits();
    d.fill([](int32_t x, int32_t) { return float(x); });
    uint32_t s1 = findDraw([](uint32_t s) {
        Point p = fluvialStart(s, 16);
        float f = p.x - std::floor(p.x);
        return !streakIsClearing(s) && p.x > 9.0f && f > 0.6f && f < 0.9f;
    });
    d.nextDraw(s1);
    d.e.runDroplet(0);
    Point p = fluvialStart(s1, 16);
    const int32_t x0 = int32_t(p.x), y = int32_t(p.y);
    // Positions x0 + f, x0 - 1 + f, ..., f (f > 0.6): the step from the last
    // one would leave the area, so the cells x0 .. 1 are left once each.
    for (int32_t x = 0; x < 16; ++x) {
        SCOPED_TRACE(testing::Message() << "column " << x);
        int left = x == x0 ? 2 : (x >= 1 && x < x0 ? 1 : 0);
        EXPECT_EQ(d.layer->flow.get(x, y), left);
        EXPECT_EQ(d.layer->streamline->get(x, y), 8 * left);
        // Visits lag a step: the start twice, the last two positions never.
        int visits = x == x0 ? 2 : (x >= 2 && x < x0 ? 1 : 0);
        EXPECT_EQ(d.layer->visits->get(x, y), visits);
    }
    EXPECT_EQ(d.e.dropletSteps.load(), x0);
    EXPECT_EQ(d.layer->height.get(x0, y), float(x0));
}

// One droplet step on a plane tilted along x, worked out with the exact
// sequence of single and double operations, and with the usual ways of
// getting it wrong, each of which changes the result for this droplet.
enum class Rounding {
    exact,
    fusedBilinear,
    singleDowncut,
    singleDowncutSum,
    singleRetardation,
    singleRelease,
    doubleErosion
};

struct PlaneStep {
    float x0, y0;
    float slope = 1.10189998f, base = 3.1f, cellSize = 47.3f;
    double strength = 0.37, softness = 0.61, downcutting = 5.9, retardation = 0.29,
           baseLevelTerm = 9876.5;

    float column(int32_t i) const { return slope * float(i) + base; }

    void sample(float x, float y, Rounding r, float& value, float& gx) const {
        float fx = x - 0.5f, fy = y - 0.5f;
        int32_t i = int32_t(fx);
        float tx = fx - float(i), ty = fy - float(int32_t(fy));
        float c00 = column(i), c10 = column(i + 1), c01 = c00, c11 = c10;
        if (r == Rounding::fusedBilinear)
            value = std::fma(std::fma(tx, c11, (1.0f - tx) * c01), ty,
                             std::fma(tx, c10, (1.0f - tx) * c00) * (1.0f - ty));
        else
            value =
                (tx * c11 + (1.0f - tx) * c01) * ty + (tx * c10 + (1.0f - tx) * c00) * (1.0f - ty);
        gx = (c11 - c01) * ty + (c10 - c00) * (1.0f - ty);
    }

    // The amount X applied at the start cell by the first step.
    float erosion(Rounding r) const {
        float h, gx, hNew, unused;
        sample(x0, y0, r, h, gx);
        float nx = x0 + -gx / std::sqrt(gx * gx);
        sample(nx, y0, r, hNew, unused);
        float drop = h - hNew;
        float strengthF = float(strength), softF = float(softness);
        float capacity = std::min(drop * strengthF, drop * 0.25f); // first step
        float X = 0.0f - capacity;
        if (r == Rounding::doubleErosion)
            X = float(std::max(double(X) * softness, double(hNew) - double(h)));
        else
            X = std::max(X * softF, hNew - h);
        double room = double((X + h) - hNew);
        float c;
        if (r == Rounding::singleDowncut)
            c = std::min((drop * 0.02f + cellSize * 0.005f) * float(downcutting) * strengthF *
                             softF,
                         float(room));
        else if (r == Rounding::singleDowncutSum)
            c = float(std::min(double(drop * 0.02f + cellSize * 0.005f) * downcutting * strength *
                                   double(softF),
                               room));
        else
            c = float(std::min((double(drop) * 0.02 + double(cellSize) * 0.005) * downcutting *
                                   strength * double(softF),
                               room));
        // No deposits yet, so downcutting is not held back.
        if (r == Rounding::singleRetardation)
            c = (float(retardation) * 0.5f + 1.0f) * c;
        else
            c = float((retardation * 0.5 + 1.0) * double(c));
        float incised = c;
        X = X - c;
        float q = incised * 0.1f * 0.2f;
        const double passed = 2; // the start cell's flow after the step
        float rel = r == Rounding::singleRelease
                        ? float(baseLevelTerm) * 0.001f * float(passed) * q
                        : float(baseLevelTerm * 0.001 * passed * double(q));
        float alt = ((h + hNew) * 0.5f - ((X + h) + c)) * 0.2f;
        rel = std::max(rel, alt);
        float release = std::max(std::min(incised - rel, rel), 0.0f);
        return X + release;
    }
};

TEST(Droplets, FirstStepErosionFollowsTheExactRounding) {
    const uint32_t s1 = 887559150u; // starts at (2.240, 3.547): one step, then the border
    Point p = fluvialStart(s1, 8);
    PlaneStep plane{p.x, p.y};
    const float expected = plane.erosion(Rounding::exact);
    for (Rounding r :
         {Rounding::fusedBilinear, Rounding::singleDowncut, Rounding::singleDowncutSum,
          Rounding::singleRetardation, Rounding::singleRelease, Rounding::doubleErosion})
        ASSERT_NE(plane.erosion(r), expected) << "fixture must tell rounding " << int(r);

    Droplets d(8);
    d.layer->cellSize = plane.cellSize;
    d.e.fluvialStrength = plane.strength;
    d.e.rockSoftness = plane.softness;
    d.e.downcutting = plane.downcutting;
    d.e.retardation = plane.retardation;
    d.e.baseLevelTerm = plane.baseLevelTerm;
    d.fill([&](int32_t x, int32_t) { return plane.column(x); });
    d.nextDraw(s1);
    d.e.runDroplet(0);

    const int32_t x = int32_t(p.x), y = int32_t(p.y);
    EXPECT_EQ(d.e.dropletSteps.load(), 1);
    EXPECT_EQ(d.layer->height.get(x, y), plane.column(x) + expected);
    EXPECT_EQ(d.layer->wear.get(x, y), -expected);
    EXPECT_EQ(d.layer->deposition.get(x, y), 0.0f);
    EXPECT_EQ(d.layer->flow.get(x, y), 2);
}

TEST(Droplets, RiverDropletsGatherAtTheHeadwaters) {
    // Flat ground: every droplet ends where it starts, marking its start
    // cell. With a spacing of 2 there are four headwaters.
    WorkerPool pool(1);
    Droplets d(16);
    d.e.riversMode = true;
    d.e.headwaterSpacing = 2;
    d.layer->height.fill(0.0f);
    d.pass(pool, 64);
    int32_t marked = 0;
    for (uint8_t v : Snapshot(*d.layer).streamline)
        marked += v != 0;
    EXPECT_GE(marked, 1);
    EXPECT_LE(marked, 4);
    EXPECT_EQ(total(Snapshot(*d.layer).flow), 0.0); // no start counts in river mode

    // An area of no size has no headwater lattice: the droplets start at the
    // first cell instead of at a position that is not a number.
    Droplets empty(16);
    empty.e.riversMode = true;
    empty.e.headwaterSpacing = 0;
    empty.layer->height.fill(0.0f);
    empty.nextDraw(findDraw([](uint32_t s) { return !streakIsClearing(s); }));
    empty.e.runDroplet(0);
    EXPECT_EQ(empty.layer->streamline->get(1, 1), 8);
}

TEST(Droplets, SingleWorkerPassIsBitIdenticalWhateverThePool) {
    for (bool rivers : {false, true}) {
        SCOPED_TRACE(rivers ? "river" : "fluvial");
        auto run = [&](int32_t threads, int32_t workers) {
            WorkerPool pool(threads);
            Droplets d(32);
            d.washedRough(rivers);
            d.e.dropletWorkers = workers;
            d.pass(pool, 200);
            return Snapshot(*d.layer);
        };
        const Snapshot one = run(1, 1);
        EXPECT_TRUE(run(4, 1) == one);
        // The concurrent path run in the same order gives the same bits.
        EXPECT_TRUE(run(1, 4) == one);
        EXPECT_GT(total(one.wear), 0.0);
    }
}

TEST(Droplets, PassesOnLevelsOfAnotherSizeStartFromThatLevel) {
    // One Erosion passing from a coarser level to a finer one and back,
    // keeping what it holds between passes: every pass works on the level
    // it is given, as on a fresh Erosion.
    WorkerPool pool(2);
    auto fresh = [&](int32_t n) {
        Droplets d(n);
        d.washedRough(false);
        d.pass(pool, 150);
        return Snapshot(*d.layer);
    };
    Droplets reused(24);
    reused.washedRough(false);
    reused.pass(pool, 150);
    EXPECT_TRUE(Snapshot(*reused.layer) == fresh(24));
    for (int32_t n : {48, 24}) {
        SCOPED_TRACE(testing::Message() << n << " cells");
        auto level = std::make_unique<LandscapeLayer>(0, n);
        level->cellSize = 1.0f;
        std::swap(reused.layer, level);
        reused.n = n;
        reused.e.layer = reused.layer.get();
        reused.e.resolution = n;
        reused.e.rngState = rngStep(uint32_t(reused.e.seed));
        reused.washedRough(false);
        reused.pass(pool, 150);
        EXPECT_TRUE(Snapshot(*reused.layer) == fresh(n));
    }
}

TEST(Droplets, ConcurrentPassLosesNoCountUpdates) {
    // Every started droplet counts its start cell once and every completed
    // step once more; visits count every completed step. The repeatable pass
    // runs these 2000 droplets in tiles, many of them over several rounds.
    struct Case {
        int32_t workers;
        bool repeatable;
    };
    for (Case c : {Case{1, false}, Case{4, false}, Case{4, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.workers << " workers" << (c.repeatable ? ", repeatable" : ""));
        const int32_t workers = c.workers;
        WorkerPool pool(4);
        Droplets d(32);
        d.e.dropletTiles = c.repeatable;
        d.e.randomSedimentation = 0.1;
        d.withVisits();
        d.rough();
        d.e.dropletWorkers = workers;
        const int32_t count = 2000;
        d.pass(pool, count);
        Snapshot after(*d.layer);
        const double steps = double(d.e.dropletSteps.load());
        EXPECT_GT(steps, count);
        EXPECT_EQ(total(after.flow), count + steps);
        EXPECT_EQ(total(after.visits), steps);
        uint32_t s = rngStep(0);
        for (int32_t i = 0; i < count; ++i)
            s = rngStep(s);
        EXPECT_EQ(d.e.rngState, s);
    }
}

TEST(RandomSedimentation, SameOnAnyWorkerCountAndClearsTheVisits) {
    auto run = [](int32_t threads) {
        WorkerPool pool(threads);
        Droplets d(16);
        d.layer->cellSize = 10.0f;
        d.e.seed = 5;
        d.e.randomSedimentation = 0.3;
        d.withVisits();
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                d.layer->visits->set(x, y, uint16_t((x * 5 + y * 3) % 13));
        d.layer->height.fill(100.0f);
        pool.run([&](int32_t r) { d.e.randomSedimentationPass(r); }, 16);
        return Snapshot(*d.layer);
    };
    const Snapshot one = run(1);
    EXPECT_TRUE(run(4) == one);
    EXPECT_EQ(total(one.visits), 0.0);

    // Row 1, column 1 had 8 visits; its generator is the row's seed
    // advanced twice.
    uint32_t s = rngStep(rngStep(rngStep(uint32_t(5 + 16 + 1))));
    float amplitude = float(double(10.0f * 0.1f * 8.0f) * 0.3 * 0.5 * 0.5);
    EXPECT_EQ(one.height[1 + 1 * 16], 100.0f + float(double(amplitude) * (s * 0x1p-32 - 0.5)));
    EXPECT_NE(one.height[1 + 1 * 16], 100.0f);
    // Column 0 of row 0 had no visits, column 2 of row 0 had 10: unchanged.
    EXPECT_EQ(one.height[0], 100.0f);
    EXPECT_EQ(one.height[2], 100.0f);
}

namespace {

// FNV-1a over the bytes of every grid a droplet touches: a stand-in for
// "every bit of the result".
uint64_t fingerprint(const Snapshot& s) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const auto& v) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
        for (size_t i = 0; i < v.size() * sizeof(v[0]); ++i)
            h = (h ^ bytes[i]) * 1099511628211ull;
    };
    mix(s.height);
    mix(s.deposition);
    mix(s.wear);
    mix(s.loose);
    mix(s.flow);
    mix(s.visits);
    mix(s.streamline);
    return h;
}

// The kinds of droplet pass whose results are pinned bit for bit.
struct PassKind {
    const char* name;
    bool rivers, laminar;
    int32_t maskingMode;
    uint64_t expected; // fingerprint after the passes of Droplets::pinnedPasses
};

const PassKind pinnedKinds[] = {
    {"fluvial", false, false, 4, 0x9b1f78cbc26d3a2aull},
    {"river", true, false, 4, 0x10e3cca4b7bf7457ull},
    {"laminar", false, true, 4, 0x9dd0050828f82013ull},
    {"mask as strength", false, false, 1, 0xc858f450feb2973aull},
    {"mask as softness", false, false, 2, 0x3200295523024f56ull},
    {"mask as precipitation", false, false, 3, 0x1b8abaae6d19e12dull},
};

// Droplets of a kind on a rough 96-cell level with visits and a patchy
// mask: three passes in downcutting iterations with the visits bias, one
// late pass without either.
Snapshot pinnedPasses(const PassKind& kind, WorkerPool& pool, bool deterministic = false) {
    const int32_t n = 96;
    Droplets d(n);
    d.e.dropletTiles = deterministic;
    d.e.dropletWorkers = pool.workerCount();
    d.layer->cellSize = 7.0f;
    d.e.riversMode = kind.rivers;
    d.e.laminarFlow = kind.laminar;
    d.e.maskingMode = kind.maskingMode;
    d.e.flowVolume = kind.rivers ? 0 : 0.4;
    d.e.randomSedimentation = 0.2;
    d.e.retardation = 0.3;
    d.e.downcutting = kind.rivers ? 1.41 : 0.5;
    d.e.headwaterSpacing = 12;
    d.withVisits();
    d.layer->mask = std::make_unique<Grid>(n, 1.0f);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            d.layer->mask->set(x, y, float((x / 5 + y / 7) % 4) * 0.3f);
    d.fill([](int32_t x, int32_t y) {
        return float(6.0 * x + 2.5 * y + 30.0 * std::sin(x * 0.23) * std::cos(y * 0.19) +
                     ((x * 7 + y * 3) % 5) * 0.7);
    });
    for (int32_t iteration : {0, 1, 2, 36}) {
        d.e.iteration = iteration;
        d.pass(pool, 900);
    }
    return Snapshot(*d.layer);
}

} // namespace

TEST(Droplets, PassesOnOneWorkerKeepEveryBit) {
    WorkerPool pool(1);
    for (const PassKind& kind : pinnedKinds) {
        SCOPED_TRACE(kind.name);
        const Snapshot after = pinnedPasses(kind, pool);
        EXPECT_GT(total(after.wear), 0.0);
        EXPECT_EQ(fingerprint(after), kind.expected) << std::hex << fingerprint(after);
    }
}

TEST(Droplets, RepeatablePassesGiveTheSameBytesOnAnyNumberOfWorkers) {
    for (const PassKind& kind : pinnedKinds) {
        SCOPED_TRACE(kind.name);
        WorkerPool one(1);
        const Snapshot reference = pinnedPasses(kind, one, true);
        EXPECT_GT(total(reference.wear), 0.0);
        for (int32_t workers : {2, 3, 7}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            WorkerPool pool(workers);
            EXPECT_EQ(fingerprint(pinnedPasses(kind, pool, true)), fingerprint(reference));
        }
    }
}

TEST(Droplets, RepeatableDropletsThatWaitAtABorderMoveWithTheGround) {
    // Valleys that gather many droplets across the borders of the tiles:
    // the droplets queued at one point of a border meet ground that the
    // tile's own droplets, and those before them in the queue, have raised
    // or lowered meanwhile. They take it as it is now, as a droplet that
    // had not stopped would have found it; so they get as far as droplets
    // running one after another do, and pile up no mounds where they wait.
    auto valleys = [](int32_t x, int32_t y) {
        const double u = x / 128.0, v = y / 128.0;
        return float(300.0 * (u + 0.6 * v) + 80.0 * std::fabs(std::sin(u * 9.0 + v * 4.0)) +
                     30.0 * std::fabs(std::sin(u * 23.0 - v * 17.0)) + ((x * 7 + y * 3) % 5) * 0.3);
    };
    auto run = [&](bool repeatable) {
        WorkerPool pool(4);
        Droplets d(128);
        d.layer->cellSize = 10.0f;
        d.e.dropletTiles = repeatable;
        d.e.dropletWorkers = repeatable ? 4 : 1;
        d.fill(valleys);
        for (int32_t iteration : {0, 1, 2}) {
            d.e.iteration = iteration;
            d.pass(pool, 2000);
        }
        double deepest = 0;
        for (size_t i = 0; i < d.layer->deposition.size(); ++i)
            deepest = std::max(deepest, double(d.layer->deposition.data()[i]));
        return std::pair{double(d.e.dropletSteps.load()), deepest};
    };
    const auto [freeSteps, freeDeepest] = run(false);
    const auto [tiledSteps, tiledDeepest] = run(true);
    EXPECT_NEAR(tiledSteps / freeSteps, 1.0, 0.1);
    EXPECT_LT(tiledDeepest, 1.5 * freeDeepest);
}

TEST(Droplets, RepeatableDropletAloneMatchesTheFreeRunningOne) {
    // A droplet alone in its pass stops where it leaves its tile's reach
    // and goes on from there in the next round as if it had not stopped:
    // 300 passes of one droplet each (droplet number 0 every time), over
    // slopes that carry the droplets across several tiles, give the same
    // bytes both ways.
    for (bool rivers : {false, true}) {
        SCOPED_TRACE(rivers ? "river" : "fluvial");
        WorkerPool pool(3);
        auto slopes = [](int32_t x, int32_t y) {
            return float(2.0 * x + 0.7 * y + 0.8 * std::sin(y * 0.3) +
                         ((x * 7 + y * 3) % 4) * 0.05);
        };
        Droplets free(128);
        free.washedRough(rivers);
        free.fill(slopes);
        for (int32_t i = 0; i < 300; ++i)
            free.pass(pool, 1);

        Droplets tiled(128);
        tiled.washedRough(rivers);
        tiled.fill(slopes);
        tiled.e.dropletTiles = true;
        tiled.e.dropletWorkers = 3;
        for (int32_t i = 0; i < 300; ++i)
            tiled.pass(pool, 1);
        EXPECT_TRUE(Snapshot(*tiled.layer) == Snapshot(*free.layer));
        EXPECT_EQ(tiled.e.rngState, free.e.rngState);
        EXPECT_EQ(tiled.e.dropletSteps.load(), free.e.dropletSteps.load());
        // Far enough to cross tiles, of 16 cells at this size.
        EXPECT_GT(free.e.dropletSteps.load(), 300 * 32);
    }
}
