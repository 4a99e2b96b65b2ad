// Input terrain: a square heightmap read from a greyscale PNG or a raw float32
// file, read at world points with bilinear interpolation over its area.
//
// The heightmap spans exactly the square area of the node ("heightmap_size"
// around "heightmap_position"): its side x side samples sit at the centres of
// a side x side grid over that area, the top image row (the first row of a
// .r32 file) along the largest Z. Every cell of the erosion grid is read at
// its centre, as terrain sampling maps cells to world points, with bilinear
// interpolation between the four nearest samples; beyond the outermost sample
// centres the edge samples hold.
#pragma once

#include "io/raster.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::cli {

struct HeightRange {
    double lo = 0;
    double hi = 1000;
};

// side x side heights, row by row; row 0 is the top image row (largest Z).
struct Heightmap {
    int32_t side = 0;
    std::vector<float> heights;
    float minHeight = 0;
    float maxHeight = 0;
    bool fromPng = false;

    float at(int32_t column, int32_t imageRow) const {
        return heights[size_t(imageRow) * size_t(side) + size_t(column)];
    }
};

// Which square of an image of width x height pixels is read: sets window (it
// must lie inside the image) or, when none fits what the user asked for,
// error and returns false.
using ChooseSquare =
    std::function<bool(int64_t width, int64_t height, RasterWindow& window, std::string& error)>;

// Reads a heightmap: a greyscale PNG of 8 or 16 bits (1, 2 and 4 bits are
// expanded to 8), black = range.lo and white = range.hi, or a raw
// little-endian float32 file ending in .r32, heights in world units. The
// image must be square, unless choose says which square of it to read. On
// failure returns false and error names the file and what is wrong with it.
bool readHeightmap(const std::string& path, HeightRange range, Heightmap& map, std::string& error,
                   const ChooseSquare& choose = nullptr);

// The largest height, in magnitude, that the erosion takes: its single
// precision arithmetic (slopes, squared speeds) overflows on heights far
// beyond those of any terrain.
inline constexpr double largestErodibleHeight = 1e15;

// Whether every height of map (by its minHeight and maxHeight) lies within
// that; else error names the file, the first cell beyond it and its height.
bool heightsErodible(const std::string& path, const Heightmap& map, std::string& error);

// The largest side a heightmap may have, in samples.
inline constexpr uint32_t largestHeightmapSide = 65536;

// The memory of the machine, in bytes (0 when the system does not say).
uint64_t machineMemory();

// True for a file that readHeightmap reads as it is: a name ending in .r32 or
// a PNG image.
bool readsAsHeightmap(const std::string& path);

// Heights of an input terrain at world points, one row of the grid at a time.
class HeightSource {
public:
    virtual ~HeightSource() = default;
    // out[c] = height at (xs[c], z), c = 0 .. n - 1.
    virtual void sampleRow(const float* xs, int32_t n, float z, float* out) const = 0;
};

// A heightmap over a square area: its side x side samples at the centres of a
// side x side grid over the area of that size around (centreX, centreZ).
class HeightmapSource : public HeightSource {
public:
    HeightmapSource(const Heightmap& map, double centreX, double centreZ, double size);
    // The area of a node's erosion state (positionX, positionZ, heightmapSize).
    template <class Area>
    HeightmapSource(const Heightmap& map, const Area& area)
        : HeightmapSource(map, double(area.positionX), double(area.positionZ), area.heightmapSize) {
    }
    void sampleRow(const float* xs, int32_t n, float z, float* out) const override;

private:
    const Heightmap& map;
    double left;   // world X of the area's edge at the smallest X
    double bottom; // world Z of the area's edge at the smallest Z
    double sampleSpacing;
};

} // namespace vantrel::cli
