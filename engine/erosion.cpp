#include "engine/erosion.h"

#include "engine/random.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vantrel {

Erosion::Erosion(ProgressHost* owner) : shader(owner) {
    // 32 unit vectors in the plane that jitter the droplets' directions.
    uint32_t x = 7;
    for (auto& entry : directionTable) {
        x = rngStep(x);
        float a = 2.0f * rngUniform(x) - 1.0f;
        x = rngStep(x);
        float b = 2.0f * rngUniform(x) - 1.0f;
        float l = std::sqrt(a * a + b * b);
        entry[0] = a * (1.0f / l);
        entry[1] = b * (1.0f / l);
    }
}

void Erosion::copySourceHeights(int32_t y) {
    std::copy_n(layer->sourceHeight->row(y), layer->resolution, layer->height.row(y));
}

void Erosion::finishMaps(int32_t y) {
    const int32_t n = layer->resolution;
    float* deposition = layer->deposition.row(y);
    const float* loose = layer->looseLayer.row(y);
    if (riversMode) {
        // Lakes show as strong flow; the banks map is rescaled to 0 .. 1000.
        uint16_t* flow = layer->flow.row(y);
        for (int32_t x = 0; x < n; ++x) {
            if (loose[x] > 0.0f)
                flow[x] = 30000;
            deposition[x] = std::min(std::max(1.25f * deposition[x] - 250.0f, 0.0f), 1000.0f);
        }
    } else {
        // The loose material left on the terrain counts as deposition.
        for (int32_t x = 0; x < n; ++x)
            deposition[x] += loose[x];
    }
}

bool Erosion::runErosion() {
    assert(layer && layer->level == 0 && layer->resolution == resolution && layer->sourceHeight);
    lastClockMs = 0;
    abortRequested = false;
    passTimes = {};
    layer->cellSize = float(heightmapSize / double(resolution));

    // Destroyed on every way out: the early return of an aborted river run
    // and any allocation failure in the passes below.
    WorkerPool pool(threadCount);
    const int32_t n0 = resolution;
    workTotal = double(n0) * 1e-5 * double(n0) * double(n0);
    workDone = 0;

    runPass(pool, &Erosion::copySourceHeights, n0);

    thermalFractionPending = true;
    thermalLevelWeight = 1.0f;
    // An abort inside the pyramid still brings layer back to level 0 with
    // every coarse level released; the levels after it stop after their
    // first iteration.
    if (fluvialLevels > 1.0)
        erodeCoarserLevel(pool);
    erodeLevel(pool);
    computeMapScales(&pool);

    if (riversMode) {
        PassTimes::Scope timer(passTimes.rivers);
        if (!carveRivers(pool))
            return false;
    }

    {
        PassTimes::Scope timer(passTimes.maps);
        runPass(pool, &Erosion::finishMaps, n0);
    }
    reportProgress(1000);
    // One reading of the flag: an abort arriving between two readings must
    // not give a failed run that claims to be up to date.
    const bool aborted = abortRequested.load();
    needsErosion = aborted;
    // A completed run holds complete results even when no loop iteration
    // ran to say so (an erosion duration below one iteration).
    if (!aborted)
        resultsValid = true;
    return !aborted;
}

} // namespace vantrel
