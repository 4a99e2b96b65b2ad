// The droplet kernel of an earlier version, for comparison in the benchmark.
#pragma once

#include "engine/erosion.h"

namespace vantrel::reference {

// One droplet, as Erosion::runDroplet ran it before (same grids, same
// fields of e; takes its random numbers from e.rngState under e.rngLock).
void runDroplet(Erosion& e, int32_t index);

} // namespace vantrel::reference
