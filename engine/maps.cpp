// Scales of the derived maps.
//
// Deposition and wear are amounts of material in world units, so their
// ranges differ from run to run. The largest loose layer, wear and deposition
// (plus the loose layer that the end of the run adds to it) are found here,
// and the reciprocals make the normalised maps reach 1.0 at their largest
// value. Each row finds its own maxima; the rows are folded on the calling
// thread, so no worker shares an accumulator.
#include "engine/erosion.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vantrel {

namespace {

// 1 / largest value in single precision. A map without any positive value
// (or with one so small that its reciprocal overflows) gets 1.0, so that an
// all-zero map stays zero when normalised instead of becoming 0 * inf.
double reciprocalScale(float largest) {
    const float scale = 1.0f / largest;
    return std::isfinite(scale) ? double(scale) : 1.0;
}

} // namespace

void Erosion::rowMaxima(int32_t y) {
    const int32_t n = layer->resolution;
    const float* loose = layer->looseLayer.row(y);
    const float* wear = layer->wear.row(y);
    const float* deposition = layer->deposition.row(y);
    float maxLoose = 0.0f, maxW = 0.0f, maxDep = 0.0f;
    for (int32_t x = 0; x < n; ++x) {
        maxLoose = std::max(maxLoose, loose[x]);
        maxDep = std::max(maxDep, deposition[x] + loose[x]);
        maxW = std::max(maxW, wear[x]);
    }
    rowMaxLooseLayer[size_t(y)] = maxLoose;
    rowMaxWear[size_t(y)] = maxW;
    rowMaxDeposition[size_t(y)] = maxDep;
}

void Erosion::computeMapScales(WorkerPool* pool) {
    PassTimes::Scope timer(passTimes.maps);
    maxLooseLayer = maxWear = maxDeposition = 0.0f;
    const int32_t n = layer->resolution;

    // The per-row arrays live only for this call, also when the pool cannot
    // be started.
    struct RowArrays {
        Erosion& e;
        ~RowArrays() {
            std::vector<float>().swap(e.rowMaxLooseLayer);
            std::vector<float>().swap(e.rowMaxWear);
            std::vector<float>().swap(e.rowMaxDeposition);
        }
    } release{*this};
    rowMaxLooseLayer.assign(size_t(n), 0.0f);
    rowMaxWear.assign(size_t(n), 0.0f);
    rowMaxDeposition.assign(size_t(n), 0.0f);

    std::unique_ptr<WorkerPool> ownPool;
    if (!pool) {
        ownPool = std::make_unique<WorkerPool>(threadCount);
        pool = ownPool.get();
    }
    runPass(*pool, &Erosion::rowMaxima, n);

    for (int32_t y = 0; y < n; ++y) {
        maxLooseLayer = std::max(maxLooseLayer, rowMaxLooseLayer[size_t(y)]);
        maxWear = std::max(maxWear, rowMaxWear[size_t(y)]);
        maxDeposition = std::max(maxDeposition, rowMaxDeposition[size_t(y)]);
    }
    wearScale = reciprocalScale(maxWear);
    depositionScale = reciprocalScale(maxDeposition);
}

} // namespace vantrel
