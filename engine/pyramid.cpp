// Placeholder: the resolution pyramid comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::erodeCoarserLevel(WorkerPool&) {}

float LandscapeLayer::expandHeight(int32_t, int32_t) const { return 0; }
float LandscapeLayer::expandDeposition(int32_t, int32_t) const { return 0; }
float LandscapeLayer::expandLooseLayer(int32_t, int32_t) const { return 0; }
float LandscapeLayer::expandWear(int32_t, int32_t) const { return 0; }
void LandscapeLayer::reduceMaskFromFiner(int32_t) {}
void LandscapeLayer::reduceHeightFromFiner(int32_t) {}
void LandscapeLayer::storeDetailInFiner(int32_t) {}
void LandscapeLayer::expandIntoFiner(int32_t) {}

} // namespace vantrel
