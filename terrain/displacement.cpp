#include "terrain/displacement.h"

#include "terrain/interpolation.h"
#include "terrain/shading_point.h"

#include <algorithm>

namespace vantrel {

namespace {

constexpr trVector up{0, 1, 0};

// (1 - w) * a + w * b, component by component.
trVector mix(const trVector& a, const trVector& b, double w) {
    return {(1 - w) * a.x + w * b.x, (1 - w) * a.y + w * b.y, (1 - w) * a.z + w * b.z};
}

// The quintic smooth step 6t^5 - 15t^4 + 10t^3.
double smooth(double t) {
    return ((t * 6 - 15) * t + 10) * (t * t * t);
}

struct LookupPoint {
    float x, z;
};

LookupPoint lookupPoint(trShadingInterface& si) {
    return {float(si.Pt().x), float(si.Pt().z)};
}

} // namespace

float renderMaskValue(const RenderNode& node, trShadingInterface& si) {
    if (!node.mask)
        return 1.0f;
    const SavedShadingPoint saved(si);
    si.N() = si.Ng() = si.Nt() = up;
    if (node.input)
        node.input->DisplaceTS(si);
    const trFCol c = node.mask->FColValueTS(si);
    saved.restore(si);
    return maskValue(c, node.values.invert_mask);
}

int displaceShadingPoint(const RenderNode& node, trShadingInterface& si) {
    trShader* input = node.input;
    if (!input)
        return 1;
    if (!node.enabled) {
        input->DisplaceTS(si);
        return 1;
    }
    const Erosion& erosion = node.erosion;
    const ParameterValues& v = node.values;
    const double offset = v.outer_displacement_offset;

    if (!erosion.resultsValid) {
        // No result yet: the input's terrain inside, and outside either the
        // input's terrain too or the base surface moved by the offset.
        const trVector p0 = si.P();
        input->DisplaceTS(si);
        if (v.render_outer_terrain)
            return 1;
        const LookupPoint at = lookupPoint(si);
        const double w = borderWeight(erosion, at.x, at.z, v.border_blending, 0);
        const trVector& n = si.N();
        const trVector outer{p0.x + n.x * offset, p0.y + n.y * offset, p0.z + n.z * offset};
        si.P() = mix(outer, si.P(), w);
        return 1;
    }

    const LookupPoint at = lookupPoint(si);
    const double wB =
        borderWeight(erosion, at.x, at.z, v.border_blending, v.render_outer_terrain ? 0 : 0.5);
    const bool blendMask = erosion.maskingMode == 0;
    const double mW = blendMask ? double(renderMaskValue(node, si)) : 1.0;
    double h = interpolateGrid(erosion, GridMember::height, at.x, at.z);

    // River water: none of the input's detail under the surface and up to a
    // tenth of the deepest bed above it.
    double ww = 1;
    if (node.riversResult) {
        const double ws =
            interpolateGrid(erosion, GridMember::waterSurface, at.x, at.z) + v.water_level_adjust;
        if (ws > h) {
            ww = 0;
            if (v.render_water_surface)
                h = ws;
        } else {
            const double f = v.max_rivers_depth * 0.1;
            const double dd = h - ws;
            if (f > dd)
                ww = smooth(dd / f);
        }
    }

    // Where a blend mask is below 1 the point goes back towards the input's
    // own displaced position.
    trVector q = si.P();
    if (blendMask) {
        const SavedShadingPoint saved(si);
        input->DisplaceTS(si);
        q = si.P();
        saved.restore(si);
    }

    // Across the border the base point moves towards the input's terrain.
    if (v.render_outer_terrain && wB < 1) {
        const SavedShadingPoint saved(si);
        input->DisplaceTS(si);
        si.P() = mix(si.P(), saved.p, wB);
        si.Pg() = mix(si.Pg(), saved.pg, wB);
        si.Pt() = mix(si.Pt(), saved.pt, wB);
        si.N() = mix(si.N(), saved.n, wB);
        si.Ng() = mix(si.Ng(), saved.ng, wB);
        si.Nt() = mix(si.Nt(), saved.nt, wB);
    }

    // The input's fine details that the grid cannot hold, held back where
    // material was deposited or water flowed (they would not survive there).
    if (v.render_original_hf_details) {
        const LookupPoint d = lookupPoint(si);
        const double c = erosion.layer ? double(erosion.layer->cellSize) : 0.0;
        const double q015 = v.rivers_mode ? 0.014999999664723873 : 1.0;
        const double hIn = double(sampleInputHeight(input, {double(d.x), 0, double(d.z)}, si));
        const double hS = interpolateGrid(erosion, GridMember::sourceHeight, d.x, d.z);
        const double dep = interpolateGrid(
            erosion, v.rivers_mode ? GridMember::deposition : GridMember::depositionPlusLooseLayer,
            d.x, d.z);
        const double fl = interpolateGrid(erosion, GridMember::flow, d.x, d.z);
        const double k = std::max(0.0, 1 - (0.6 / c) * q015 * dep * v.mask_by_deposition -
                                           fl * 1000 * 0.02 * v.mask_by_flows);
        h = h + k * ww * (hIn - hS + (v.rivers_mode ? c * 0.05 : c * 0.25));
    }

    // The eroded height replaces the input's displacement along the normal.
    const double disp = (1 - wB) * offset * (v.render_outer_terrain ? 0 : 1) + h * wB;
    trVector& p = si.P();
    const trVector& n = si.N();
    const double back = (1 - mW) * wB;
    p = {p.x + n.x * disp * mW + (q.x - p.x) * back, p.y + n.y * disp * mW + (q.y - p.y) * back,
         p.z + n.z * disp * mW + (q.z - p.z) * back};
    return 1;
}

int colourShadingPoint(const RenderNode& node, trShadingInterface& si) {
    if (!node.input)
        return 0;
    node.input->ShadeTS(si);
    const Erosion& erosion = node.erosion;
    const ParameterValues& v = node.values;
    if (!node.enabled || !v.enable_maps || !erosion.resultsValid)
        return 1;

    const LookupPoint at = lookupPoint(si);
    float channel[5] = {0, 0, 0, 0, 0};
    if (node.mapSelected[0]) {
        const double dep = interpolateGrid(erosion, GridMember::deposition, at.x, at.z);
        if (node.riversResult)
            channel[0] = float(dep) * 0.001f;
        else
            channel[0] = float(v.normalize_deposition_map ? dep * erosion.depositionScale : dep);
    }
    if (node.mapSelected[1])
        channel[1] = float(interpolateGrid(erosion, GridMember::flow, at.x, at.z));
    if (node.mapSelected[2]) {
        const double wear = interpolateGrid(erosion, GridMember::wear, at.x, at.z);
        channel[2] = float(v.normalize_wear_map ? wear * erosion.wearScale : wear);
    }
    if (node.mapSelected[3])
        channel[3] = float(interpolateGrid(erosion, GridMember::streamline, at.x, at.z));
    if (node.mapSelected[4] && node.riversResult) {
        const double depth = (interpolateGrid(erosion, GridMember::waterSurface, at.x, at.z) +
                              v.water_level_adjust) -
                             interpolateGrid(erosion, GridMember::height, at.x, at.z);
        channel[4] = depth > 0 ? float(depth) : 0.0f;
    }
    // A channel outside the menu shows nothing rather than reading past the maps.
    auto pick = [&channel](int32_t map) { return map >= 0 && map < 5 ? channel[map] : 0.0f; };
    const trFCol mapColour{pick(v.red), pick(v.green), pick(v.blue)};

    // The colour ends at the edge, from full strength half the blend width
    // inside it (the whole width when the outer terrain shows).
    float w = float(
        borderWeight(erosion, at.x, at.z,
                     v.render_outer_terrain ? v.border_blending : v.border_blending * 0.5, 0));
    if (erosion.maskingMode == 0)
        w = w * renderMaskValue(node, si);
    si.Cutil() = si.Cutil().BlendedTo(mapColour, w);
    if (si.doCo())
        si.BlendShadingToLambert({1 - w, 1 - w, 1 - w}, {w, w, w}, mapColour);
    return 1;
}

} // namespace vantrel
