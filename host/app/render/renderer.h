// The host's terrain renderer. It works as a micro-polygon renderer does:
// the base plane of the view is tessellated into a grid of vertices, the
// network's last shader displaces every vertex (DisplaceTS) and gives its
// surface colour (ShadeTS), on all threads with one shading state each; the
// displaced grid is then ray-traced for visibility and sun shadows, lit by
// the sun and the sky, and faded into a little distance haze.
//
// The surface is lit by the sun, a disc that casts soft shadows, and by the
// sky dome, shadowed by the terrain around each point (ambient occlusion);
// several samples per pixel smooth the edges, the shadows and the sky. Water
// (a sea level over the whole view, or the river water of a Vantrel node)
// reflects the sky by Fresnel's law and is tinted by its depth. A filmic tone
// curve takes the light into sRGB.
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

// How the surface is coloured where the network gives no colour of its own.
enum class Material {
    plain,   // one grey
    terrain, // by height and slope, tinted by the Vantrel node's deposition and flow
    maps,    // the Vantrel node's map colours ("enable_maps" on for the render), else grey
};

struct Lighting {
    double sunAzimuth = 300;  // degrees from north through east
    double sunElevation = 30; // degrees above the horizon
    double sunRadius = 1.0;   // the sun disc's angular radius, degrees (soft shadows)
    Rgb sun{1.10, 1.00, 0.86};
    Rgb sky{0.13, 0.17, 0.25}; // sky light on a surface facing up, under the open sky
    double haze = 0.07;        // haze density, per area side of distance
    Rgb hazeColour{0.60, 0.67, 0.78};
    Rgb zenith{0.24, 0.40, 0.68}; // the sky's colour straight up
    Rgb albedo{0.34, 0.30, 0.25}; // the plain surface colour
    double exposure = 0.75;       // scene light to the tone curve's input
};

// Every ray a render traced and the mesh they met, for measuring the ray
// tracer on its own against the same work.
struct TraceRecord {
    enum class Kind : uint8_t { view, sun, sky };
    struct Ray {
        float org[3], dir[3];
        float reach;     // the ray's far end (infinite: none)
        Kind kind;       // view rays look for the nearest hit, the others for any
        bool startsPack; // the first ray of a packet traced together
    };
    int32_t detail = 0;          // the mesh's detail x detail vertices
    std::vector<float> vertices; // three floats a vertex, row by row, as traced
    // Each image row's rays, in the order they were traced.
    std::vector<std::vector<Ray>> rows;
};

struct RenderSettings {
    int32_t width = 1600, height = 900;
    RenderView view = RenderView::perspective;
    // Perspective only; without them the view frames the area from the
    // south-west at 35 degrees.
    std::optional<Vec3> camera, target;
    double fov = 40; // vertical field of view, degrees
    Lighting lighting;
    Material material = Material::terrain;
    int32_t detail = 1024;          // vertices along each side of the tessellation
    int32_t threads = 0;            // 0: the hardware threads
    int32_t samples = 4;            // samples per pixel (anti-aliasing, soft shadows, sky)
    double exaggeration = 1;        // vertical exaggeration of the displaced terrain
    std::optional<double> seaLevel; // a water surface at this height over the whole view
    bool sixteenBits = false;       // also the 16-bit sRGB image
    bool layers = false;            // also linear RGB, coverage, depth and normals
    TraceRecord* record = nullptr;  // when given, receives the mesh and the rays
};

struct RenderedImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;    // 8-bit sRGB, rows top to bottom
    std::vector<uint16_t> rgb16; // 16-bit sRGB, when asked for
    // When asked for, per pixel: linear RGB (scene light, before the tone
    // curve), coverage (the share of samples that met terrain or water),
    // depth along the view direction (the nearest sample; the largest
    // float where nothing was met) and the world-space unit normal (zero
    // where nothing was met).
    std::vector<float> linear, coverage, depth, normals;

    // What the view showed, for the user's warnings.
    bool cameraInsideTerrain = false;
    bool terrainInView = true;
    Vec3 camera, target; // the ones used (perspective)

    // Wall time of the phases, seconds, and the rays traced.
    double displaceSeconds = 0, buildSeconds = 0, traceSeconds = 0;
    int64_t rays = 0;
};

// The tone curve from scene light (after exposure) to display light, 0 to 1.
double filmicCurve(double light);
// Scene light to an sRGB-encoded display value, 0 to 1, as the image shows it.
double displayValue(double light, const Lighting& lighting);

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

// Displaces and colours the vertices of the grid with last, as a plain render does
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
inline constexpr int32_t largestSamples = 1024;

} // namespace vantrel::host
