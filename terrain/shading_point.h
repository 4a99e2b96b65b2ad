// The point a shading interface holds, as the terrain operations read the
// input network at it: saved and restored whole (three positions, three
// normals), placed on the ground plane with every normal up, and the input
// terrain's height and a mask's value there.
#pragma once

#include "host/shader.h"

namespace vantrel {

struct SavedShadingPoint {
    explicit SavedShadingPoint(trShadingInterface& si)
        : p(si.P()), pg(si.Pg()), pt(si.Pt()), n(si.N()), ng(si.Ng()), nt(si.Nt()) {}
    void restore(trShadingInterface& si) const {
        si.P() = p;
        si.Pg() = pg;
        si.Pt() = pt;
        si.N() = n;
        si.Ng() = ng;
        si.Nt() = nt;
    }
    trVector p, pg, pt, n, ng, nt;
};

// All three positions at point, all three normals (0, 1, 0).
void placeOnGround(trShadingInterface& si, const trVector& point);

// The vertical displacement of the input terrain at the flat point (x, 0, z)
// with every normal up; si is left as it was. 0 without an input.
float sampleInputHeight(trShader* input, const trVector& point, trShadingInterface& si);

// A mask's value from its colour: the luminance (green 0.7152, red 0.2125,
// blue 0.0724, in this order, single precision), or 1 minus it when
// inverted. The weights add up to 1.0001: white is held at 1, so that it
// neither strengthens the node's effect beyond an unmasked one nor, inverted,
// turns negative.
float maskValue(const trFCol& colour, bool invert);

} // namespace vantrel
