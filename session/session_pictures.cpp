// Renders and surface samples of a session.
#include "io/png.h"
#include "session/session_state.h"

#include <cmath>
#include <new>

namespace vantrel::session {

namespace {

bool vantrelRendersWater(trBase& node) {
    auto on = [&node](const char* name) {
        const int index = node.FindParam(name);
        return index >= 0 && node.GetStringFromParam(index) == "true";
    };
    return on("rivers_mode") && on("render_water_surface");
}

} // namespace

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
                           const std::atomic<bool>* cancel) {
    std::string error;
    if (!writePng(path, image.width, image.height, 8, 3, image.rgb.data(), &error, cancel))
        return Status::failure(error);
    return {};
}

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
    const double side = area.size + 2 * request.margin;
    host::ShadingGrid grid;
    grid.n = n;
    grid.step = side / (n - 1);
    grid.x0 = area.x - side / 2;
    grid.z0 = area.z - side / 2;
    const size_t count = size_t(n) * size_t(n);
    std::vector<float> colours;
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
    for (size_t i = 0; i < count; ++i)
        out.heights[i] = out.positions[3 * i + 1];
    for (size_t i = 0; i < 3 * count; ++i)
        out.colours[i] = host::srgbByte(colours[i]);
    out.detail = n;
    out.x0 = grid.x0;
    out.z0 = grid.z0;
    out.step = grid.step;
    return {};
}

} // namespace vantrel::session
