/*
 * Packs a sampled surface into one binary string for the page: header, float heights, then normals
 * and optional colours at three bytes a cell.
 */
#include "studio/view_data.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel::studio {

// Numbers are copied in host byte order, so a big-endian build must not compile.
static_assert(std::endian::native == std::endian::little, "the view is sent little-endian");

std::string encodeView(const session::Surface& surface, bool coloured) {
    const size_t cells = size_t(surface.detail) * size_t(surface.detail);
    const uint32_t flags = coloured ? viewHasColours : 0;
    std::string out(viewHeaderBytes + cells * 4 + cells * 3 + (coloured ? cells * 3 : 0), '\0');
    float lowest = 0, highest = 0;
    // With no cells there is no element to dereference, so both bounds stay 0.
    if (cells > 0) {
        const auto [lo, hi] = std::minmax_element(surface.heights.begin(), surface.heights.end());
        lowest = *lo;
        highest = *hi;
    }
    char* at = out.data();
    std::memcpy(at, "VTV1", 4);
    const uint32_t side = uint32_t(surface.detail);
    // The third value is the side's extent: 5 samples at step 2 span 8.
    const float header[5] = {float(surface.x0), float(surface.z0),
                             float(surface.step * (surface.detail - 1)), lowest, highest};
    std::memcpy(at + 4, &side, 4);
    std::memcpy(at + 8, &flags, 4);
    std::memcpy(at + 12, header, sizeof header);
    at += viewHeaderBytes;
    std::memcpy(at, surface.heights.data(), cells * 4);
    at += cells * 4;
    for (size_t k = 0; k < 3 * cells; ++k) {
        // Clamping keeps the scaled value within -127 to 127, so it fits a signed byte.
        const float n = std::clamp(surface.normals[k], -1.0f, 1.0f);
        *at++ = static_cast<char>(static_cast<int8_t>(std::lround(n * 127)));
    }
    if (coloured)
        std::memcpy(at, surface.colours.data(), 3 * cells);
    return out;
}

} // namespace vantrel::studio
