/*
 * Turns a node's parameter values into the fields the erosion passes read, and tests beforehand
 * whether an area can be expressed in single precision. The conversion also writes corrected
 * values back into the parameters, so the caller sees the limits that were applied. River mode
 * replaces several user settings with fixed ones. Conversions to integer that could leave the
 * range go through one saturating helper.
 */
#include "engine/settings.h"

#include "engine/erosion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantrel {

namespace {
constexpr double log2e = 1.4426950408889634;
constexpr double angleLimit = 89.9990005493164; // 89.999 in single precision
constexpr double degree = 0.0174532925199433;
} // namespace

int32_t truncToInt32(double v) {
    // Casting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
    // settled before the cast.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return int32_t(v);
}

void applyNewNodeDefaults(ParameterValues& values) {
    values.base_level = 0.2;
    values.retardation_of_downcutting = 0.5;
    values.thermal_erosion_model = 1;
    values.talus_settling = 0.15;
}

void applyParameters(ParameterValues& p, Erosion& e) {
    const bool r = p.rivers_mode;
    const int32_t n = p.heightmap_resolution;

    // Must precede the copy into maskingMode below, which takes the corrected value.
    if (r && (p.masking_mode == 1 || p.masking_mode == 2))
        p.masking_mode = 0;

    e.riversMode = r;
    e.maxRiversDepth = p.max_rivers_depth;
    e.lakes = p.lakes;
    e.headwaterSpacing =
        std::sqrt(std::max(p.headwaters_density, 0.001)) * p.heightmap_size * 0.001;
    // The division n / 8 is an integer one. A 1024 grid with duration 1 gives about 62.3, stored
    // as 62.
    double m = std::pow(1024.0 / double(n), 0.25) * (double(n / 8) * 180.992) / 40.0 *
               (p.erosion_duration * 51.2) * 0.04 * 0.015 * 3.5;
    e.riverFlowThreshold = truncToInt32(std::max(m, 1.0));
    // Falls with the square of the resolution. At n = 1024 it is about 0.00066, so carveRiverBeds
    // reaches half the maximum depth at a flow near 1520.
    e.flowDepthScale =
        (2.0 * std::tan(0.688)) / (double(n) * double(n) * 10000.0 * 2.384185791015625e-07);
    e.riversWidth = p.rivers_width;
    e.seed = p.seed;
    e.heightmapSize = p.heightmap_size;
    e.positionX = float(p.heightmap_position.x);
    e.positionZ = float(p.heightmap_position.z);
    e.thermalModel = p.thermal_erosion_model;

    if (p.mask_by_shader) {
        e.maskingMode = p.masking_mode;
        if (p.masking_mode != 0)
            e.maskAsThermalStrength = p.mask_as_thermal_erosion_strength;
    } else {
        e.maskingMode = 4;
        e.maskAsThermalStrength = false;
    }

    e.iterationsPerLevel = r ? 12 : truncToInt32(p.erosion_duration * 256.0);
    e.downcutting = r ? 1.41 : p.downcutting;
    e.baseLevelTerm = p.base_level * p.base_level + 0.003;
    p.retardation_of_downcutting = std::min(p.retardation_of_downcutting, 1.0);
    // The negated test also turns NaN, which std::min lets through, into 0.
    if (!(p.retardation_of_downcutting > 0))
        p.retardation_of_downcutting = 0;
    e.retardation = r ? 0 : p.retardation_of_downcutting;
    e.rockSoftness = r ? 1.0 : p.rock_softness;
    e.erosionScale = p.erosion_scale;
    e.flowVolume = r ? 0 : p.flow_volume;
    e.randomSedimentation = r ? p.random_sedimentation * 2 + 0.001 : p.random_sedimentation;
    e.laminarFlow = p.laminar_flow;
    e.resolution = n;

    const double c0 = p.heightmap_size / double(n);
    // Base-2 logarithm of half the erosion scale in cells: with cells of size 1, a scale of 64
    // gives 5.
    e.fluvialLevels = std::log(p.erosion_scale * 0.5 / c0) * log2e;
    // Limited before thermalLevels and thermalEffectSize are derived from it.
    p.thermal_effect_size = std::min(p.thermal_effect_size, p.erosion_scale);
    e.fluvialStrength = (r ? 0.141 : p.fluvial_erosion_strength) * 0.5;
    e.thermalStrength = p.thermal_erosion_strength;
    e.thermalEnabled = r ? false : p.enable_thermal_erosion;
    e.thermalLevels = std::max(1.0, std::log(p.thermal_effect_size * 0.5 / c0) * log2e);
    e.thermalEffectSize = p.thermal_effect_size;
    // The tangent grows without bound towards 90 degrees and turns negative beyond; the limit
    // keeps it at about 57,300 or less.
    e.tanMinAngle = std::tan(std::min(p.min_angle_effected, angleLimit) * degree);
    e.tanTalusAngle = std::tan(std::min(p.talus_angle, angleLimit) * degree);
    e.smoothness = p.thermal_erosion_model == 2 ? p.smoothness : 0;
    // In steps of 1/128, truncated: 0.15 becomes 19.
    e.talusSettling = truncToInt32(p.talus_settling * 128.0);
    e.talusWashingAway = p.talus_washing_away;
}

// Returns false at the first failed test and writes error only then.
bool areaIsErodible(const ParameterValues& v, std::string& error) {
    const double size = v.heightmap_size;
    auto text = [](double x) {
        char t[32];
        std::snprintf(t, sizeof t, "%g", x);
        return std::string(t);
    };
    if (!(size > 0)) {
        error = "\"heightmap_size\" " + text(size) + ": the area's size must be above 0";
        return false;
    }
    const int32_t n = v.heightmap_resolution > 0 ? v.heightmap_resolution : 1;
    // A positive double can still become 0 or infinity as a float: a size of 1e-50 fails here.
    if (!std::isfinite(float(size)) || !(float(size / n) > 0)) {
        error = "\"heightmap_size\" " + text(size) +
                ": the cells' size is not a finite number above 0 in single precision";
        return false;
    }
    const double half = size / 2, x = v.heightmap_position.x, z = v.heightmap_position.z;
    // Position and size may each fit while an edge does not: 3e38 plus half of 1e38 exceeds the
    // float range.
    for (double edge : {x - half, x + half, z - half, z + half})
        if (!std::isfinite(float(edge))) {
            error = "\"heightmap_position\" " + text(x) + "," + text(z) +
                    ": the cells' coordinates are not finite numbers in single precision";
            return false;
        }
    return true;
}

} // namespace vantrel
