// Placeholder: thermal erosion comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::replenishLooseLayer(int32_t) {}
void Erosion::thermalExchange(int32_t) {}
void Erosion::thermalSlide(int32_t) {}
void Erosion::applyLooseLayer(int32_t) {}

} // namespace vantrel
