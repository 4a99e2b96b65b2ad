#include "engine/erosion.h"

#include "level_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace vantrel;
using vantrel::testing::IterationRecord;
using vantrel::testing::ProbedErosion;

TEST(FluvialIteration, DropletWorkersAndCountFollowTheLevel) {
    // Free-running, a worker for every 256 droplets of a pass, up to all of
    // them, on levels of any size against the run's; repeatable, one worker
    // on levels of 256 cells and below, all workers in tiles above.
    struct Case {
        int32_t levelResolution;
        int32_t runResolution;
        bool repeatable;
        int32_t workers; // 0 = threadCount
        int32_t droplets;
    };
    for (Case c : {Case{256, 512, false, 4, 1024}, Case{256, 2048, false, 4, 1024},
                   Case{512, 512, false, 0, 4096}, Case{512, 2048, false, 0, 4096},
                   Case{184, 2048, false, 2, 529}, Case{176, 176, false, 1, 484},
                   Case{300, 602, false, 5, 1369}, Case{8, 8, false, 1, 1}, Case{7, 7, false, 1, 0},
                   Case{6, 6, false, 1, 0}, Case{256, 512, true, 1, 1024},
                   Case{128, 128, true, 1, 256}, Case{512, 512, true, 0, 4096},
                   Case{512, 2048, true, 0, 4096}, Case{300, 602, true, 0, 1369}}) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << c.levelResolution << " of a run at " << c.runResolution
                     << (c.repeatable ? ", repeatable" : ""));
        Erosion e(nullptr);
        e.resolution = c.runResolution;
        e.threadCount = 7;
        e.iterationsPerLevel = 0;
        e.deterministicDroplets = c.repeatable;
        LandscapeLayer layer(1, c.levelResolution);
        e.layer = &layer;
        WorkerPool pool(2);
        e.erodeLevel(pool);
        EXPECT_EQ(e.dropletWorkers, c.workers == 0 ? 7 : c.workers);
        EXPECT_EQ(e.dropletTiles, c.repeatable && c.workers == 0);
        EXPECT_EQ(e.dropletCount, c.droplets);
    }
}

TEST(FluvialIteration, EveryCallStartsFromTheSameState) {
    ProbedErosion p;
    p.parameters.seed = 12345;
    p.apply(16);
    p.prepareLevel();
    Erosion& e = p.erosion;
    e.thermalEnabled = false;
    e.iterationsPerLevel = 1;
    const uint32_t seeded = uint32_t(12345) * 1402024253u + 586950981u;
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        e.rngState = 99;
        p.layer->flow.fill(77);
        p.layer->scratch.fill(5);
        p.erodeLevel();
        EXPECT_EQ(e.rngState, seeded); // no droplet ran, so nothing drew from it
        for (size_t i = 0; i < p.layer->flow.size(); ++i) {
            ASSERT_EQ(p.layer->flow.data()[i], 0);
            ASSERT_EQ(p.layer->scratch.data()[i], 0.0f);
        }
    }
}

TEST(FluvialIteration, ThermalFactorIsWrittenWhetherThermalRunsOrNot) {
    for (double levels : {1.0, 2.5, 3.7}) {
        for (bool enabled : {false, true}) {
            SCOPED_TRACE(::testing::Message() << levels << (enabled ? " enabled" : " disabled"));
            ProbedErosion p;
            p.apply(16);
            p.prepareLevel();
            p.erosion.thermalLevels = levels;
            p.erosion.thermalEnabled = enabled;
            p.erosion.iterationsPerLevel = 0;
            p.layer->thermalFactor = -1;
            p.erodeLevel();
            const double expected =
                1.0 / (2.000004 - std::exp2(0.47124 - levels) / 0.6931471805599453);
            EXPECT_NEAR(p.layer->thermalFactor, expected, 2e-6 * expected);
        }
    }
}

TEST(FluvialIteration, LooseLayerIsCopiedToScratchBeforeTheThermalPasses) {
    // Flat ground under an even loose layer: nothing can slide or weather, so
    // the thermal passes must leave the surface where it is. Without the copy
    // the stale scratch grid would become the new loose layer.
    ProbedErosion p;
    p.parameters.enable_thermal_erosion = true;
    p.apply(16);
    p.prepareLevel();
    p.layer->height.fill(100);
    p.layer->looseLayer.fill(2);
    p.erosion.iterationsPerLevel = 2;
    p.erodeLevel();
    for (size_t i = 0; i < p.layer->height.size(); ++i) {
        ASSERT_EQ(p.layer->height.data()[i], 100.0f) << i;
        ASSERT_EQ(p.layer->looseLayer.data()[i], 2.0f) << i;
    }
}

TEST(FluvialIteration, SettlingPhaseCoversTheLastSubPassesOfTheLevel) {
    // 38 iterations (the default duration) of ten sub-passes; the last
    // talusSettling + 1 sub-passes settle. The probe sees each iteration's
    // last sub-pass, so it sees settling from the iteration that holds
    // sub-pass 380 - talusSettling - 1 onwards.
    struct Case {
        int32_t talusSettling;
        int32_t firstSettlingIteration;
    };
    for (Case c : {Case{0, 37}, Case{9, 37}, Case{10, 36}, Case{20, 35}}) {
        SCOPED_TRACE(::testing::Message() << "talus settling " << c.talusSettling);
        ProbedErosion p;
        p.parameters.enable_thermal_erosion = true;
        p.apply(16);
        p.prepareLevel();
        ASSERT_EQ(p.erosion.iterationsPerLevel, 38);
        ASSERT_EQ(p.erosion.thermalModel, 1);
        p.erosion.talusSettling = c.talusSettling;
        p.probe.onIteration = [](Erosion& e, const IterationRecord&) { e.lastSubPass = false; };
        p.erodeLevel();
        ASSERT_EQ(p.probe.records.size(), 38u);
        for (const IterationRecord& r : p.probe.records) {
            EXPECT_EQ(r.settlingPhase, r.iteration >= c.firstSettlingIteration) << r.iteration;
            EXPECT_TRUE(r.lastSubPass) << r.iteration;
        }
    }
}

TEST(FluvialIteration, ZeroIterationsStillRunTheFinalThermalPasses) {
    struct Case {
        int32_t level;
        bool thermal;
        double thermalLevels;
        int32_t iterationAfter;
        bool finalPasses;
        float weightAfter; // starts at 0.75
    };
    for (Case c : {Case{0, true, 1.0, -1, true, 0.5f}, Case{0, false, 1.0, 0, false, 0.5f},
                   Case{1, true, 1.0, 0, true, 0.75f}, Case{1, true, 3.0, 0, true, 0.25f}}) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << (c.thermal ? " thermal" : "")
                                          << " thermal levels " << c.thermalLevels);
        Erosion e(nullptr);
        e.iterationsPerLevel = 0;
        e.thermalEnabled = c.thermal;
        e.thermalModel = 1;
        e.thermalLevels = c.thermalLevels;
        e.thermalLevelWeight = 0.75f;
        e.resolution = 16;
        e.threadCount = 2;
        LandscapeLayer layer(c.level, 16);
        layer.cellSize = 10;
        e.layer = &layer;
        e.iteration = 55;
        WorkerPool pool(2);
        e.erodeLevel(pool);
        EXPECT_EQ(e.iteration, c.iterationAfter);
        EXPECT_EQ(e.finalPasses, c.finalPasses);
        EXPECT_EQ(e.settlingPhase, c.finalPasses);
        EXPECT_EQ(e.lastSubPass, c.finalPasses);
        EXPECT_EQ(e.thermalLevelWeight, c.weightAfter);
    }
}

TEST(FluvialIteration, ZeroIterationsStillSettleALoosePile) {
    // A steep pile of loose material on flat ground: the final passes alone
    // take material off it. The slide of models B and C hands all of it to
    // the neighbours; the exchange of model A tests the slope around the
    // receiving cell, which is flat on the symmetric peak, so the neighbours
    // receive nothing there.
    for (int32_t model : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "model " << model);
        ProbedErosion p;
        p.parameters.enable_thermal_erosion = true;
        p.parameters.thermal_erosion_model = model;
        p.apply(16);
        p.prepareLevel();
        LandscapeLayer& l = *p.layer;
        l.cellSize = 1;
        l.height.fill(100);
        l.height.set(8, 8, 105);
        l.looseLayer.set(8, 8, 5);
        p.erosion.iterationsPerLevel = 0;
        double before = 0;
        for (size_t i = 0; i < l.height.size(); ++i)
            before += l.height.data()[i];
        p.erodeLevel();
        double after = 0;
        for (size_t i = 0; i < l.height.size(); ++i)
            after += l.height.data()[i];
        EXPECT_LT(l.looseLayer.get(8, 8), 4.0f);
        if (model != 0) {
            EXPECT_GT(l.looseLayer.get(7, 8), 0.0f);
            EXPECT_GT(l.looseLayer.get(9, 9), 0.0f);
            EXPECT_NEAR(after, before, 1e-3);
        }
    }
}

TEST(FluvialIteration, ThermalIterationsAndWeightsOverThePyramid) {
    // Levels 3 (8 cells, fraction 0.5) to 0 (64 cells), four iterations each.
    // An iteration ran thermal passes when the probe, which clears
    // lastSubPass after every iteration, finds it set again. (In iteration 0
    // it still holds the value of the previous level's final passes, so only
    // the later iterations are counted.)
    struct Case {
        double thermalLevels;
        int32_t thermalIterations[4]; // levels 3, 2, 1, 0
        float weightSeen[4];          // thermalLevelWeight during each level
        float thermalFraction[4];
    };
    const float r2 = 0.70710677f, r8 = 0.35355338f;
    for (Case c : {Case{1.0, {0, 0, 0, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}},
                   Case{2.0, {0, 0, 0, 4}, {1, 1, 1, 0.5f}, {1, 1, 0, 1}},
                   Case{2.5, {0, 2, 4, 4}, {1, 1, r2, r8}, {1, 0.5f, 1, 1}},
                   Case{5.0, {0, 4, 4, 4}, {1, 0.25f, 0.125f, 0.1f}, {0, 1, 1, 1}}}) {
        SCOPED_TRACE(::testing::Message() << "thermal levels " << c.thermalLevels);
        ProbedErosion p;
        p.parameters.enable_thermal_erosion = true;
        p.apply(64);
        p.erosion.iterationsPerLevel = 4;
        p.erosion.fluvialLevels = 3.5;
        p.erosion.thermalLevels = c.thermalLevels;
        int32_t counted[4] = {};
        p.probe.onIteration = [&](Erosion& e, const IterationRecord& r) {
            if (r.iteration > 0 && e.lastSubPass)
                ++counted[3 - r.level];
            e.lastSubPass = false;
        };
        ASSERT_TRUE(p.erosion.runErosion());
        const auto levels = p.probe.firstOfEachLevel();
        ASSERT_EQ(levels.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            const IterationRecord& r = levels[size_t(k)];
            SCOPED_TRACE(::testing::Message() << "level " << r.level);
            EXPECT_EQ(r.level, 3 - k);
            EXPECT_EQ(counted[k], std::max(c.thermalIterations[k] - 1, 0));
            if (c.thermalLevels > double(r.level)) {
                EXPECT_EQ(r.thermalIterations, c.thermalIterations[k]);
            }
            EXPECT_FLOAT_EQ(r.thermalLevelWeight, c.weightSeen[k]);
            EXPECT_EQ(r.thermalFraction, c.thermalFraction[k]);
        }
    }
}

TEST(FluvialIteration, WorkOfALevelIsWeightedByTheMode) {
    struct Case {
        bool rivers;
        double lakes;
        float weight; // a single-precision factor
    };
    for (Case c : {Case{false, 0, 1.0f}, Case{true, 1, 0.5f}, Case{true, 0, 0.97f}}) {
        SCOPED_TRACE(::testing::Message()
                     << (c.rivers ? "rivers" : "fluvial") << " lakes " << c.lakes);
        ProbedErosion p;
        p.parameters.rivers_mode = c.rivers;
        p.parameters.lakes = c.lakes;
        p.apply(16);
        p.prepareLevel();
        p.erosion.fluvialStrength = 0;
        p.erosion.iterationsPerLevel = 5;
        p.erodeLevel();
        EXPECT_NEAR(p.erosion.workDone, p.erosion.workTotal * double(c.weight), 1e-12);
        ASSERT_EQ(p.probe.records.size(), 5u);
        int previous = 0;
        for (const IterationRecord& r : p.probe.records) {
            EXPECT_GE(r.permille, previous);
            previous = r.permille;
        }
        EXPECT_NEAR(previous, 1000 * double(c.weight), 1);
    }
}

TEST(FluvialIteration, ProgressIsReportedAtMostEvery100Ms) {
    ProbedErosion p;
    p.apply(16);
    p.prepareLevel();
    Erosion& e = p.erosion;
    e.workDone = 0.4567 * e.workTotal;
    e.lastClockMs = 1000;
    e.reportLevelProgress(1100);
    EXPECT_TRUE(p.probe.posts.empty());
    e.reportLevelProgress(1101);
    ASSERT_EQ(p.probe.posts.size(), 1u);
    EXPECT_EQ(p.probe.posts[0], 456);
    EXPECT_EQ(e.lastClockMs, 1101);
    ASSERT_EQ(p.probe.log.lines().size(), 1u);
    EXPECT_NE(p.probe.log.lines()[0].find(", 45%"), std::string::npos);
    e.reportLevelProgress(1201);
    EXPECT_EQ(p.probe.posts.size(), 1u);
    // Near the top of the clock's range the test must not overflow.
    e.lastClockMs = 2147483600;
    e.reportLevelProgress(2147483647);
    EXPECT_EQ(p.probe.posts.size(), 1u);
}

TEST(FluvialIteration, AbortEndsTheLevelAndReleasesItsVisits) {
    // The flag is set from another thread while the level runs (in iteration
    // 2), or before the level starts; in both cases the level ends at the
    // end of the next iteration, without its final passes.
    for (int abortAfter : {2, -1}) {
        SCOPED_TRACE(::testing::Message() << "abort after iteration " << abortAfter);
        ProbedErosion p;
        p.parameters.enable_thermal_erosion = true;
        p.parameters.flow_volume = 0.5;
        p.parameters.fluvial_erosion_strength = 1.0;
        p.apply(16);
        p.prepareLevel();
        Erosion& e = p.erosion;
        e.resultsValid = true;
        e.thermalLevelWeight = 0.75f;
        e.lastSubPass = false;
        p.probe.onIteration = [&](Erosion& erosion, const IterationRecord& r) {
            EXPECT_TRUE(r.hasVisits);
            if (r.iteration == abortAfter)
                std::thread([&erosion] { erosion.abortRequested = true; }).join();
        };
        if (abortAfter < 0)
            e.abortRequested = true;
        p.erodeLevel();
        EXPECT_EQ(p.probe.records.size(), size_t(abortAfter + 1));
        EXPECT_EQ(e.iteration, abortAfter + 1);
        EXPECT_EQ(p.layer->visits, nullptr);
        EXPECT_TRUE(e.needsErosion);
        EXPECT_FALSE(e.resultsValid);
        EXPECT_FALSE(e.finalPasses);
        EXPECT_TRUE(e.lastSubPass); // the thermal passes of the last iteration ran
        EXPECT_EQ(e.thermalLevelWeight, 0.75f);
    }
}

TEST(FluvialIteration, TheGridsHoldTheDropletsWorkWhenTheLevelEnds) {
    // Without thermal or sedimentation passes nothing but droplets touches
    // the grids in the loop; whether the level ends complete or aborted,
    // free-running or repeatable, what the droplets did is in the grids.
    for (bool repeatable : {false, true})
        for (bool abort : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (repeatable ? "repeatable" : "free")
                                              << (abort ? ", aborted" : ", complete"));
            ProbedErosion p;
            p.parameters.fluvial_erosion_strength = 1.0;
            p.apply(320); // repeatable levels of this size go in tiles
            p.prepareLevel();
            Erosion& e = p.erosion;
            e.deterministicDroplets = repeatable;
            e.iterationsPerLevel = 4;
            p.layer->fluvialFraction = 1.0f;
            if (abort)
                p.probe.onIteration = [](Erosion& erosion, const IterationRecord& r) {
                    if (r.iteration == 1)
                        erosion.abortRequested = true;
                };
            p.erodeLevel();
            ASSERT_EQ(p.probe.records.size(), abort ? 2u : 4u);
            const LandscapeLayer& l = *p.layer;
            int64_t flow = 0;
            int32_t changed = 0;
            for (size_t i = 0; i < l.height.size(); ++i) {
                flow += l.flow.data()[i];
                changed += l.height.data()[i] != l.sourceHeight->data()[i];
            }
            EXPECT_GE(flow, e.dropletSteps.load());
            EXPECT_GT(e.dropletSteps.load(), 0);
            EXPECT_GT(changed, 0);
        }
}

TEST(FluvialIteration, VisitsExistOnlyWhileALevelNeedsThem) {
    struct Case {
        double flowVolume, randomSedimentation, talusWashingAway;
        bool visits;
    };
    for (Case c : {Case{0, 0, 0, false}, Case{0.1, 0, 0, true}, Case{0, 0.1, 0, true},
                   Case{0, 0, 0.1, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.flowVolume << " " << c.randomSedimentation << " " << c.talusWashingAway);
        ProbedErosion p;
        p.parameters.flow_volume = c.flowVolume;
        p.parameters.random_sedimentation = c.randomSedimentation;
        p.parameters.talus_washing_away = c.talusWashingAway;
        p.apply(16);
        p.prepareLevel();
        p.erosion.iterationsPerLevel = 2;
        p.erodeLevel();
        ASSERT_EQ(p.probe.records.size(), 2u);
        EXPECT_EQ(p.probe.records[0].hasVisits, c.visits);
        EXPECT_EQ(p.layer->visits, nullptr);
    }
}

TEST(FluvialIteration, HugeDurationSaturatesTheIterationCounts) {
    // float(2147483647) rounds up to 2^31, which does not fit back. The
    // abort flag ends the level after its first iteration.
    ProbedErosion p;
    p.parameters.erosion_duration = 1e12;
    p.parameters.enable_thermal_erosion = true;
    p.apply(16);
    p.prepareLevel();
    ASSERT_EQ(p.erosion.iterationsPerLevel, 2147483647);
    p.erosion.abortRequested = true;
    p.erodeLevel();
    EXPECT_EQ(p.erosion.thermalIterations, 2147483647);
    EXPECT_EQ(p.erosion.fluvialIterations, 2147483647);
    EXPECT_TRUE(p.erosion.lastSubPass); // the thermal passes of iteration 0 ran
    EXPECT_EQ(p.erosion.iteration, 0);
}
