#include "engine/erosion.h"

#include "engine/random.h"
#include "engine/settings.h"
#include "host/log.h"
#include "level_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

using namespace vantrel;

TEST(Random, GeneratorStepAndUniform) {
    EXPECT_EQ(rngStep(0), 586950981u);
    EXPECT_EQ(rngStep(1), 1402024253u + 586950981u);
    EXPECT_EQ(rngUniform(0), 0.0f);
    EXPECT_EQ(rngUniform(0xFFFFFFFFu), 1.0f); // rounds up in single precision
}

TEST(Random, JumpEqualsThatManySteps) {
    for (uint32_t start : {0u, 12345u, 0xFFFFFFFFu}) {
        uint32_t s = start;
        for (uint32_t count = 0; count <= 5000; ++count) {
            ASSERT_EQ(rngJump(start, count), s) << start << " + " << count;
            s = rngStep(s);
        }
    }
    // A count past 2^31 uses the top bit of the count: half the full period
    // twice comes back to the start.
    EXPECT_EQ(rngJump(rngJump(77u, 0x80000000u), 0x80000000u), 77u);
    EXPECT_NE(rngJump(77u, 0x80000000u), 77u);
}

TEST(Erosion, ConstructorStateAndDirectionTable) {
    Erosion e(nullptr);
    EXPECT_TRUE(e.needsSampling);
    EXPECT_TRUE(e.needsErosion);
    EXPECT_FALSE(e.resultsValid);
    EXPECT_EQ(e.layer, nullptr);
    // The first entry from the generator seeded with 7, worked out by hand.
    uint32_t s1 = rngStep(7), s2 = rngStep(s1);
    float a = 2 * rngUniform(s1) - 1, b = 2 * rngUniform(s2) - 1;
    float l = std::sqrt(a * a + b * b);
    EXPECT_EQ(e.directionTable[0][0], a * (1 / l));
    EXPECT_EQ(e.directionTable[0][1], b * (1 / l));
    for (auto& d : e.directionTable)
        EXPECT_NEAR(d[0] * d[0] + d[1] * d[1], 1.0f, 1e-6f);
    Erosion other(nullptr);
    EXPECT_EQ(std::memcmp(e.directionTable, other.directionTable, sizeof e.directionTable), 0);
}

namespace {

struct RunFixture {
    ParameterValues parameters;
    Erosion erosion{nullptr};
    std::unique_ptr<LandscapeLayer> layer;

    explicit RunFixture(int32_t n, bool rivers = false) {
        parameters.heightmap_resolution = n;
        parameters.rivers_mode = rivers;
        parameters.erosion_duration = 0;
        parameters.fluvial_erosion_strength = 0;
        parameters.erosion_scale = 1; // no pyramid
        applyParameters(parameters, erosion);
        erosion.threadCount = 3;
        layer = std::make_unique<LandscapeLayer>(0, n);
        erosion.layer = layer.get();
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                layer->sourceHeight->set(x, y, float(x * 3 + y));
    }
};

} // namespace

TEST(Erosion, FinishMapsInFluvialModeAddsTheLooseLayer) {
    RunFixture f(8);
    f.layer->height.fill(99);
    f.layer->deposition.set(2, 3, 3);
    f.layer->looseLayer.set(2, 3, 1);
    EXPECT_TRUE(f.erosion.runErosion());
    EXPECT_EQ(f.layer->height.get(5, 6), 5 * 3 + 6); // restarted from the source
    EXPECT_EQ(f.layer->deposition.get(2, 3), 4);
    EXPECT_FLOAT_EQ(f.layer->cellSize, 10000.0f / 8);
    EXPECT_FALSE(f.erosion.needsErosion);
}

TEST(Erosion, FinishMapsInRiverModeRescalesBanksAndMarksLakes) {
    RunFixture f(64, true);
    Erosion& e = f.erosion;
    e.layer = f.layer.get();
    e.riversMode = true;
    f.layer->deposition.set(0, 0, 1000);
    f.layer->deposition.set(1, 0, 100);
    f.layer->looseLayer.set(1, 0, 0.5f);
    for (int32_t y = 0; y < 64; ++y)
        e.finishMaps(y);
    EXPECT_EQ(f.layer->deposition.get(0, 0), 1000);
    EXPECT_EQ(f.layer->deposition.get(1, 0), 0);
    EXPECT_EQ(f.layer->flow.get(1, 0), 30000);
    EXPECT_EQ(f.layer->flow.get(0, 0), 0);
}

namespace {

using vantrel::testing::IterationRecord;
using vantrel::testing::ProbedErosion;

bool allFinite(const Grid& g) {
    for (size_t i = 0; i < g.size(); ++i)
        if (!std::isfinite(g.data()[i]))
            return false;
    return true;
}

} // namespace

TEST(Erosion, AbortInsideThePyramidStillExpandsAndReleasesEveryLevel) {
    // Levels 3 (8 cells) to 0 (64 cells), six iterations each. Another
    // thread sets the flag while level 2 runs its second iteration; level 2
    // ends after its third, and levels 1 and 0 each stop after their first.
    ProbedErosion p;
    p.parameters.enable_thermal_erosion = true;
    p.parameters.flow_volume = 0.5;
    p.parameters.fluvial_erosion_strength = 1.0;
    p.apply(64);
    Erosion& e = p.erosion;
    e.fluvialLevels = 3.5;
    e.iterationsPerLevel = 6;
    std::atomic<bool> reached{false};
    std::thread aborter([&] {
        while (!reached.load())
            std::this_thread::yield();
        e.abortRequested = true;
    });
    p.probe.onIteration = [&](Erosion& erosion, const IterationRecord& r) {
        EXPECT_EQ(r.hasVisits, true);
        erosion.lastSubPass = false;
        if (r.level == 2 && r.iteration == 1) {
            reached = true;
            while (!erosion.abortRequested.load())
                std::this_thread::yield();
        }
    };
    const bool completed = e.runErosion();
    aborter.join();

    EXPECT_FALSE(completed);
    EXPECT_TRUE(e.needsErosion);
    EXPECT_FALSE(e.resultsValid);
    EXPECT_EQ(e.layer, p.layer.get());
    EXPECT_EQ(p.layer->detail, nullptr);
    EXPECT_EQ(p.layer->visits, nullptr);
    const auto levels = p.probe.firstOfEachLevel();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].level, 3);
    EXPECT_EQ(levels[1].level, 2);
    EXPECT_EQ(p.probe.records.size(), 6u + 2u);
    // Level 0 ran the thermal passes of its first iteration and then
    // stopped: no final passes, and iteration was not set to -1.
    EXPECT_TRUE(e.lastSubPass);
    EXPECT_FALSE(e.finalPasses);
    EXPECT_EQ(e.iteration, 0);
    EXPECT_TRUE(allFinite(p.layer->height));
    EXPECT_EQ(p.probe.posts.back(), 1000); // the run still finished its maps
}

TEST(Erosion, FailedAllocationInThePyramidLeavesTheFullResolutionLevel) {
    // A one-cell grid has no coarser level to build: the allocation of a
    // grid of zero cells fails and reaches the caller.
    ProbedErosion p;
    p.apply(1);
    p.erosion.fluvialLevels = 2.0;
    EXPECT_THROW(p.erosion.runErosion(), std::bad_alloc);
    EXPECT_EQ(p.erosion.layer, p.layer.get());
    EXPECT_EQ(p.layer->detail, nullptr);
}

TEST(Erosion, CompletedRunWithoutIterationsHoldsValidResults) {
    ProbedErosion p;
    p.parameters.erosion_duration = 0.001; // below one iteration
    p.apply(16);
    ASSERT_EQ(p.erosion.iterationsPerLevel, 0);
    ASSERT_FALSE(p.erosion.resultsValid);
    EXPECT_TRUE(p.erosion.runErosion());
    EXPECT_TRUE(p.erosion.resultsValid);
    EXPECT_FALSE(p.erosion.needsErosion);
}

// Properties any correct run has, on the settings of a newly placed node
// with thermal erosion (model B) switched on. One worker, so that two runs
// with one seed must agree to the byte.
class FullRun : public ::testing::TestWithParam<int32_t> {};

TEST_P(FullRun, NewNodeDefaultsWithThermalModelB) {
    const int32_t n = GetParam();
    auto runOnce = [n] {
        auto p = std::make_unique<ProbedErosion>();
        p->parameters.fluvial_erosion_strength = 1.0; // the node's default
        p->parameters.enable_thermal_erosion = true;
        p->parameters.seed = 7;
        p->apply(n, 1);
        EXPECT_EQ(p->erosion.thermalModel, 1);
        EXPECT_TRUE(p->erosion.runErosion());
        return p;
    };
    auto first = runOnce();
    const LandscapeLayer& l = *first->layer;
    EXPECT_EQ(first->erosion.layer, first->layer.get());
    EXPECT_TRUE(first->erosion.resultsValid);
    EXPECT_FALSE(first->erosion.needsErosion);
    EXPECT_EQ(first->erosion.iteration, -1);
    EXPECT_TRUE(allFinite(l.height));
    for (size_t i = 0; i < l.height.size(); ++i) {
        ASSERT_LE(l.flow.data()[i], 65000) << i;
        ASSERT_GE(l.wear.data()[i], 0.0f) << i;
        ASSERT_GE(l.deposition.data()[i], 0.0f) << i;
    }
    // Water ran and wore the terrain down somewhere.
    EXPECT_GT(first->erosion.maxWear, 0.0f);
    EXPECT_GT(*std::max_element(l.flow.data(), l.flow.data() + l.flow.size()), 0);
    EXPECT_NE(std::memcmp(l.height.data(), l.sourceHeight->data(), l.height.size() * 4), 0);
    EXPECT_TRUE(std::isfinite(first->erosion.wearScale));
    EXPECT_TRUE(std::isfinite(first->erosion.depositionScale));

    auto second = runOnce();
    const LandscapeLayer& m = *second->layer;
    auto same = [](const auto& a, const auto& b) {
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(*a.data())) == 0;
    };
    EXPECT_TRUE(same(l.height, m.height));
    EXPECT_TRUE(same(l.deposition, m.deposition));
    EXPECT_TRUE(same(l.looseLayer, m.looseLayer));
    EXPECT_TRUE(same(l.wear, m.wear));
    EXPECT_TRUE(same(l.flow, m.flow));
    EXPECT_TRUE(same(*l.streamline, *m.streamline));
}

INSTANTIATE_TEST_SUITE_P(Erosion, FullRun, ::testing::Values(64, 128));

// A repeatable run gives the same grids, every byte of them, on any number
// of threads: on a grid large enough for its top level to run in tiles and
// its coarser levels one droplet after another, thermal erosion on.
TEST(Erosion, RepeatableRunGivesTheSameGridsOnAnyNumberOfThreads) {
    auto fingerprint = [](int32_t threads) {
        ProbedErosion p;
        p.parameters.fluvial_erosion_strength = 1.0;
        p.parameters.enable_thermal_erosion = true;
        p.parameters.erosion_duration = 0.03;
        p.parameters.seed = 5;
        p.apply(320, threads);
        p.erosion.deterministicDroplets = true;
        EXPECT_TRUE(p.erosion.runErosion());
        uint64_t h = 1469598103934665603ull;
        auto mix = [&h](const auto& grid) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(grid.data());
            for (size_t i = 0; i < grid.size() * sizeof(*grid.data()); ++i)
                h = (h ^ bytes[i]) * 1099511628211ull;
        };
        const LandscapeLayer& l = *p.layer;
        mix(l.height);
        mix(l.deposition);
        mix(l.looseLayer);
        mix(l.wear);
        mix(l.flow);
        mix(*l.streamline);
        return h;
    };
    const uint64_t one = fingerprint(1);
    for (int32_t threads : {2, 3, 7, 15}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        EXPECT_EQ(fingerprint(threads), one);
    }
}
