/*
 * Checks how applyParameters turns a node's ParameterValues into the working fields of an Erosion.
 * Each test fills in the values, applies them and compares the results; no layer or progress host
 * is needed, so the Erosion gets a null host. The call also writes corrected values back into the
 * ParameterValues, and applying twice to one Erosion can carry a field over, so some tests check
 * both objects or reuse one.
 */
#include "engine/settings.h"

#include "engine/erosion.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantrel;

TEST(Settings, DefaultsOfANewNode) {
    ParameterValues p;
    applyNewNodeDefaults(p);
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_EQ(e.iterationsPerLevel, 38);
    EXPECT_EQ(e.riverFlowThreshold, 5);
    EXPECT_EQ(e.maskingMode, 4);
    EXPECT_FALSE(e.maskAsThermalStrength);
    EXPECT_DOUBLE_EQ(e.fluvialStrength, 0.5);
    // 250 over a cell size of 10000 / 512 = 19.53 is 12.8 cells, and log2(12.8) is about 3.68
    // levels.
    EXPECT_DOUBLE_EQ(e.fluvialLevels, std::log2(500 * 0.5 / (10000.0 / 512)));
    EXPECT_EQ(e.thermalLevels, 1.0); // 50 * 0.5 is under two cell sizes
    EXPECT_EQ(e.thermalModel, 1);
    EXPECT_EQ(e.talusSettling, 19);
    EXPECT_DOUBLE_EQ(e.baseLevelTerm, 0.2 * 0.2 + 0.003);
    EXPECT_DOUBLE_EQ(e.retardation, 0.5);
    EXPECT_DOUBLE_EQ(e.tanTalusAngle, std::tan(32 * 0.0174532925199433));
    EXPECT_DOUBLE_EQ(e.headwaterSpacing, 10.0);
    EXPECT_EQ(e.resolution, 512);
}

TEST(Settings, RiverThresholdAndDepthScaleFollowTheResolution) {
    ParameterValues p;
    p.heightmap_resolution = 1024;
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_EQ(e.riverFlowThreshold, 9);
    EXPECT_NEAR(e.flowDepthScale, 0.00066, 0.00001);
    p.heightmap_resolution = 64;
    p.erosion_duration = 0.01;
    applyParameters(p, e);
    EXPECT_EQ(e.riverFlowThreshold, 1); // never below 1
}

TEST(Settings, RiverModeOverridesTheFluvialSettings) {
    ParameterValues p;
    p.rivers_mode = true;
    p.enable_thermal_erosion = true;
    p.random_sedimentation = 0.5;
    p.flow_volume = 3;
    p.retardation_of_downcutting = 0.7;
    p.mask_by_shader = true;
    p.masking_mode = 2;
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_EQ(e.iterationsPerLevel, 12);
    EXPECT_DOUBLE_EQ(e.rockSoftness, 1.0);
    EXPECT_DOUBLE_EQ(e.fluvialStrength, 0.141 * 0.5);
    EXPECT_DOUBLE_EQ(e.downcutting, 1.41);
    EXPECT_FALSE(e.thermalEnabled);
    EXPECT_DOUBLE_EQ(e.flowVolume, 0);
    // Scaled rather than switched off like the flow volume: 0.5 becomes 1.001.
    EXPECT_DOUBLE_EQ(e.randomSedimentation, 0.5 * 2 + 0.001);
    EXPECT_DOUBLE_EQ(e.retardation, 0);
    // The override also replaces the node's own mode 2, so both objects must agree on 0.
    EXPECT_EQ(p.masking_mode, 0);
    EXPECT_EQ(e.maskingMode, 0);
}

TEST(Settings, NodeValuesNormalisedInPlace) {
    struct Case {
        double retardation, expected;
    };
    // NaN fails every ordered comparison, so it needs its own case beside the two out-of-range
    // values.
    for (Case c : {Case{1.7, 1.0}, Case{-0.3, 0.0}, Case{0.4, 0.4}, Case{NAN, 0.0}}) {
        SCOPED_TRACE(c.retardation);
        ParameterValues p;
        p.retardation_of_downcutting = c.retardation;
        Erosion e(nullptr);
        applyParameters(p, e);
        EXPECT_EQ(p.retardation_of_downcutting, c.expected);
        EXPECT_EQ(e.retardation, c.expected);
    }
    ParameterValues p;
    // Only the erosion scale is set, yet the thermal effect size must come out as 20 in both
    // objects.
    p.erosion_scale = 20;
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_EQ(p.thermal_effect_size, 20);
    EXPECT_EQ(e.thermalEffectSize, 20);
}

TEST(Settings, MaskAsThermalStrengthKeepsItsValueInBlendMode) {
    ParameterValues p;
    p.mask_by_shader = true;
    p.masking_mode = 1;
    p.mask_as_thermal_erosion_strength = true;
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_TRUE(e.maskAsThermalStrength);
    p.masking_mode = 0;
    p.mask_as_thermal_erosion_strength = false;
    // Reusing the same Erosion matters: mode 0 leaves the flag from the previous call standing,
    // although the parameter is now false.
    applyParameters(p, e);
    EXPECT_TRUE(e.maskAsThermalStrength);
    EXPECT_EQ(e.maskingMode, 0);
    p.mask_by_shader = false;
    applyParameters(p, e);
    EXPECT_FALSE(e.maskAsThermalStrength);
    EXPECT_EQ(e.maskingMode, 4);
}

TEST(Settings, HugeDurationSaturatesInsteadOfOverflowing) {
    ParameterValues p;
    // Far beyond the int range, where a plain conversion from double is undefined, so the result
    // must be clamped to 2^31 - 1.
    p.erosion_duration = 1e30;
    Erosion e(nullptr);
    applyParameters(p, e);
    EXPECT_EQ(e.iterationsPerLevel, 2147483647);
}
