#include "studio/view_data.h"

#include "host/app/render/renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel::studio {

static_assert(std::endian::native == std::endian::little, "the view is sent little-endian");

std::string encodeView(const TerrainView& view) {
    const size_t cells = size_t(view.side) * size_t(view.side);
    const uint32_t flags = view.coloured ? viewHasColours : 0;
    std::string out(viewHeaderBytes + cells * 4 + cells * 3 + (view.coloured ? cells * 3 : 0),
                    '\0');
    float lowest = std::numeric_limits<float>::infinity(), highest = -lowest;
    for (size_t k = 0; k < cells; ++k) {
        lowest = std::min(lowest, view.vertices[3 * k + 1]);
        highest = std::max(highest, view.vertices[3 * k + 1]);
    }
    if (cells == 0)
        lowest = highest = 0;
    char* at = out.data();
    std::memcpy(at, "VTV1", 4);
    const uint32_t side = uint32_t(view.side);
    const float header[5] = {float(view.x0), float(view.z0), float(view.size), lowest, highest};
    std::memcpy(at + 4, &side, 4);
    std::memcpy(at + 8, &flags, 4);
    std::memcpy(at + 12, header, sizeof header);
    at += viewHeaderBytes;
    for (size_t k = 0; k < cells; ++k, at += 4)
        std::memcpy(at, &view.vertices[3 * k + 1], 4);
    for (size_t k = 0; k < 3 * cells; ++k) {
        const float n = std::clamp(view.normals[k], -1.0f, 1.0f);
        *at++ = static_cast<char>(static_cast<int8_t>(std::lround(n * 127)));
    }
    if (view.coloured)
        for (size_t k = 0; k < 3 * cells; ++k)
            *at++ = static_cast<char>(host::srgbByte(view.colours[k]));
    return out;
}

} // namespace vantrel::studio
