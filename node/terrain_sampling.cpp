// Terrain sampling: the input terrain read into the full-resolution layer.
// One host displacement per cell, at the cell's centre on the ground plane
// (y = 0), through a shading state of each sampling thread's own; with a
// mask, the mask shader's colour on the displaced surface at the same point.
// Rows are handed out one at a time, so the threads share the work as it
// comes.
#include "engine/worker_threads.h"
#include "node/erosion_shader.h"
#include "terrain/shading_point.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vantrel {

float sampleInputHeight(ErosionShader& node, const trVector& point, trShadingInterface& si) {
    return sampleInputHeight(node.InputShader(), point, si);
}

float sampleMaskValue(ErosionShader& node, const trVector& point, trShadingInterface& si) {
    auto* mask = dynamic_cast<trShader*>(node.maskShader.LinkedNode(true));
    if (!mask)
        return 1.0f;
    const SavedShadingPoint saved(si);
    placeOnGround(si, point);
    if (trShader* input = node.InputShader())
        input->DisplaceTS(si);
    const trFCol c = mask->FColValueTS(si);
    saved.restore(si);
    return maskValue(c, node.values.invert_mask);
}

bool ErosionShader::sampleTerrain() {
    if (!ensureLayer())
        return false;
    Erosion& e = *erosion;
    e.abortRequested = false;
    e.sampleRowCounter = 0;
    const int32_t n0 = e.resolution;
    if (e.maskingMode >= 1 && e.maskingMode <= 3 && !layer->mask)
        layer->mask = std::make_unique<Grid>(n0, Grid::Unfilled{});

    const double cell = e.heightmapSize / double(n0);
    const double half = e.heightmapSize * 0.5;
    const float firstZ = float(double(e.positionZ) - half + cell * 0.5);
    const float firstX = float(double(e.positionX) - half + cell * 0.5);

    auto samplingLoop = [this, &e, n0, cell, firstZ, firstX] {
        trShadingState state;
        trShadingInterface& si = state.ShadingInterface();
        Grid& heights = *layer->sourceHeight;
        Grid* mask = layer->mask.get();
        for (int32_t r = e.sampleRowCounter.fetch_add(1); r < n0;
             r = e.sampleRowCounter.fetch_add(1)) {
            const float z = float(double(firstZ) + double(r) * cell);
            float x = firstX;
            float* heightRow = heights.row(r);
            float* maskRow = mask ? mask->row(r) : nullptr;
            for (int32_t c = 0; c < n0; ++c) {
                const trVector p{double(x), 0.0, double(z)};
                heightRow[c] = sampleInputHeight(*this, p, si);
                if (maskRow)
                    maskRow[c] = sampleMaskValue(*this, p, si);
                x = float(double(x) + cell);
                if (e.abortRequested)
                    break;
            }
            const int pm = int(double(e.sampleRowCounter.load()) / double(n0) * 1000.0);
            e.reportProgress(pm);
            e.logProgress(false, pm / 10);
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(size_t(std::max(e.threadCount, 1)));
    try {
        ThreadsWithoutInterrupts workers;
        for (int32_t i = 0; i < std::max(e.threadCount, 1); ++i)
            threads.emplace_back(samplingLoop);
    } catch (...) {
        // Those already started take the remaining rows; then the failure
        // reaches the orchestration's caller.
        for (std::thread& t : threads)
            t.join();
        throw;
    }
    for (std::thread& t : threads)
        t.join();
    e.needsSampling = e.abortRequested;
    return !e.abortRequested;
}

} // namespace vantrel
