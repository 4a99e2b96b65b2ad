#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// Progress window and log of a node whose every post and line is due: the
// clock advances by more than the log interval on every reading.
class RecordingHost : public ProgressHost {
public:
    ProgressTimers timers;
    mutable int64_t clock = 0;
    std::vector<int> posts;
    std::atomic<bool>* abortFlag = nullptr;
    int abortAt = 1 << 30; // post value from which the user aborts
    ProgressTimers& progressTimers() override { return timers; }
    int64_t now() const override { return clock += 31000000000; }
    void postProgress(int permille) override {
        posts.push_back(permille);
        if (abortFlag && permille >= abortAt)
            *abortFlag = true;
    }
};

struct DialogsAllowed {
    int saved = trDoDlgBoxes;
    DialogsAllowed() { trDoDlgBoxes = 1; }
    ~DialogsAllowed() { trDoDlgBoxes = saved; }
};

uint32_t hash(int32_t x, int32_t y) {
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

float unit(int32_t x, int32_t y) {
    return float(hash(x, y) >> 8) * (1.0f / 16777216.0f);
}

// A river-mode erosion state on an N x N layer, river settings of N.
struct River {
    RecordingHost host;
    ParameterValues parameters;
    Erosion erosion{&host};
    std::unique_ptr<LandscapeLayer> layer;

    explicit River(int32_t n, double lakes = 0.5) {
        parameters.heightmap_resolution = n;
        parameters.rivers_mode = true;
        parameters.lakes = lakes;
        parameters.erosion_scale = 1; // no pyramid in full runs
        applyParameters(parameters, erosion);
        erosion.threadCount = 3;
        layer = std::make_unique<LandscapeLayer>(0, n);
        layer->cellSize = float(erosion.heightmapSize / double(n));
        erosion.layer = layer.get();
    }

    int32_t n() const { return layer->resolution; }

    void rows(void (Erosion::*pass)(int32_t)) {
        for (int32_t y = 0; y < n(); ++y)
            (erosion.*pass)(y);
    }

    // Bumpy ground flooded up to a level (ragged in the top quarter), outlet
    // channels along a row and a column through which the lakes drain cell
    // by cell, and flow along a meandering river.
    void landscape() {
        const int32_t size = n();
        float deepest = 0;
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x) {
                float ground = 50.0f + 0.2f * float(x) +
                               8.0f * std::sin(float(x) * 0.21f) * std::cos(float(y) * 0.17f);
                float level = 52.0f + (y < size / 4 ? unit(x, y) * 0.3f : 0.0f);
                float water = std::max(level - ground, 0.0f);
                if (std::abs(y - size / 2) <= 1 || (x == 33 && y > size / 2))
                    water = 0; // outlet: dry ground lower than the water beside it
                layer->height.set(x, y, ground + water);
                layer->looseLayer.set(x, y, water);
                deepest = std::max(deepest, water);
                int32_t river = int32_t(float(size) * 0.5f + 6.0f * std::sin(float(y) * 0.2f));
                int32_t d = std::abs(x - river);
                layer->flow.set(x, y, uint16_t(d == 0 ? 900 : d < 3 ? 40 : hash(x, y) % 4));
            }
        erosion.maxLooseLayer = deepest;
    }

    size_t wetCells() const {
        size_t c = 0;
        for (size_t i = 0; i < layer->looseLayer.size(); ++i)
            c += layer->looseLayer.data()[i] > 0.0f;
        return c;
    }
};

// The river passes exactly as stated, row after row on one thread, with the
// plain lakes loop of N pass pairs (or only the first `iterations`).
void plainCarving(River& r, int32_t iterations = -1) {
    Erosion& e = r.erosion;
    const int32_t n = r.n();
    r.layer->ensureWaterSurface();
    r.rows(&Erosion::reduceLakes);
    if (e.lakes > 0) {
        const int32_t count = iterations < 0 ? n : iterations;
        for (e.iteration = 0; e.iteration < count; ++e.iteration) {
            r.rows(&Erosion::drainLakes);
            r.rows(&Erosion::applyLooseLayer);
        }
        if (iterations >= 0)
            return;
    }
    r.rows(&Erosion::smoothChannels);
    r.rows(&Erosion::copyScratchToHeight);
    r.rows(&Erosion::computeWaterSurface);
    r.rows(&Erosion::carveRiverBeds);
    r.rows(&Erosion::paintBanks);
    for (e.iteration = 0; e.iteration < 2; ++e.iteration) {
        r.rows(&Erosion::smoothTerrain);
        r.rows(&Erosion::copyScratchToHeight);
    }
}

template <class G> bool sameBytes(const G& a, const G& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(*a.data())) == 0;
}

void expectSameGrids(const LandscapeLayer& a, const LandscapeLayer& b) {
    EXPECT_TRUE(sameBytes(a.height, b.height));
    EXPECT_TRUE(sameBytes(a.looseLayer, b.looseLayer));
    EXPECT_TRUE(sameBytes(a.scratch, b.scratch));
    EXPECT_TRUE(sameBytes(a.deposition, b.deposition));
    ASSERT_TRUE(a.waterSurface && b.waterSurface);
    EXPECT_TRUE(sameBytes(*a.waterSurface, *b.waterSurface));
}

} // namespace

TEST(Rivers, ReduceLakesKeepsTheShareOfTheFill) {
    struct Case {
        double lakes;
        float shallow, deep; // water left on cells filled 1 and 3 (the deepest)
    };
    for (Case c : {Case{0, 0, 0}, Case{1, 1, 3}, Case{-0.5, 0, 0}, Case{0.5, 0, 1.5f},
                   Case{1.5, 2.5f, 4.5f}}) {
        SCOPED_TRACE(testing::Message() << "lakes " << c.lakes);
        River r(8, c.lakes);
        r.layer->height.fill(20);
        r.layer->looseLayer.set(1, 1, 1);
        r.layer->looseLayer.set(5, 6, 3);
        r.erosion.maxLooseLayer = 3;
        r.rows(&Erosion::reduceLakes);
        EXPECT_EQ(r.layer->looseLayer.get(1, 1), c.shallow);
        EXPECT_EQ(r.layer->looseLayer.get(5, 6), c.deep);
        EXPECT_EQ(r.layer->looseLayer.get(2, 2), 0); // a dry cell stays dry
        EXPECT_EQ(r.layer->height.get(5, 6), 20);    // what is removed stays as ground
    }
}

TEST(Rivers, LakesLoopRunsOnlyForAPositiveShare) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    struct Case {
        double lakes;
        bool loop, water;
    };
    for (Case c : {Case{0, false, false}, Case{-1, false, false}, Case{1, true, true}}) {
        SCOPED_TRACE(testing::Message() << "lakes " << c.lakes);
        River r(64, c.lakes);
        r.landscape();
        WorkerPool pool(3);
        EXPECT_TRUE(r.erosion.carveRivers(pool));
        ASSERT_FALSE(r.host.posts.empty());
        EXPECT_EQ(r.host.posts.front() == 510, c.loop);
        EXPECT_EQ(r.wetCells() > 0, c.water);
        EXPECT_EQ(r.host.posts.back(), 990);
    }
}

TEST(Rivers, ProgressOfTheLakesLoopAndTheLateStages) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    River r(16, 0.5);
    r.landscape();
    WorkerPool pool(2);
    ASSERT_TRUE(r.erosion.carveRivers(pool));
    // trunc(i / 16 * 450 + 510) for i = 0 .. 15, each at least 5 above the
    // previous report; the first is the report before the loop.
    std::vector<int> expected{510};
    for (int i = 0; i < 16; ++i)
        expected.push_back(int(float(i) / 16.0f * 450.0f + 510.0f));
    expected.push_back(980);
    expected.push_back(990);
    EXPECT_EQ(r.host.posts, expected);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        char percent[16];
        std::snprintf(percent, sizeof percent, " %02d%%", expected[i] / 10);
        EXPECT_TRUE(lines[i].ends_with(percent)) << lines[i];
    }
}

TEST(Rivers, DrainingAPitToItsLowestNeighbour) {
    River r(8);
    r.layer->height.fill(12);
    r.layer->height.set(3, 3, 10);
    r.layer->looseLayer.set(3, 3, 3);
    r.layer->height.set(4, 2, 8);
    r.rows(&Erosion::drainLakes);
    EXPECT_EQ(r.layer->scratch.get(3, 3), 1);
    EXPECT_EQ(r.layer->scratch.get(4, 2), 0); // dry cells are left alone
    r.rows(&Erosion::applyLooseLayer);
    EXPECT_EQ(r.layer->height.get(3, 3), 8);
    EXPECT_EQ(r.layer->looseLayer.get(3, 3), 1);
    EXPECT_EQ(r.layer->height.get(4, 2), 8);
}

TEST(Rivers, SmoothChannelsLeavesWaterAndWeakFlowAlone) {
    River r(32);
    r.erosion.riverFlowThreshold = 40;
    const int32_t quarter = 10;
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            r.layer->height.set(x, y, float(x % 3) * 5.0f + float(y));
            r.layer->flow.set(x, y, 5000);
        }
    r.layer->flow.set(10, 10, uint16_t(quarter)); // at the threshold: not a channel
    r.layer->flow.set(11, 10, 0);
    r.layer->looseLayer.set(20, 20, 0.5f); // water
    r.rows(&Erosion::smoothChannels);
    EXPECT_EQ(r.layer->scratch.get(10, 10), r.layer->height.get(10, 10));
    EXPECT_EQ(r.layer->scratch.get(11, 10), r.layer->height.get(11, 10));
    EXPECT_EQ(r.layer->scratch.get(20, 20), r.layer->height.get(20, 20));
    // A strong channel among strong channels is pulled to their heights.
    EXPECT_NE(r.layer->scratch.get(12, 12), r.layer->height.get(12, 12));
}

TEST(Rivers, WaterSurfaceOfLakesRiversAndDryGround) {
    River r(32);
    r.erosion.riverFlowThreshold = 40;
    r.layer->height.fill(100);
    for (int32_t y = 0; y < 32; ++y) {
        for (int32_t x = 20; x < 32; ++x)
            r.layer->flow.set(x, y, 1000); // a broad full river on flat ground
        r.layer->flow.set(5, y, 20);       // a narrow weak one
    }
    r.layer->looseLayer.set(10, 5, 2);
    r.layer->height.set(10, 5, 103);
    r.layer->ensureWaterSurface();
    r.rows(&Erosion::computeWaterSurface);
    const Grid& surface = *r.layer->waterSurface;
    EXPECT_EQ(surface.get(10, 5), 103);                          // lake: its own surface
    EXPECT_EQ(surface.get(12, 20), 100 - 2 * r.layer->cellSize); // no river
    EXPECT_EQ(surface.get(27, 16), 100);                         // full river
    EXPECT_EQ(surface.get(19, 16), 100);                         // its bank
    // A weak river's surface lies below the ground, by at most 0.3 of the
    // deepest bed.
    EXPECT_LT(surface.get(5, 16), 100);
    EXPECT_GT(surface.get(5, 16), 100 - 0.3 * r.erosion.maxRiversDepth);
}

TEST(Rivers, CarveRiverBedsByFlowAndUnderLakes) {
    River r(8);
    r.erosion.flowDepthScale = 2.0 * std::tan(0.688) / (1024.0 * 1024.0 * 10000.0 * 0x1p-22);
    r.erosion.maxRiversDepth = 10;
    r.layer->height.fill(50);
    r.layer->deposition.fill(7);
    r.layer->flow.set(1, 1, 1500);
    r.layer->looseLayer.set(2, 2, 4);
    r.layer->flow.set(3, 3, 100);
    r.layer->looseLayer.set(3, 3, 0.01f); // a bed deeper than the water
    r.rows(&Erosion::carveRiverBeds);
    EXPECT_EQ(r.layer->height.get(0, 0), 50); // no flow, no water: depth 0
    EXPECT_NEAR(r.layer->height.get(1, 1), 45, 0.1);
    EXPECT_EQ(r.layer->height.get(2, 2), 46); // the ground under the lake
    EXPECT_LT(r.layer->height.get(3, 3), 50 - 0.01f);
    for (size_t i = 0; i < r.layer->deposition.size(); ++i)
        EXPECT_EQ(r.layer->deposition.data()[i], 0);
}

TEST(Rivers, BankConstantsByResolution) {
    struct Case {
        int32_t n, cap;
        float gain, step;
    };
    for (Case c : {Case{1024, 25, 0.021943f, 40}, Case{2048, 50, 0.0027428572f, 20},
                   Case{4096, 50, 0.0027428572f, 20}, Case{512, 12, 0.1904762f, 83},
                   Case{41, 1, 342.5226f, 1000}, Case{40, 1, 351.0857f, 1000},
                   Case{1, 1, 14043.43f, 1000}}) {
        SCOPED_TRACE(testing::Message() << "N " << c.n);
        Erosion::BankConstants k = Erosion::bankConstants(c.n);
        EXPECT_EQ(k.radiusCap, c.cap);
        EXPECT_NEAR(k.gain, c.gain, c.gain * 1e-5);
        EXPECT_EQ(k.step, c.step);
    }
    EXPECT_EQ(Erosion::bankConstants(4096).gain, Erosion::bankConstants(2048).gain);
}

TEST(Rivers, BanksOfOneCellAt1024AreADiscOfRadius10) {
    River r(1024);
    r.layer->flow.set(500, 300, 400);
    r.erosion.paintBanks(300);
    const float e = Erosion::bankConstants(1024).gain;
    int32_t painted = 0;
    for (int32_t y = 280; y <= 320; ++y)
        for (int32_t x = 480; x <= 520; ++x) {
            int32_t d2 = (x - 500) * (x - 500) + (y - 300) * (y - 300);
            float v = r.layer->deposition.get(x, y);
            EXPECT_EQ(v > 0, d2 < 100) << x << ", " << y;
            painted += v > 0;
        }
    EXPECT_EQ(painted, 305); // cells with d^2 < 100
    EXPECT_FLOAT_EQ(r.layer->deposition.get(500, 300), e * (0.5f * 400 + 2000 + 5000));
    // Eight cells away only the linear bank remains: t = 0.2 is below 0.8.
    EXPECT_FLOAT_EQ(r.layer->deposition.get(508, 300), e * (0.5f * (400 - 8.0f * 40 * 0.7f)));
}

TEST(Rivers, TinyResolutionPaintsTheCellItself) {
    River r(16);
    r.layer->flow.set(7, 9, 500);
    r.layer->flow.set(0, 0, 1); // one passage paints nothing
    r.rows(&Erosion::paintBanks);
    const float e = Erosion::bankConstants(16).gain;
    EXPECT_FLOAT_EQ(r.layer->deposition.get(7, 9), e * (0.5f * 500 + 2000 + 5000));
    float others = 0;
    for (size_t i = 0; i < r.layer->deposition.size(); ++i)
        others += r.layer->deposition.data()[i];
    EXPECT_EQ(others, r.layer->deposition.get(7, 9));
}

TEST(Rivers, TinyResolutionCarvesThroughout) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    for (int32_t n : {1, 2, 5, 16, 40}) {
        SCOPED_TRACE(testing::Message() << "N " << n);
        River r(n, 0.8);
        r.landscape();
        WorkerPool pool(4);
        EXPECT_TRUE(r.erosion.carveRivers(pool));
        for (size_t i = 0; i < r.layer->height.size(); ++i) {
            EXPECT_TRUE(std::isfinite(r.layer->height.data()[i]));
            EXPECT_TRUE(std::isfinite(r.layer->deposition.data()[i]));
            EXPECT_TRUE(std::isfinite(r.layer->waterSurface->data()[i]));
        }
    }
}

TEST(Rivers, SmoothTerrainAtACornerAndOnTheBanks) {
    River r(8);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            r.layer->height.set(x, y, float(x * 7 + y * y));
    const float h00 = 0, h10 = 7, h01 = 1, h11 = 8;
    const float w0 = 0.195346f, w1 = 0.123317f, w2 = 0.077847f;
    const float corner = (w0 * h00 + w1 * h10 + w1 * h01 + w2 * h11) / (w0 + w1 + w1 + w2);
    r.layer->deposition.set(3, 4, 0.7f);
    r.layer->deposition.set(4, 4, 0.6f);
    r.erosion.iteration = 0;
    r.rows(&Erosion::smoothTerrain);
    EXPECT_FLOAT_EQ(r.layer->scratch.get(0, 0), corner);
    EXPECT_NE(r.layer->scratch.get(4, 4), r.layer->height.get(4, 4)); // every cell
    r.erosion.iteration = 1;
    r.rows(&Erosion::smoothTerrain);
    EXPECT_EQ(r.layer->scratch.get(0, 0), r.layer->height.get(0, 0));
    EXPECT_EQ(r.layer->scratch.get(4, 4), r.layer->height.get(4, 4)); // banks 0.6: not above
    EXPECT_NE(r.layer->scratch.get(3, 4), r.layer->height.get(3, 4));
}

TEST(Rivers, CarvingMatchesThePlainPassesOnAnyNumberOfWorkers) {
    // The lakes loop skips tiles that cannot change and the banks are
    // painted in bands; neither may change a single bit.
    DialogsAllowed dialogs;
    trMessageCapture capture;
    struct Case {
        const char* name;
        int32_t n;
        double lakes;
        void (*setup)(River&);
    };
    const Case cases[] = {
        {"bumpy lakes with outlets", 80, 0.5, [](River& r) { r.landscape(); }},
        // The drain front leaves the middle cell one cell per iteration and
        // crosses the tile edges (every 32 columns) in both directions.
        {"level lake drained in its middle", 80, 1,
         [](River& r) {
             r.landscape();
             r.layer->height.fill(45);
             r.layer->looseLayer.fill(5);
             r.layer->height.set(40, 40, 40);
             r.layer->looseLayer.set(40, 40, 0);
             r.erosion.maxLooseLayer = 5;
             // A dry cell whose height the first iteration leaves at -0 and
             // the second turns into +0, in a tile without water.
             for (int32_t x = 0; x < 32; ++x)
                 r.layer->looseLayer.set(x, 75, 0);
             r.layer->height.set(10, 75, -0.0f);
             r.layer->scratch.set(10, 75, -0.0f);
         }},
        // Strong rivers whose banks reach 5 rows, across several bands.
        {"wide banks", 256, 0,
         [](River& r) {
             r.landscape();
             for (int32_t y = 0; y < 256; ++y)
                 for (int32_t x = 0; x < 256; ++x)
                     if (hash(x, y) % 97 == 0)
                         r.layer->flow.set(x, y, uint16_t(850 + hash(y, x) % 140));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        River plain(c.n, c.lakes);
        c.setup(plain);
        const size_t wetBefore = plain.wetCells();
        plainCarving(plain);
        if (c.lakes > 0) {
            ASSERT_LT(plain.wetCells(), wetBefore); // the outlets drained some of it
        }
        for (int workers : {1, 4, 9}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            River r(c.n, c.lakes);
            c.setup(r);
            WorkerPool pool(workers);
            ASSERT_TRUE(r.erosion.carveRivers(pool));
            expectSameGrids(*r.layer, *plain.layer);
        }
        if (c.lakes > 0) {
            // The lakes loop alone: an abort seen in its last iteration
            // leaves the grids of the N plain pass pairs.
            River loopOnly(c.n, c.lakes);
            c.setup(loopOnly);
            River plainLoop(c.n, c.lakes);
            c.setup(plainLoop);
            plainCarving(plainLoop, c.n);
            const int32_t last = c.n - 1;
            loopOnly.host.abortFlag = &loopOnly.erosion.abortRequested;
            loopOnly.host.abortAt = int(float(last) / float(c.n) * 450.0f + 510.0f);
            WorkerPool pool(4);
            ASSERT_FALSE(loopOnly.erosion.carveRivers(pool));
            ASSERT_EQ(loopOnly.erosion.iteration, last);
            EXPECT_TRUE(sameBytes(loopOnly.layer->height, plainLoop.layer->height));
            EXPECT_TRUE(sameBytes(loopOnly.layer->looseLayer, plainLoop.layer->looseLayer));
            EXPECT_TRUE(sameBytes(loopOnly.layer->scratch, plainLoop.layer->scratch));
        }
    }
}

TEST(Rivers, AbortInTheLakesLoopStopsAfterItsPassPair) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    struct Case {
        const char* how;
        bool before;     // flag set before carving (as by another thread)
        int abortAt;     // else: the progress post at which the user aborts
        int32_t stopped; // iteration in which the abort is seen
    };
    for (Case c : {Case{"set before", true, 0, 0}, Case{"from the window", false, 560, 2}}) {
        SCOPED_TRACE(c.how);
        River r(16, 0.5);
        r.landscape();
        r.erosion.resultsValid = true;
        r.erosion.needsErosion = false;
        r.erosion.abortRequested = c.before;
        r.host.abortFlag = &r.erosion.abortRequested;
        r.host.abortAt = c.abortAt;
        WorkerPool pool(3);
        EXPECT_FALSE(r.erosion.carveRivers(pool));
        EXPECT_EQ(r.erosion.iteration, c.stopped);
        EXPECT_FALSE(r.erosion.resultsValid);
        EXPECT_TRUE(r.erosion.needsErosion);
        River expected(16, 0.5);
        expected.landscape();
        plainCarving(expected, c.stopped + 1);
        EXPECT_TRUE(sameBytes(r.layer->height, expected.layer->height));
        EXPECT_TRUE(sameBytes(r.layer->looseLayer, expected.layer->looseLayer));
        // No later pass ran.
        EXPECT_EQ(r.layer->waterSurface->get(3, 3), LandscapeLayer::noWaterSurface);
    }
}

TEST(Rivers, LakesLoopOnManyTilesMatchesThePlainPasses) {
    // Enough water changing at once for the workers to take the tiles: a
    // lake over the whole grid whose ragged surface settles everywhere.
    DialogsAllowed dialogs;
    trMessageCapture capture;
    auto setup = [](River& r) {
        for (int32_t y = 0; y < r.n(); ++y)
            for (int32_t x = 0; x < r.n(); ++x) {
                float water = 5.0f + 0.3f * unit(x, y);
                r.layer->height.set(x, y, 40.0f + water);
                r.layer->looseLayer.set(x, y, water);
            }
        r.layer->height.set(200, 300, 40);
        r.layer->looseLayer.set(200, 300, 0);
        r.erosion.maxLooseLayer = 5.3f;
    };
    River r(512, 1);
    setup(r);
    r.host.abortFlag = &r.erosion.abortRequested;
    r.host.abortAt = 515; // posted in iteration 6
    WorkerPool pool(6);
    ASSERT_FALSE(r.erosion.carveRivers(pool));
    ASSERT_EQ(r.erosion.iteration, 6);
    River plain(512, 1);
    setup(plain);
    plainCarving(plain, 7);
    EXPECT_TRUE(sameBytes(r.layer->height, plain.layer->height));
    EXPECT_TRUE(sameBytes(r.layer->looseLayer, plain.layer->looseLayer));
    EXPECT_TRUE(sameBytes(r.layer->scratch, plain.layer->scratch));
}

TEST(Rivers, AbortedRiverRunSkipsFinishMaps) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    River r(16, 0.5);
    r.parameters.erosion_duration = 0;
    r.parameters.fluvial_erosion_strength = 0;
    applyParameters(r.parameters, r.erosion);
    r.erosion.threadCount = 2;
    r.layer->sourceHeight->fill(10);
    r.layer->looseLayer.set(4, 4, 2); // water kept from an earlier run
    r.layer->deposition.set(1, 1, 500);
    r.host.abortFlag = &r.erosion.abortRequested;
    r.host.abortAt = 520;
    EXPECT_FALSE(r.erosion.runErosion());
    EXPECT_FALSE(r.erosion.resultsValid);
    EXPECT_TRUE(r.erosion.needsErosion);
    EXPECT_NE(r.layer->flow.get(4, 4), 30000);     // finishMaps did not mark the lake
    EXPECT_EQ(r.layer->deposition.get(1, 1), 500); // nor rescale the banks
    EXPECT_EQ(std::count(r.host.posts.begin(), r.host.posts.end(), 1000), 0);
}

TEST(Rivers, ADepthScaleOfZeroCountsLakesAsFullRivers) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    River r(32, 1);
    r.landscape();
    r.erosion.maxRiversDepth = 0;
    WorkerPool pool(2);
    EXPECT_TRUE(r.erosion.carveRivers(pool));
    for (size_t i = 0; i < r.layer->waterSurface->size(); ++i)
        ASSERT_TRUE(std::isfinite(r.layer->waterSurface->data()[i])) << i;
}

TEST(Rivers, RiverModeRunAt128) {
    DialogsAllowed dialogs;
    trMessageCapture capture;
    River r(128, 0.7);
    r.parameters.erosion_scale = 2000; // the pyramid as a user would have it
    applyParameters(r.parameters, r.erosion);
    r.erosion.threadCount = 4;
    for (int32_t y = 0; y < 128; ++y)
        for (int32_t x = 0; x < 128; ++x) {
            float h = 600.0f * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.04f) +
                      300.0f * std::sin(float(x + 2 * y) * 0.11f) + 40.0f * unit(x, y);
            r.layer->sourceHeight->set(x, y, h);
        }
    ASSERT_TRUE(r.erosion.runErosion());
    const LandscapeLayer& l = *r.layer;
    size_t lake = 0, under = 0;
    for (int32_t y = 0; y < 128; ++y)
        for (int32_t x = 0; x < 128; ++x) {
            ASSERT_TRUE(std::isfinite(l.waterSurface->get(x, y))) << x << ", " << y;
            float banks = l.deposition.get(x, y);
            ASSERT_TRUE(banks >= 0 && banks <= 1000) << banks;
            if (l.looseLayer.get(x, y) > 0) {
                ++lake;
                under += l.height.get(x, y) < l.waterSurface->get(x, y);
            }
        }
    ASSERT_GT(lake, 0u) << "the droplets filled no pit";
    EXPECT_GT(double(under), 0.9 * double(lake));
}
