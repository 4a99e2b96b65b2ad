// Renders and surface samples of a session.
#include "engine/worker_threads.h"
#include "io/exr.h"
#include "io/png.h"
#include "session/session_state.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

namespace vantrel::session {

namespace {

// Both parameters must exist and read exactly "true". A negative index, a parameter the node
// lacks, counts as off.
bool vantrelRendersWater(trBase& node) {
    auto on = [&node](const char* name) {
        const int index = node.FindParam(name);
        return index >= 0 && node.GetStringFromParam(index) == "true";
    };
    return on("rivers_mode") && on("render_water_surface");
}

} // namespace

// Needs a network with a shader in it. Both are checked before image is passed on, so those two
// failures leave it as it was.
Status Session::render(const host::RenderSettings& settings, host::RenderedImage& image,
                       const std::atomic<bool>* cancel, const host::RenderProgress& progress) {
    if (!state->network)
        return Status::failure("there is no network to render");
    trShader* last = lastShader(*state->network);
    if (!last)
        return Status::failure("the project has no shader to render");
    std::string error;
    if (!host::renderTerrain(*last, host::findRenderArea(*last), settings, image, error, cancel,
                             progress))
        return Status::failure(error);
    return {};
}

Status Session::writeImage(const host::RenderedImage& image, const std::string& path,
                           const std::atomic<bool>* cancel, int32_t threads) {
    std::string error;
    bool written = false;
    // The name decides between OpenEXR and PNG. For PNG, a filled rgb16 is preferred, and the
    // 8-bit rgb is written only when rgb16 is empty.
    if (isExrName(path)) {
        if (image.linear.empty())
            return Status::failure("the render kept no layers for an OpenEXR image");
        const float* rgb = image.linear.data();
        const float* normal = image.normals.data();
        // Colours and normals are interleaved triples, so their channels start one float apart and
        // advance by 3: G of pixel 2 is rgb[2 * 3 + 1], the float at index 7. Coverage and depth
        // hold one float a pixel.
        written = writeExr(path, image.width, image.height,
                           {{"R", rgb, 3},
                            {"G", rgb + 1, 3},
                            {"B", rgb + 2, 3},
                            {"A", image.coverage.data(), 1},
                            {"Z", image.depth.data(), 1},
                            {"N.X", normal, 3},
                            {"N.Y", normal + 1, 3},
                            {"N.Z", normal + 2, 3}},
                           &error);
    } else if (!image.rgb16.empty()) {
        // High byte first, as PNG stores 16-bit samples.
        std::vector<uint8_t> bytes(image.rgb16.size() * 2);
        // Shifting gives the same order on any machine: a sample 0x1234 at k = 1 becomes bytes[2]
        // = 0x12 and bytes[3] = 0x34.
        for (size_t k = 0; k < image.rgb16.size(); ++k) {
            bytes[2 * k] = uint8_t(image.rgb16[k] >> 8);
            bytes[2 * k + 1] = uint8_t(image.rgb16[k] & 0xff);
        }
        written =
            writePng(path, image.width, image.height, 16, 3, bytes.data(), &error, cancel, threads);
    } else {
        written = writePng(path, image.width, image.height, 8, 3, image.rgb.data(), &error, cancel,
                           threads);
    }
    if (!written)
        return Status::failure(error);
    return {};
}

// Samples the last shader on a square grid of detail x detail points. The request is checked
// first, then the area is chosen, the arrays sized, the grid shaded, and heights and colour bytes
// derived from the result.
Status Session::surface(const SurfaceRequest& request, Surface& out) {
    if (!state->network)
        return Status::failure("there is no network");
    trShader* last = lastShader(*state->network);
    if (!last)
        return Status::failure("the network has no shader to sample");
    if (request.detail < host::smallestDetail || request.detail > host::largestDetail)
        return Status::failure("detail " + std::to_string(request.detail) + " out of range (" +
                                   std::to_string(host::smallestDetail) + " to " +
                                   std::to_string(host::largestDetail) + ")",
                               true);
    // The finite test is needed beside the sign test: NaN compares false with 0 and would pass the
    // second alone.
    if (!std::isfinite(request.margin) || request.margin < 0)
        return Status::failure("the margin must be a finite number from 0", true);
    // Over the Vantrel node's area, else the area a render of the last
    // shader is about.
    host::RenderArea area = host::findRenderArea(*last);
    if (trBase* node = state->vantrel()) {
        const int position = node->FindParam("heightmap_position");
        area.x = node->Request_double_from_vector(position, 0);
        area.z = node->Request_double_from_vector(position, 1);
        area.size = std::get<double>(node->ParamValue(node->FindParam("heightmap_size")));
        out.waterShown = vantrelRendersWater(*node);
    }
    const int32_t n = request.detail;
    // The margin is added on both sides and n points span n - 1 steps. With size 1000, margin 100
    // and detail 5, side is 1200, step 300, and x0 lies 600 below area.x.
    const double side = area.size + 2 * request.margin;
    host::ShadingGrid grid;
    grid.n = n;
    grid.step = side / (n - 1);
    grid.x0 = area.x - side / 2;
    grid.z0 = area.z - side / 2;
    // Widened before multiplying, so the product is not formed in 32 bits.
    const size_t count = size_t(n) * size_t(n);
    std::vector<float> colours;
    // The arrays are sized together here, so that running out of memory becomes a failure status
    // instead of an exception. Some of out may already be resized by then.
    try {
        out.positions.assign(3 * count, 0.0f);
        out.normals.assign(3 * count, 0.0f);
        colours.assign(3 * count, 0.0f);
        out.heights.resize(count);
        out.colours.resize(3 * count);
    } catch (const std::bad_alloc&) {
        return Status::failure("not enough memory for " + std::to_string(n) + " x " +
                               std::to_string(n) + " points");
    }
    if (!host::shadeGrid(*last, grid, host::Lighting{}, request.threads, out.positions.data(),
                         out.normals.data(), colours.data(), request.cancel))
        return Status::failure("interrupted");
    // The heights and the colours' sRGB bytes, in bands side by side: the
    // encoding's power costs about as much as the shading on one thread.
    const int32_t threads =
        request.threads > 0 ? request.threads : int32_t(std::thread::hardware_concurrency());
    const size_t bands = size_t(std::clamp(threads, 1, n));
    runSideBySide(bands, [&](size_t band) {
        // A band ends at the index where the next starts, so no point is missed or written twice
        // and no lock is needed. With 25 points and 4 bands the limits are 0, 6, 12, 18 and 25.
        for (size_t i = count * band / bands, end = count * (band + 1) / bands; i < end; ++i) {
            // The height is the second coordinate of the point's position triple.
            out.heights[i] = out.positions[3 * i + 1];
            for (size_t c = 3 * i; c < 3 * i + 3; ++c)
                out.colours[c] = host::srgbByte(colours[c]);
        }
    });
    // Reached only after full shading; an interrupted call returns earlier and leaves these fields
    // unset.
    out.detail = n;
    out.x0 = grid.x0;
    out.z0 = grid.z0;
    out.step = grid.step;
    return {};
}

} // namespace vantrel::session
