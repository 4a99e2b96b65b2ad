#include "host/app/demo_terrain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace vantrel::cli {

namespace {

constexpr double pi = 3.14159265358979323846;

uint32_t latticeHash(int32_t x, int32_t y) {
    uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

// 256 unit gradients around the circle.
struct GradientTable {
    double x[256], y[256];
    GradientTable() {
        for (int i = 0; i < 256; ++i) {
            x[i] = std::cos(2 * pi * i / 256);
            y[i] = std::sin(2 * pi * i / 256);
        }
    }
};
const GradientTable gradients;

double corner(int32_t ix, int32_t iy, double dx, double dy) {
    uint32_t k = latticeHash(ix, iy) & 255u;
    return gradients.x[k] * dx + gradients.y[k] * dy;
}

double fade(double t) {
    return t * t * t * (t * (t * 6 - 15) + 10);
}

// Gradient noise, roughly -1 .. 1.
double noise(double x, double y) {
    double fx = std::floor(x), fy = std::floor(y);
    int32_t ix = int32_t(fx), iy = int32_t(fy);
    double dx = x - fx, dy = y - fy;
    double u = fade(dx), v = fade(dy);
    double a = corner(ix, iy, dx, dy), b = corner(ix + 1, iy, dx - 1, dy);
    double c = corner(ix, iy + 1, dx, dy - 1), d = corner(ix + 1, iy + 1, dx - 1, dy - 1);
    double bottom = a + (b - a) * u, top = c + (d - c) * u;
    return 1.4 * (bottom + (top - bottom) * v);
}

// Ridged multifractal, 0 .. 1: sharp crests where the noise crosses zero;
// each octave is weighted by the one before, so the fine ridges sit on the
// crests and the valleys between stay smooth.
double ridged(double x, double y) {
    double sum = 0, norm = 0, amplitude = 1, weight = 1;
    for (int octave = 0; octave < 7; ++octave) {
        double s = 1 - std::abs(noise(x, y));
        s *= s * weight;
        weight = std::clamp(s * 2.0, 0.0, 1.0);
        sum += s * amplitude;
        norm += amplitude;
        amplitude *= 0.5;
        // Rotate and rescale between octaves so the lattice does not show.
        double rx = 1.6 * x - 1.2 * y + 17.3, ry = 1.2 * x + 1.6 * y - 9.1;
        x = rx;
        y = ry;
    }
    return sum / norm;
}

// Transverse valleys: x position (area units) at the range's axis and a phase.
struct Valley {
    double s, phase, depth;
};
constexpr Valley valleys[] = {
    {-0.31, 0.4, 0.8}, {-0.07, 2.1, 0.9}, {0.17, 4.0, 0.75}, {0.36, 5.2, 0.85}};
static_assert(std::size(valleys) == DemoTerrain::valleyCount);

} // namespace

double DemoTerrain::height(double x, double z) {
    return height(column(x), row(z));
}

DemoTerrain::Row DemoTerrain::row(double z) {
    Row r;
    r.z = z;
    const double t = z / 10000.0;
    for (int k = 0; k < valleyCount; ++k)
        r.valleyCentres[k] = valleys[k].s + 0.05 * std::sin(9 * t + valleys[k].phase);
    return r;
}

DemoTerrain::Column DemoTerrain::column(double x) {
    Column c;
    c.x = x;
    const double s = x / 10000.0;
    // The range runs along X on a gently bending axis.
    c.axis = 0.08 * std::sin(2 * pi * 0.6 * s + 0.7);
    c.crest = 0.75 + 0.25 * noise(s * 2.5, 0.3);
    return c;
}

double DemoTerrain::height(const Column& column, const Row& row) {
    // Area units: the default area is -0.5 .. 0.5 on both axes.
    const double s = column.x / 10000.0, t = row.z / 10000.0;
    const double ws = s + 0.035 * noise(s * 3 + 5.2, t * 3 + 1.3);
    const double wt = t + 0.035 * noise(s * 3 - 2.1, t * 3 + 7.7);

    const double axis = column.axis;
    const double d = (wt - axis) / 0.25;
    const double envelope = std::exp(-d * d);
    const double crest = column.crest;

    const double r = ridged(ws * 3.0, wt * 3.0);
    double h = 30 + 880 * envelope * crest * (0.25 + 0.75 * r) + 110 * (1 - envelope) * r;

    // Valleys that cross the range, widening and falling away from its axis.
    for (int k = 0; k < valleyCount; ++k) {
        const Valley& v = valleys[k];
        const double away = std::abs(wt - axis);
        const double centre = row.valleyCentres[k];
        const double width = 0.025 + 0.06 * away;
        const double ds = (ws - centre) / width;
        const double g = std::exp(-ds * ds);
        // The valley keeps a subdued copy of the relief above its floor.
        const double floor = 40 + 380 * envelope * envelope;
        if (h > floor)
            h = floor + (h - floor) * (1 - v.depth * g);
    }
    return std::clamp(h, lowest, highest);
}

void DemoTerrain::sampleRow(const float* xs, int32_t n, float z, float* out) const {
    const Row r = row(double(z));
    for (int32_t c = 0; c < n; ++c)
        out[c] = float(height(column(double(xs[c])), r));
}

} // namespace vantrel::cli
