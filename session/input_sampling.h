// Sampling of an input terrain into a grid of the erosion state, at the
// centre of every cell, as the node samples its input.
#pragma once

#include "engine/erosion.h"
#include "host/app/heightmap.h"

#include <vector>

namespace vantrel::session {

// World X of the centres of the cells of a row (resolution entries) and world
// Z of the centre of a row, exactly as terrain sampling steps over the area.
std::vector<float> cellCentresX(const Erosion& erosion);
float cellCentreZ(const Erosion& erosion, int32_t row);

// Fills the given grid of the erosion state's layer (sourceHeight or mask)
// from the source at the centre of every cell, rows shared among the pool's
// workers, with the sampling's progress reports when report is set. Returns
// false when abortRequested was set meanwhile.
bool sampleGrid(const cli::HeightSource& source, Erosion& erosion, Grid& grid, WorkerPool& pool,
                bool report = true);

} // namespace vantrel::session
