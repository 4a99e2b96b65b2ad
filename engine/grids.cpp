/*
 * Obtains the cell memory behind the rasters and builds a layer's grids on it. A side length
 * passes through cellCount before its byte size reaches allocateCells; both fail with
 * std::bad_alloc, which levelZeroFits turns into false.
 */
#include "engine/grids.h"

#include <cstdlib>
#include <iterator>
#include <new>
#include <sys/mman.h>

namespace vantrel {

namespace {
constexpr size_t hugePage = size_t(2) << 20;
}

void CellFree::operator()(void* p) const noexcept {
    std::free(p);
}

void* allocateCells(size_t bytes) {
    // malloc(0) may return null, which the check below would take for exhausted memory.
    if (bytes == 0)
        bytes = 1;
    void* p = nullptr;
    if (bytes >= hugePage) {
        // aligned_alloc wants a multiple of the alignment: 3 MiB becomes 4 MiB.
        size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        p = std::aligned_alloc(hugePage, rounded);
        if (p)
            madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes);
    }
    if (!p)
        throw std::bad_alloc();
    return p;
}

size_t cellCount(int32_t n) {
    // 46340 squared is 2147395600, just under 2^31; 46341 squared exceeds it.
    if (n <= 0 || n > 46340)
        throw std::bad_alloc();
    return size_t(n) * size_t(n);
}

LandscapeLayer::LandscapeLayer(int32_t level, int32_t resolution)
    : resolution(resolution), level(level), height(resolution, 0.0f), scratch(resolution, 0.0f),
      sourceHeight(level == 0 ? std::make_unique<Grid>(resolution, 0.0f) : nullptr),
      deposition(resolution, 0.0f), looseLayer(resolution, 0.0f), wear(resolution, 0.0f),
      flow(resolution), streamline(level == 0 ? std::make_unique<ByteGrid>(resolution) : nullptr) {}

bool LandscapeLayer::levelZeroFits(int32_t resolution) {
    try {
        const size_t cells = cellCount(resolution);
        // The grids of a level-0 layer, by the bytes of a cell: six of floats,
        // the flow counts and the streamline bytes.
        constexpr size_t cellBytes[] = {4, 4, 4, 4, 4, 4, 2, 1};
        // Holding all eight blocks at once tests their sum, and a throw midway frees those already
        // reserved.
        std::unique_ptr<void, CellFree> reserved[std::size(cellBytes)];
        for (size_t i = 0; i < std::size(cellBytes); ++i)
            reserved[i].reset(allocateCells(cells * cellBytes[i]));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Grid& LandscapeLayer::ensureWaterSurface() {
    // An existing surface keeps its contents; only a new one is filled.
    if (!waterSurface)
        waterSurface = std::make_unique<Grid>(resolution, noWaterSurface);
    return *waterSurface;
}

} // namespace vantrel
