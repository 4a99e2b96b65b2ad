// The host's terrain renderer. It works as a micro-polygon renderer does:
// the base plane of the view is tessellated into a grid of vertices, the
// network's last shader displaces every vertex (DisplaceTS) and gives its
// surface colour (ShadeTS), on all threads with one shading state each; the
// displaced grid is then ray-traced for visibility and sun shadows, lit by
// the sun and the sky, and faded into a little distance haze.
//
// World axes: X east, Y up, Z north. Two views: a perspective view from a
// camera towards a target, and a top-down orthographic view of the area
// with north up.
#pragma once

#include "host/shader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::host {

struct Vec3 {
    double x = 0, y = 0, z = 0;
    bool operator==(const Vec3&) const = default;
};

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// The square part of the world a render is about: the area of the node that
// is rendered, or of the nearest input that has one.
struct RenderArea {
    double x = 0, z = 0; // centre
    double size = 10000; // side
};

// The area of the last node: its "heightmap_position" and "heightmap_size",
// or else its "position" and "size"; otherwise those of its input, and so on
// up the chain; the default area (10000 around the origin) when none has one.
RenderArea findRenderArea(trShader& last);

enum class RenderView { perspective, top };

struct Lighting {
    double sunAzimuth = 300;  // degrees from north through east
    double sunElevation = 30; // degrees above the horizon
    Rgb sun{1.10, 1.00, 0.86};
    Rgb sky{0.16, 0.21, 0.30}; // sky light on a surface facing up
    double haze = 0.07;        // haze density, per area side of distance
    Rgb hazeColour{0.60, 0.67, 0.78};
    Rgb zenith{0.24, 0.40, 0.68}; // the sky's colour straight up
    Rgb albedo{0.34, 0.30, 0.25}; // the surface colour before ShadeTS
};

struct RenderSettings {
    int32_t width = 1600, height = 900;
    RenderView view = RenderView::perspective;
    // Perspective only; without them the view frames the area from the
    // south-west at about 35 degrees.
    std::optional<Vec3> camera, target;
    double fov = 40; // vertical field of view, degrees
    Lighting lighting;
    int32_t detail = 1024; // vertices along each side of the tessellation
    int32_t threads = 0;   // 0: the hardware threads
    int32_t samples = 2;   // samples per pixel along each axis
};

struct RenderedImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 8-bit sRGB, rows top to bottom

    // What the view showed, for the user's warnings.
    bool cameraInsideTerrain = false;
    bool terrainInView = true;
    Vec3 camera, target; // the ones used (perspective)

    // Wall time of the phases, seconds.
    double displaceSeconds = 0, buildSeconds = 0, traceSeconds = 0;
};

// Phase ("shading", "building", "tracing") and per-mille of it; called
// from one thread at a time.
using RenderProgress = std::function<void(const char* phase, int permille)>;

// Renders the terrain of last (prepared for rendering by the caller). False
// with error when the renderer cannot start (settings out of range, no ray
// tracing device, not enough memory) or cancel became true ("interrupted").
bool renderTerrain(trShader& last, const RenderArea& area, const RenderSettings& settings,
                   RenderedImage& image, std::string& error,
                   const std::atomic<bool>* cancel = nullptr, const RenderProgress& progress = {});

// The base plane of a render: n x n vertices from (x0, 0, z0), step apart
// along X and Z.
struct ShadingGrid {
    int32_t n = 0;
    double x0 = 0, z0 = 0, step = 0;
};

// Displaces and colours the vertices of the grid with last, as a render does
// (DisplaceTS, then ShadeTS from the lighting's albedo) on threads threads (0:
// the hardware threads): the displaced points, the vertex normals and the
// surface colours (linear, not below 0), three floats a vertex each, row by
// row from the smallest Z. False when cancel became true.
bool shadeGrid(trShader& last, const ShadingGrid& grid, const Lighting& lighting, int32_t threads,
               float* positions, float* normals, float* colours,
               const std::atomic<bool>* cancel = nullptr, const RenderProgress& progress = {});

// A linear colour value as an 8-bit sRGB value, as the renderer writes them.
uint8_t srgbByte(double linear);

// Largest image side and tessellation detail the renderer takes.
inline constexpr int32_t largestImageSide = 16384;
inline constexpr int32_t smallestDetail = 2;
inline constexpr int32_t largestDetail = 8192;

} // namespace vantrel::host
