// Placeholder: thermal erosion comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::replenishLooseLayer(int32_t) {}
void Erosion::thermalExchange(int32_t) {}
void Erosion::thermalSlide(int32_t) {}
void Erosion::applyLooseLayer(int32_t y) {
    // The new loose thickness built in scratch replaces the old one on top of
    // the bedrock; negative and not-a-number thicknesses become 0.
    const int32_t n = layer->resolution;
    float* height = layer->height.row(y);
    float* loose = layer->looseLayer.row(y);
    float* scratch = layer->scratch.row(y);
    for (int32_t x = 0; x < n; ++x) {
        float s = scratch[x];
        height[x] = (height[x] - loose[x]) + s;
        s = s > 0.0f ? s : 0.0f;
        loose[x] = s;
        scratch[x] = s;
    }
}

} // namespace vantrel
