// The binary answer of GET /api/view: a 64-byte header and the grids of a
// terrain view as little-endian arrays (docs/studio-api.md).
#pragma once

#include "session/session.h"

#include <string>

namespace vantrel::studio {

inline constexpr size_t viewHeaderBytes = 64;
inline constexpr uint32_t viewHasColours = 1, viewHasWater = 2;

// coloured: the colours are sent (the surface is coloured by the node).
std::string encodeView(const session::Surface& surface, bool coloured);

} // namespace vantrel::studio
