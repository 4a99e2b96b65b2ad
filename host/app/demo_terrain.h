// The built-in demo terrain: a mountain range across the node's default area
// (10000 x 10000 around the origin), heights 0 to 1000 world units. Ridged
// noise of several octaves gives the crests and spurs; a few transverse
// valleys cut the range, so that an erosion shows channels, fans at the
// valley mouths and sharpened ridges. It is a function of the world point, so
// it looks the same at every resolution and extends beyond the default area.
#pragma once

#include "host/app/heightmap.h"

#include <limits>

namespace vantrel::cli {

class DemoTerrain : public HeightSource {
public:
    static constexpr double lowest = 0;
    static constexpr double highest = 1000;

    // Height at the world point (x, z).
    static double height(double x, double z);

    // What the heights along one z have in common (where the valleys run),
    // and along one x (the range's axis and crest), for callers that take
    // many points of a grid: height(column(x), row(z)) is height(x, z)
    // exactly.
    static constexpr int valleyCount = 4;
    struct Row {
        double z = std::numeric_limits<double>::quiet_NaN();
        double valleyCentres[valleyCount] = {};
    };
    struct Column {
        double x = std::numeric_limits<double>::quiet_NaN();
        double axis = 0, crest = 0;
    };
    static Row row(double z);
    static Column column(double x);
    static double height(const Column& column, const Row& row);

    void sampleRow(const float* xs, int32_t n, float z, float* out) const override;
};

} // namespace vantrel::cli
