// The colours of bare terrain, shared by the renderer's terrain material and
// the preview picture of a run, so that a still and a preview agree.
//
// Colours are display values (sRGB-encoded, 0 to 1). The ground follows the
// height within the area's range: green lowlands, brown slopes, pale rock
// high up; steep faces show rock, snow lies above a line near the top of the
// range where the slope holds it, loose material (deposition) is lighter
// and warmer, and wet channels (flow) are darker.
#pragma once

#include <algorithm>
#include <cmath>

namespace vantrel::host {

struct PaletteColour {
    float r = 0, g = 0, b = 0;
};

inline PaletteColour mixColour(PaletteColour a, PaletteColour b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

inline float smoothStep(float edge0, float edge1, float x) {
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Hypsometric tint from low green through brown to pale rock, e = 0 .. 1.
inline PaletteColour elevationColour(float e) {
    const PaletteColour low{0.55f, 0.66f, 0.45f}, mid{0.72f, 0.62f, 0.46f},
        high{0.90f, 0.88f, 0.84f};
    e = std::clamp(e, 0.0f, 1.0f);
    return e < 0.5f ? mixColour(low, mid, e * 2) : mixColour(mid, high, e * 2 - 1);
}

// Open water in the preview's channels.
inline constexpr PaletteColour channelWater{0.16f, 0.42f, 0.86f};

// What the ground is made of at one point.
struct GroundPoint {
    float elevation = 0;  // height within the area's range, 0 (lowest) to 1 (highest)
    float slope = 0;      // rise over run
    float deposition = 0; // loose material, 0 (none) to 1 (a thick layer)
    float wetness = 0;    // running water, 0 (dry) to 1 (a main channel)
};

// The colour of bare ground.
inline PaletteColour groundColour(const GroundPoint& p) {
    const PaletteColour rock{0.47f, 0.44f, 0.41f}, snow{0.94f, 0.95f, 0.97f},
        sediment{0.80f, 0.71f, 0.55f}, wet{0.30f, 0.29f, 0.27f};
    PaletteColour c = elevationColour(p.elevation);
    // Loose material, lighter and warmer; it lies on gentle slopes.
    const float loose = std::sqrt(std::clamp(p.deposition, 0.0f, 1.0f));
    c = mixColour(c, sediment, 0.65f * loose * (1 - smoothStep(0.4f, 0.9f, p.slope)));
    // Rock where the slope is too steep for soil (about 37 to 52 degrees).
    c = mixColour(c, rock, 0.85f * smoothStep(0.75f, 1.3f, p.slope));
    // Snow above a line at 80 % of the range, where the slope holds it.
    c = mixColour(c, snow,
                  smoothStep(0.78f, 0.86f, p.elevation) * (1 - smoothStep(0.8f, 1.3f, p.slope)));
    // Wet channels are darker.
    c = mixColour(c, wet, 0.35f * std::clamp(p.wetness, 0.0f, 1.0f));
    return c;
}

// Wetness from a flow value and the flow at which channels are full (a high
// percentile of the wet ground): faint trickles stay dry, channels turn wet.
inline float wetnessOf(float flow, float fullFlow) {
    if (!(fullFlow > 0) || !(flow > 0))
        return 0;
    const float t = std::min(std::log1p(flow) / std::log1p(fullFlow), 1.0f);
    return std::clamp((t - 0.5f) / 0.5f, 0.0f, 1.0f);
}

} // namespace vantrel::host
