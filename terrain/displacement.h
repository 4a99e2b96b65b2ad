// Render-time displacement and colouring of the terrain by an eroded result.
//
// Inside its square area the node replaces the input's terrain with the
// eroded heights, fades them out across the border, can lay river water over
// the beds and add back the input's fine details that the grid cannot hold,
// and colours the surface with the derived maps. Outside the area the input's
// terrain shows, or a flat surface moved along the normal.
//
// The operations take the node as a RenderNode: what they read of it, by
// reference, so that the node calls them with its own members. They are
// called from many render threads at once, each with its own shading
// interface: they read the node without a lock, write only the interface and
// keep every temporary on the stack.
#pragma once

#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/shader.h"

#include <array>

namespace vantrel {

struct RenderNode {
    const Erosion& erosion;                 // settings, resultsValid and the current layer
    const ParameterValues& values;          // the render, maps and mask parameters
    trShader* input;                        // the input terrain, or none
    trShader* mask;                         // the node linked by "mask_shader", or none
    bool enabled;                           // the node's "enable"
    bool riversResult;                      // the result comes from river mode
    const std::array<bool, 5>& mapSelected; // the maps the colour channels choose
};

// Moves the point of si to the terrain's position. Returns 1.
int displaceShadingPoint(const RenderNode& node, trShadingInterface& si);
// Colours the point of si. Returns 0 without an input, else 1.
int colourShadingPoint(const RenderNode& node, trShadingInterface& si);
// The mask at the point: the mask node's colour on the input's displaced
// surface read as a mask value (terrain/shading_point.h); 1 without a mask.
float renderMaskValue(const RenderNode& node, trShadingInterface& si);
// The node displaces the terrain, always; it colours it when "enable_maps" is on.
inline bool displacesQuery() {
    return true;
}
inline bool coloursQuery(const ParameterValues& values) {
    return values.enable_maps;
}

} // namespace vantrel
