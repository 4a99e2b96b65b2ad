#include "engine/erosion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace vantrel;

namespace {

struct MapsFixture {
    Erosion erosion{nullptr};
    LandscapeLayer layer{0, 16};
    MapsFixture() {
        erosion.layer = &layer;
        erosion.threadCount = 3;
    }
    // With the run's pool or, as after reading a data file, with none.
    void compute(bool withPool) {
        if (withPool) {
            WorkerPool pool(4);
            erosion.computeMapScales(&pool);
        } else {
            erosion.computeMapScales(nullptr);
        }
    }
};

} // namespace

TEST(MapScales, LargestValuesGiveTheScales) {
    for (bool withPool : {true, false}) {
        SCOPED_TRACE(withPool ? "run's pool" : "own pool");
        MapsFixture f;
        // The largest values sit in the last row and column, which a short
        // loop or fold would miss; lower values elsewhere.
        f.layer.wear.set(15, 15, 2.5f);
        f.layer.wear.set(0, 0, 2.4f);
        f.layer.deposition.set(15, 14, 3);
        f.layer.looseLayer.set(15, 14, 1);
        f.layer.deposition.set(3, 0, 3.9f);
        f.layer.looseLayer.set(7, 15, 2);
        f.layer.looseLayer.set(6, 2, -4);
        f.compute(withPool);
        EXPECT_EQ(f.erosion.maxWear, 2.5f);
        EXPECT_EQ(f.erosion.wearScale, double(0.4f));
        EXPECT_EQ(f.erosion.maxDeposition, 4.0f); // deposition + loose layer
        EXPECT_EQ(f.erosion.depositionScale, 0.25);
        EXPECT_EQ(f.erosion.maxLooseLayer, 2.0f);
        // The normalised maps reach 1.0 at their largest cell; in fluvial
        // mode the loose layer joins the deposition at the end of the run.
        EXPECT_FLOAT_EQ(float(f.layer.wear.get(15, 15) * f.erosion.wearScale), 1.0f);
        for (int32_t y = 0; y < 16; ++y)
            f.erosion.finishMaps(y);
        EXPECT_EQ(f.layer.deposition.get(15, 14) * f.erosion.depositionScale, 1.0);
        // The per-row arrays live only during the call.
        EXPECT_TRUE(f.erosion.rowMaxWear.empty());
        EXPECT_TRUE(f.erosion.rowMaxDeposition.empty());
        EXPECT_TRUE(f.erosion.rowMaxLooseLayer.empty());
    }
}

TEST(MapScales, MapsWithoutAPositiveValueKeepFiniteScales) {
    // A reciprocal of 0 (or of a value too small for its reciprocal) would
    // turn every cell of the normalised map into 0 * inf. Such maps get the
    // scale 1, so an all-zero map stays zero.
    struct Case {
        const char* name;
        float value;
    };
    for (Case c : {Case{"all zero", 0.0f}, Case{"only negative", -2.0f},
                   Case{"reciprocal overflows", 1e-39f}}) {
        SCOPED_TRACE(c.name);
        MapsFixture f;
        f.layer.wear.fill(c.value);
        f.layer.deposition.fill(c.value);
        f.erosion.wearScale = f.erosion.depositionScale = -1;
        f.compute(false);
        EXPECT_EQ(f.erosion.wearScale, 1.0);
        EXPECT_EQ(f.erosion.depositionScale, 1.0);
        for (size_t i = 0; i < f.layer.wear.size(); ++i) {
            ASSERT_TRUE(std::isfinite(f.layer.wear.data()[i] * f.erosion.wearScale));
            ASSERT_TRUE(std::isfinite(f.layer.deposition.data()[i] * f.erosion.depositionScale));
        }
        if (c.value == 0.0f) {
            EXPECT_EQ(f.layer.wear.get(4, 4) * f.erosion.wearScale, 0.0);
        }
    }
}

TEST(MapScales, AfterReadingADataFileTheLooseLayerIsEmpty) {
    MapsFixture f;
    f.layer.deposition.set(9, 4, 6);
    f.compute(false);
    EXPECT_EQ(f.erosion.maxDeposition, 6.0f);
    EXPECT_EQ(f.erosion.maxLooseLayer, 0.0f);
    EXPECT_EQ(f.erosion.depositionScale, double(1.0f / 6.0f));
    EXPECT_EQ(f.erosion.wearScale, 1.0); // no wear stored
}
