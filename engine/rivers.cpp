// Placeholder: river carving comes with its own change.
#include "engine/erosion.h"

namespace vantrel {

bool Erosion::carveRivers(WorkerPool&) { return true; }
void Erosion::reduceLakes(int32_t) {}
void Erosion::drainLakes(int32_t) {}
void Erosion::smoothChannels(int32_t) {}
void Erosion::copyScratchToHeight(int32_t) {}
void Erosion::computeWaterSurface(int32_t) {}
void Erosion::carveRiverBeds(int32_t) {}
void Erosion::paintBanks(int32_t) {}
void Erosion::smoothTerrain(int32_t) {}

} // namespace vantrel
