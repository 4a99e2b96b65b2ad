#include "terrain/interpolation.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

struct AreaFractions {
    float u, v; // 0 .. 1 across the area
};

AreaFractions areaFractions(const Erosion& erosion, float x, float z) {
    const float dx = x - erosion.positionX;
    const float dz = z - erosion.positionZ;
    const float h = float(erosion.heightmapSize * 0.5);
    const float side = float(erosion.heightmapSize);
    return {(h + dx) / side, (h + dz) / side};
}

// The quadratic B-spline through three neighbouring samples at t, in the
// order of operations the stored results were made with.
inline float bspline(float a, float b, float c, float t) {
    const float m1 = (a + b) * 0.5f;
    const float m2 = (b + c) * 0.5f;
    const float slope = b - a;
    return ((m2 - slope - m1) * t + slope) * t + m1;
}

// The first of the three samples the kernel reads along one axis, and where
// the point lies between them. Far points are clamped before the conversion
// to an index; the indices clamp to the grid anyway.
struct Span {
    int32_t first;
    float t;
};

inline Span span(float g) {
    const double start = std::clamp(std::trunc(double(g) - 0.5), -1.0e9, 1.0e9);
    const int32_t first = int32_t(start);
    const float t = float(double(g - float(first)) - 0.5);
    return {first, t};
}

// Reads nine samples through cell(i, j) -> float around the point.
template <class Cell>
float interpolate(const Erosion& erosion, int32_t n, float x, float z, Cell cell) {
    const GridCoordinates g = areaToGrid(erosion, x, z);
    const Span sx = span(g.gx), sz = span(g.gz);
    const int32_t last = n - 1;
    const int32_t c0 = std::clamp(sx.first, 0, last), c1 = std::clamp(sx.first + 1, 0, last),
                  c2 = std::clamp(sx.first + 2, 0, last);
    float rows[3];
    for (int k = 0; k < 3; ++k) {
        const int32_t r = std::clamp(sz.first + k, 0, last);
        rows[k] = bspline(cell(c0, r), cell(c1, r), cell(c2, r), sx.t);
    }
    return bspline(rows[0], rows[1], rows[2], sz.t);
}

template <class Raster>
double interpolateRaster(const Erosion& erosion, const Raster& grid, float x, float z) {
    const auto* cells = grid.data();
    const size_t n = size_t(grid.resolution);
    return double(interpolate(erosion, grid.resolution, x, z, [cells, n](int32_t i, int32_t j) {
        return float(cells[size_t(i) + size_t(j) * n]);
    }));
}

} // namespace

GridCoordinates areaToGrid(const Erosion& erosion, float x, float z) {
    const AreaFractions f = areaFractions(erosion, x, z);
    const float n = float(erosion.resolution);
    return {f.u * n, f.v * n};
}

double interpolateGrid(const Erosion& erosion, GridMember member, float x, float z) {
    const LandscapeLayer* layer = erosion.layer;
    if (!layer)
        return member == GridMember::waterSurface ? double(LandscapeLayer::noWaterSurface) : 0.0;
    switch (member) {
    case GridMember::height:
        return interpolateRaster(erosion, layer->height, x, z);
    case GridMember::sourceHeight:
        return layer->sourceHeight ? interpolateRaster(erosion, *layer->sourceHeight, x, z) : 0.0;
    case GridMember::waterSurface:
        return layer->waterSurface ? interpolateRaster(erosion, *layer->waterSurface, x, z)
                                   : double(LandscapeLayer::noWaterSurface);
    case GridMember::deposition:
        return interpolateRaster(erosion, layer->deposition, x, z);
    case GridMember::depositionPlusLooseLayer: {
        const float* deposition = layer->deposition.data();
        const float* loose = layer->looseLayer.data();
        const size_t n = size_t(layer->resolution);
        return double(interpolate(erosion, layer->resolution, x, z, [=](int32_t i, int32_t j) {
            const size_t at = size_t(i) + size_t(j) * n;
            return deposition[at] + loose[at];
        }));
    }
    case GridMember::wear:
        return interpolateRaster(erosion, layer->wear, x, z);
    case GridMember::flow:
        return interpolateRaster(erosion, layer->flow, x, z) * 0.0010000000474974513;
    case GridMember::streamline:
        return layer->streamline ? interpolateRaster(erosion, *layer->streamline, x, z) * 0.00390625
                                 : 0.0;
    }
    return 0.0;
}

double borderWeight(const Erosion& erosion, float x, float z, double width, double offset) {
    const AreaFractions f = areaFractions(erosion, x, z);
    // Distance from the nearer edge on each axis, in blend widths. A width of
    // 0 makes that 0 / 0 on the border itself; the NaN it gives ends as 0.
    auto closeness = [width, offset](float u) {
        double a = std::min(double(u) / width, (1.0 - double(u)) / width) + offset;
        if (a >= 1.0)
            a = 1.0;
        else if (a <= 0.0)
            a = 0.0;
        return a;
    };
    const double a = closeness(f.u), b = closeness(f.v);
    // The two edge distances combine as a Euclidean distance: curved corners.
    const double d = std::sqrt((1.0 - a) * (1.0 - a) + (1.0 - b) * (1.0 - b));
    double s = 1.0 - d;
    if (!(s > 0.0))
        s = 0.0;
    return ((s * 6.0 - 15.0) * s + 10.0) * (s * s * s);
}

} // namespace vantrel
