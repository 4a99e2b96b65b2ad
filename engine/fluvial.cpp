// Placeholder: the fluvial iteration comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

void Erosion::erodeLevel(WorkerPool&) {}
void Erosion::clearLevelCounts(int32_t) {}
void Erosion::copyLooseToScratch(int32_t) {}
void Erosion::reportLevelProgress(int32_t) {}

} // namespace vantrel
