/*
 * Measures how far an input shader lifts a ground point, and turns a mask colour into a weight.
 */
#include "terrain/shading_point.h"

#include <algorithm>

namespace vantrel {

void placeOnGround(trShadingInterface& si, const trVector& point) {
    si.N() = si.Ng() = si.Nt() = trVector{0, 1, 0};
    si.Pt() = si.P() = si.Pg() = point;
}

float sampleInputHeight(trShader* input, const trVector& point, trShadingInterface& si) {
    if (!input)
        return 0.0f;
    const SavedShadingPoint saved(si);
    placeOnGround(si, point);
    const double y0 = si.P().y;
    input->DisplaceTS(si);
    const double h = si.P().y - y0;
    saved.restore(si);
    return float(h);
}

float maskValue(const trFCol& c, bool invert) {
    // The weights add up to 1.0001, so the cap keeps inverted white at 0 instead of slightly
    // below.
    const float l = std::min(c.green * 0.7152f + c.red * 0.2125f + c.blue * 0.0724f, 1.0f);
    return invert ? 1.0f - l : l;
}

} // namespace vantrel
