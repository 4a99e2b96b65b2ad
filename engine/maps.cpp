// Placeholder: the derived maps come with their own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::computeMapScales(WorkerPool*) {}
void Erosion::rowMaxima(int32_t) {}

} // namespace vantrel
