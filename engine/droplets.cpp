// Placeholder: droplet erosion comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::runDroplet(int32_t) {}
void Erosion::randomSedimentationPass(int32_t) {}
void Erosion::depositAtCell(float, float, float) {}

} // namespace vantrel
