// Square rasters of the terrain and the bundle of them at one resolution.
//
// Every raster is N x N cells stored row by row: the cell in column x and row
// y is element x + y * N. Columns run along world X, rows along world Z. The
// data file writes the cell arrays exactly as they are held here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantrel {

// Cell storage of one raster. Large arrays are aligned for transparent huge
// pages, which the droplets' random access over big grids benefits from.
// Throws std::bad_alloc when the memory cannot be had.
struct CellFree {
    void operator()(void* p) const noexcept;
};
void* allocateCells(size_t bytes);

// Cell count of an N x N raster. The count is a 32-bit signed quantity: a side
// whose square does not fit (above 46340) or is not positive cannot be made.
size_t cellCount(int32_t n);

template <class T> class Raster {
public:
    using value_type = T;

    int32_t resolution;

    explicit Raster(int32_t n)
        : resolution(n), storage(static_cast<T*>(allocateCells(cellCount(n) * sizeof(T)))) {}
    Raster(int32_t n, T fill) : Raster(n) { std::fill_n(storage.get(), size(), fill); }
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;

    size_t size() const { return size_t(resolution) * size_t(resolution); }
    T* data() { return storage.get(); }
    const T* data() const { return storage.get(); }
    T* row(int32_t y) { return storage.get() + size_t(y) * size_t(resolution); }
    const T* row(int32_t y) const { return storage.get() + size_t(y) * size_t(resolution); }

    size_t index(int32_t x, int32_t y) const { return size_t(x) + size_t(y) * size_t(resolution); }
    T get(int32_t x, int32_t y) const { return storage[index(x, y)]; }
    void set(int32_t x, int32_t y, T v) { storage[index(x, y)] = v; }
    T& at(int32_t x, int32_t y) { return storage[index(x, y)]; }

    void fill(T v) { std::fill_n(storage.get(), size(), v); }

protected:
    std::unique_ptr<T[], CellFree> storage;
};

// 32-bit float raster.
class Grid : public Raster<float> {
public:
    struct Unfilled {};
    // Every cell set to the fill value.
    Grid(int32_t n, float fill) : Raster(n, fill) {}
    // Cells left unset: only for grids whose every cell is written before any
    // is read (mask, detail).
    Grid(int32_t n, Unfilled) : Raster(n) {}

    void add(int32_t x, int32_t y, float v) { storage[index(x, y)] += v; }

    // How many cells hold no finite number (NaN or infinite).
    size_t nonFiniteCells() const {
        return size_t(
            std::count_if(data(), data() + size(), [](float v) { return !std::isfinite(v); }));
    }

    // x and y clamped to the grid first, so edge cells repeat outward.
    float clampedGet(int32_t x, int32_t y) const {
        int32_t last = resolution - 1;
        return get(std::clamp(x, 0, last), std::clamp(y, 0, last));
    }

    // cell += v, a negative result stored as 0; returns the change applied.
    float addNotBelowZero(int32_t x, int32_t y, float v) {
        float& cell = storage[index(x, y)];
        float old = cell;
        float sum = old + v;
        cell = sum < 0.0f ? 0.0f : sum;
        return cell - old;
    }
};

// Unsigned 16-bit counts, every cell 0 at construction.
class CountGrid : public Raster<uint16_t> {
public:
    static constexpr uint16_t saturation = 65000;

    explicit CountGrid(int32_t n) : Raster(n, 0) {}

    // Values below 65000 are incremented; 65000 and more stay. Returns the
    // resulting value.
    uint16_t saturatingIncrement(int32_t x, int32_t y) {
        uint16_t& cell = storage[index(x, y)];
        if (cell < saturation)
            ++cell;
        return cell;
    }
};

// Unsigned 8-bit values, every cell 0 at construction.
class ByteGrid : public Raster<uint8_t> {
public:
    explicit ByteGrid(int32_t n) : Raster(n, 0) {}

    void saturatingAdd(int32_t x, int32_t y, int c) {
        uint8_t& cell = storage[index(x, y)];
        cell = uint8_t(std::min(int(cell) + c, 255));
    }
    void saturatingSubtract(int32_t x, int32_t y, int c) {
        uint8_t& cell = storage[index(x, y)];
        cell = uint8_t(std::max(int(cell) - c, 0));
    }
};

// The rasters of the terrain at one resolution level. Level 0 is the full
// resolution and persists between runs; coarser levels live inside a run.
// Construction yields every grid or throws std::bad_alloc with nothing left
// allocated.
class LandscapeLayer {
public:
    static constexpr float noWaterSurface = -999000.0f;

    LandscapeLayer(int32_t level, int32_t resolution);
    LandscapeLayer(const LandscapeLayer&) = delete;

    // The bytes of the grids that a level-0 layer of this resolution holds
    // from its construction.
    static uint64_t levelZeroBytes(int32_t resolution) {
        const uint64_t cells = uint64_t(resolution) * uint64_t(resolution);
        return cells * (6 * sizeof(float) + sizeof(uint16_t) + sizeof(uint8_t));
    }
    // Whether a level-0 layer of this resolution could be allocated now: its
    // grids are reserved together and released again without a cell being
    // written, so that no page of them is ever made resident.
    static bool levelZeroFits(int32_t resolution);
    LandscapeLayer& operator=(const LandscapeLayer&) = delete;

    int32_t resolution;
    int32_t level;

    Grid height;                          // current terrain surface
    Grid scratch;                         // working grid of the thermal and river passes
    std::unique_ptr<Grid> sourceHeight;   // sampled input terrain, level 0 only
    Grid deposition;                      // deposited material; banks in river mode
    Grid looseLayer;                      // loose material; water in river mode
    Grid wear;                            // material removed
    CountGrid flow;                       // droplet passages
    std::unique_ptr<CountGrid> visits;    // only while the fluvial iteration needs it
    LandscapeLayer* finer = nullptr;      // next finer level, not owned
    std::unique_ptr<Grid> detail;         // height minus the expanded coarser height
    std::unique_ptr<Grid> mask;           // when masking is on
    std::unique_ptr<Grid> waterSurface;   // level 0, river mode
    std::unique_ptr<ByteGrid> streamline; // level 0 only

    float fluvialFraction = 1.0f;
    float thermalFactor = 1.0f;
    float cellSize = 0.0f;

    // Creates waterSurface (filled with noWaterSurface) when it is missing.
    Grid& ensureWaterSurface();

    // Cell operations of a coarse layer: its grid expanded to the cell (x, y)
    // of the next finer layer.
    float expandHeight(int32_t x, int32_t y) const;
    float expandDeposition(int32_t x, int32_t y) const;
    float expandLooseLayer(int32_t x, int32_t y) const;
    float expandWear(int32_t x, int32_t y) const;

    // Row passes of a coarse layer towards its finer layer.
    void reduceMaskFromFiner(int32_t row);
    void reduceHeightFromFiner(int32_t row);
    void storeDetailInFiner(int32_t row);
    void expandIntoFiner(int32_t row);
};

} // namespace vantrel
