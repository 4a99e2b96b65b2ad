// Reading the erosion grids back at any world point of the square area, and
// the weight that fades the node's effect out towards the area's border.
//
// The grids hold N x N samples over the area; sample i of a row sits at grid
// coordinate i, the near edge of the area at 0 and the far edge at N. Between
// samples a uniform quadratic B-spline smooths the terrain (it does not pass
// through the samples): at a sample it weighs its two neighbours by 1/8 and
// itself by 3/4. Outside the area the edge samples repeat outward.
//
// Everything here is a pure read of the erosion state and its current layer,
// called from many render threads at once: no lock, no allocation, nothing
// kept between calls. The caller keeps the layer alive while it renders.
#pragma once

#include "engine/erosion.h"

namespace vantrel {

struct GridCoordinates {
    float gx = 0, gz = 0;
};

// Grid coordinates of the world point (x, z), single precision.
GridCoordinates areaToGrid(const Erosion& erosion, float x, float z);

// The grid an interpolation reads, with its final scale.
enum class GridMember {
    height,
    sourceHeight,
    waterSurface,
    deposition,
    depositionPlusLooseLayer, // the two added sample by sample
    wear,
    flow,       // counts, scaled by the single-precision 0.001
    streamline, // bytes, scaled by 1/256
};

// The member's grid at the world point (x, z). A grid the layer does not hold
// (no water surface before a river run, no layer at all) reads as its fill:
// the no-water height for the water surface, 0 otherwise.
double interpolateGrid(const Erosion& erosion, GridMember member, float x, float z);

// 1 well inside the area, falling smoothly to 0 towards the border. width is
// the blend width as a fraction of the area's side; offset 0 ends the fade on
// the border line, offset 0.5 centres it there. A width of 0 gives a hard
// border (1 strictly inside, 0 on and outside the border).
double borderWeight(const Erosion& erosion, float x, float z, double width, double offset);

} // namespace vantrel
