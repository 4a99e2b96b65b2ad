#include "engine/erosion.h"

#include "engine/random.h"
#include "engine/settings.h"
#include "host/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace vantrel;

TEST(Random, GeneratorStepAndUniform) {
    EXPECT_EQ(rngStep(0), 586950981u);
    EXPECT_EQ(rngStep(1), 1402024253u + 586950981u);
    EXPECT_EQ(rngUniform(0), 0.0f);
    EXPECT_EQ(rngUniform(0xFFFFFFFFu), 1.0f); // rounds up in single precision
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
