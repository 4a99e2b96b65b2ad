#include "host/app/render/renderer.h"

#include "engine/grids.h"
#include "engine/pool.h"
#include "engine/worker_threads.h"
#include "host/app/render/palette.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace vantrel::host {

namespace {

// Inlined wherever it is called, also into the clones of the per-sample work
// below.
#define VANTREL_INLINE __attribute__((always_inline))

// ---- small vector arithmetic ----
Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(Vec3 a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(Vec3 a) {
    return std::sqrt(dot(a, a));
}
Vec3 normalised(Vec3 a) {
    const double l = length(a);
    return l > 0 ? a * (1 / l) : Vec3{0, 1, 0};
}
Rgb operator*(Rgb a, Rgb b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Rgb operator*(Rgb a, double s) {
    return {a.r * s, a.g * s, a.b * s};
}
Rgb operator+(Rgb a, Rgb b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Rgb mix(Rgb a, Rgb b, double w) {
    return a * (1 - w) + b * w;
}

double radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

// Direction towards a point of the sky at azimuth (from north through east)
// and elevation, in degrees.
Vec3 skyDirection(double azimuth, double elevation) {
    const double a = radians(azimuth), e = radians(elevation);
    return {std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
}

// Two unit vectors that make a right-handed frame with the unit vector n.
void frameAbout(Vec3 n, Vec3& across, Vec3& along) {
    across = normalised(std::abs(n.y) < 0.9 ? cross(Vec3{0, 1, 0}, n) : cross(Vec3{1, 0, 0}, n));
    along = cross(n, across);
}

// A well-mixed 32-bit hash, for the samples' numbers: the same pixel and
// sample give the same numbers on any thread.
uint32_t hashBits(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A point of the unit circle at turn t (0 to 1), from a table of 1024.
struct Circle {
    double cosine, sine;
};
struct CircleTable {
    Circle points[1024];
    CircleTable() {
        for (int k = 0; k < 1024; ++k) {
            const double a = 2 * std::numbers::pi * (k + 0.5) / 1024;
            points[k] = {std::cos(a), std::sin(a)};
        }
    }
};
const CircleTable circleTable;
int circleIndex(double t) {
    return int(std::min(std::max(t, 0.0), 1.0) * 1023.999);
}

// The sRGB encoding of display light c (0 to 1), from a table with linear
// interpolation (within a thousandth of an 8-bit step).
struct EncodingTable {
    static constexpr int size = 4096;
    float values[size + 1];
    EncodingTable() {
        for (int k = 0; k <= size; ++k) {
            const double c = double(k) / size;
            values[k] = float(c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055);
        }
    }
    VANTREL_INLINE double operator()(double c) const {
        const double at = std::clamp(c, 0.0, 1.0) * size;
        const int k = std::min(int(at), size - 1);
        const double f = at - k;
        return values[k] + (values[k + 1] - values[k]) * f;
    }
};
const EncodingTable srgbEncoding;

// e^x rounded to the nearest float, as std::exp gives it in single precision
// (its rounding may differ where e^x lies within a five-hundredth of a
// float's step of halfway between two floats), in double precision so that
// it runs on vector units.
VANTREL_INLINE inline float exponential(float x) {
    const double v = std::min(std::max(double(x), -110.0), 100.0); // beyond: 0 and infinity
    // v = n ln 2 + r with |r| <= ln 2 / 2; n times the high part of ln 2 is
    // exact.
    constexpr double round = 0x1.8p52, ln2High = 0x1.62e42fefa3800p-1,
                     ln2Low = 0x1.ef35793c7673p-45;
    const double shifted = v * 1.4426950408889634 + round; // n in its lowest bits
    const double n = shifted - round;
    const double r = (v - n * ln2High) - n * ln2Low;
    // e^r by its series to the 13th power, far finer than a float's step.
    double p = 1.0 / 6227020800;
    p = p * r + 1.0 / 479001600;
    p = p * r + 1.0 / 39916800;
    p = p * r + 1.0 / 3628800;
    p = p * r + 1.0 / 362880;
    p = p * r + 1.0 / 40320;
    p = p * r + 1.0 / 5040;
    p = p * r + 1.0 / 720;
    p = p * r + 1.0 / 120;
    p = p * r + 1.0 / 24;
    p = p * r + 1.0 / 6;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const double scale = std::bit_cast<double>((std::bit_cast<uint64_t>(shifted) + 1023) << 52);
    return float(p * scale);
}

// A number in [0, 1) from the bits.
float unitFloat(uint32_t bits) {
    return float(hashBits(bits) >> 8) * (1.0f / 16777216.0f);
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The per-sample work of the renderer runs compiled for the widest vector
// instructions the processor has (the clone is chosen once, at load time).
// The functions it calls are inlined into it; the arithmetic is the same in
// every clone (no contraction into fused multiply-adds), so are the images.
// Not in sanitizer builds: the clone's chooser runs while the program is
// being loaded, before a sanitizer's runtime is ready for its instrumented
// code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                             \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VANTREL_VECTOR_CLONES                                                                      \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VANTREL_VECTOR_CLONES
#endif

template <class Work> VANTREL_VECTOR_CLONES void onVectorUnits(Work& work, int32_t row) {
    work(row);
}

// The threads of a render, kept from one phase to the next: the calling
// thread among them, the others started once (on the calling thread alone
// when no thread can be had).
std::unique_ptr<WorkerPool> renderThreads(int32_t threads) {
    try {
        return std::make_unique<WorkerPool>(threads);
    } catch (const std::system_error&) {
        return std::make_unique<WorkerPool>(1);
    }
}

// The place of the calling thread among the threads that have taken rows of
// pass number pass (numbered from 1): the same for all its rows of the
// pass, below the number of threads that take part.
int32_t placeInPass(uint64_t pass, std::atomic<int32_t>& joined) {
    thread_local uint64_t seen = 0;
    thread_local int32_t place = 0;
    if (seen != pass) {
        seen = pass;
        place = joined.fetch_add(1, std::memory_order_relaxed);
    }
    return place;
}

// Runs work(row, thread) over count rows on the pool's threads, handing out
// one row at a time; thread is the worker's place in the pass, below the
// pool's worker count. The calling thread takes rows beside the others and
// reports the progress between its rows; every worker looks at cancel
// before it takes a row, and a cancelled run stops after the rows in hand.
// False when cancelled.
template <class Work>
bool runRows(WorkerPool& pool, int32_t count, const std::atomic<bool>* cancel,
             const RenderProgress& progress, const char* phase, Work work) {
    static std::atomic<uint64_t> passes{0};
    const uint64_t pass = passes.fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic<int32_t> joined{0};
    std::atomic<int32_t> done{0};
    std::atomic<bool> stop{false};
    const std::thread::id caller = std::this_thread::get_id();
    int reported = 0;
    if (progress)
        progress(phase, 0);
    pool.run(
        [&](int32_t row) {
            if (stop.load(std::memory_order_relaxed))
                return;
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            work(row, placeInPass(pass, joined));
            const int32_t finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
            if (progress && std::this_thread::get_id() == caller) {
                const int permille = int(int64_t(finished) * 1000 / count);
                if (permille != reported && finished < count) {
                    progress(phase, permille);
                    reported = permille;
                }
            }
        },
        count);
    // A cancel seen only now still stops the render: its rows may all be
    // done before anyone looked.
    if (stop.load() || (cancel && cancel->load()))
        return false;
    if (progress)
        progress(phase, 1000);
    return true;
}

// Owns the ray-tracing objects.
struct Device {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    ~Device() {
        if (scene)
            rtcReleaseScene(scene);
        if (device)
            rtcReleaseDevice(device);
    }
};

std::string deviceError(RTCDevice device, const char* what) {
    const RTCError code = device ? rtcGetDeviceError(device) : RTC_ERROR_UNKNOWN;
    const char* reason = code == RTC_ERROR_OUT_OF_MEMORY ? "not enough memory" : "failed";
    return std::string("ray tracing: ") + what + ": " + reason;
}

using Tessellation = ShadingGrid;

// A vertex's attributes as the renderer reads them at a hit: one vector of
// floats, from its first (the buffer ends in that many spare floats).
constexpr size_t vertexVector = 8;
typedef float VertexAttributes __attribute__((vector_size(vertexVector * sizeof(float))));

// The mesh's vertex buffers, n x n each (water may be null). The vertex
// attributes interpolated at a hit, the shading normal (3 floats), the
// surface colour (linear, 3) and, where a Vantrel node draws its river water,
// the water's depth (1, 0 on dry ground), are stride floats from one vertex
// to the next: the renderer keeps them side by side, so that a hit reads one
// place in memory for all of them.
struct MeshBuffers {
    float* vertices = nullptr; // 3 a vertex
    float* normals = nullptr;
    float* colours = nullptr;
    float* water = nullptr;
    size_t stride = 3;
};

double linearFromDisplay(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

float finiteColour(float c) {
    return std::isfinite(c) ? std::max(c, 0.0f) : 0.0f;
}

// The Vantrel node of the network: the nearest node up the chain of inputs
// that shows maps as colours; its parameters for the render.
struct MapsNode {
    trShader* node = nullptr;
    int enableMaps = -1, red = -1, green = -1, blue = -1;
    bool riverWater = false; // "render_water_surface" on

    explicit MapsNode(trShader& last) {
        for (trShader* n = &last; n; n = n->InputShader()) {
            const int e = n->FindParam("enable_maps"), r = n->FindParam("red"),
                      g = n->FindParam("green"), b = n->FindParam("blue");
            if (e < 0 || r < 0 || g < 0 || b < 0)
                continue;
            node = n;
            enableMaps = e;
            red = r;
            green = g;
            blue = b;
            if (const int w = n->FindParam("render_water_surface"); w >= 0) {
                const trParamValue v = n->ParamValue(w);
                riverWater = std::holds_alternative<bool>(v) && std::get<bool>(v);
            }
            return;
        }
    }
};

// Sets a node's parameters for the time of a render and puts them back
// afterwards, whatever way the render ends. They are render parameters of
// the node, which never start a new erosion.
class ParametersForRender {
public:
    explicit ParametersForRender(trShader* node) : node(node) {}
    ParametersForRender(const ParametersForRender&) = delete;
    ParametersForRender& operator=(const ParametersForRender&) = delete;
    ~ParametersForRender() { restore(); }

    template <class T> void set(int index, T value) {
        if (!node || index < 0)
            return;
        const trParamValue before = node->ParamValue(index);
        if (const T* now = std::get_if<T>(&before); now && *now == value)
            return;
        saved.emplace_back(index, before);
        node->SetParam(index, value, trWhoSystem);
    }
    void restore() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            std::visit([&](const auto& v) { node->SetParam(it->first, v, trWhoSystem); },
                       it->second);
        saved.clear();
    }

private:
    trShader* node;
    std::vector<std::pair<int, trParamValue>> saved;
};

// What the vertex stage needs besides the mesh.
struct SurfacePlan {
    Material material = Material::terrain;
    Rgb albedo;
    RenderArea area;
    double exaggeration = 1;
    MapsNode* maps = nullptr;   // the Vantrel node, when the network has one
    bool networkColours = true; // a node of the chain says it colours the surface
};

// Whether a node of the chain of inputs from last says that it colours the
// surface.
bool chainColours(trShader& last) {
    for (trShader* n = &last; n; n = n->InputShader())
        if (n->IsEnabled() && n->coloursQuery())
            return true;
    return false;
}

// Displaces and colours every vertex of the base plane with the network's
// last shader, on all threads, one shading state each; then exaggerates
// the heights, derives the vertex normals and, for the terrain material,
// colours the ground by height, slope and the Vantrel node's maps where the
// network lets the ground's colour through.
bool displaceVertices(trShader& last, const Tessellation& grid, const SurfacePlan& plan,
                      WorkerPool& pool, const MeshBuffers& mesh, const std::atomic<bool>* cancel,
                      const RenderProgress& progress) {
    std::vector<trShadingState> states(static_cast<size_t>(pool.workerCount()));
    const int32_t n = grid.n;
    const size_t count = size_t(n) * size_t(n);
    float* vertices = mesh.vertices;
    float* colours = mesh.colours;
    const bool terrain = plan.material == Material::terrain;
    const trFCol albedo{float(plan.albedo.r), float(plan.albedo.g), float(plan.albedo.b)};
    // The terrain material keeps how much of the ground's colour the
    // network lets through: its colour is affine in the colour it is given
    // (blends towards a map colour or a texture), so two evaluations, on
    // black and on white, give both parts.
    // (Where no node colours, all of it comes through and nothing is kept.)
    std::vector<float> through(terrain && plan.networkColours ? 3 * count : 0);

    ParametersForRender forcedMaps(plan.maps ? plan.maps->node : nullptr);
    if (plan.material == Material::maps && plan.maps)
        forcedMaps.set(plan.maps->enableMaps, true);

    // The Vantrel node's maps at each vertex, through its own colour
    // output: deposition, flow and water depth as red, green and blue
    // (faded out across the area's border as its colours are).
    const bool wantMaps =
        plan.maps && plan.maps->node && (terrain || (mesh.water && plan.maps->riverWater));
    std::vector<float> maps(wantMaps ? 3 * count : 0);
    auto setMapChannels = [&plan](ParametersForRender& channels) {
        channels.set(plan.maps->enableMaps, true);
        channels.set(plan.maps->red, int32_t(0));
        channels.set(plan.maps->green, int32_t(1));
        channels.set(plan.maps->blue, int32_t(4));
    };
    auto readMaps = [&maps, &plan](trShadingInterface& si, size_t at) {
        si.Cutil() = {0, 0, 0};
        plan.maps->node->ShadeTS(si);
        maps[at] = finiteColour(si.Cutil().red);
        maps[at + 1] = finiteColour(si.Cutil().green);
        maps[at + 2] = finiteColour(si.Cutil().blue);
    };
    // Where the network's own colour is not asked for, the maps come in
    // the same pass.
    const bool mapsInPass = wantMaps && terrain && !plan.networkColours;
    ParametersForRender channels(mapsInPass ? plan.maps->node : nullptr);
    if (mapsInPass)
        setMapChannels(channels);

    const bool displaced =
        runRows(pool, n, cancel, progress, "shading", [&](int32_t row, int32_t thread) {
            trShadingInterface& si = states[size_t(thread)].ShadingInterface();
            const double z = grid.z0 + grid.step * row;
            for (int32_t i = 0; i < n; ++i) {
                const double x = grid.x0 + grid.step * i;
                si.Reset({x, 0, z}, {0, 1, 0});
                last.DisplaceTS(si);
                trVector p = si.P();
                // A point a shader could not place stays on the base plane
                // rather than tearing the mesh.
                if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                    p = {x, 0, z};
                const size_t at = 3 * (size_t(i) + size_t(row) * size_t(n));
                vertices[at] = float(p.x);
                vertices[at + 1] = float(p.y);
                vertices[at + 2] = float(p.z);
                float* colour = colours + mesh.stride * (size_t(i) + size_t(row) * size_t(n));
                si.doCo() = true;
                if (!terrain) {
                    si.Cutil() = albedo;
                    last.ShadeTS(si);
                    const trFCol c = si.Cutil();
                    colour[0] = finiteColour(c.red);
                    colour[1] = finiteColour(c.green);
                    colour[2] = finiteColour(c.blue);
                    continue;
                }
                if (!plan.networkColours) {
                    // Nothing up the chain colours: the ground shows as it is.
                    colour[0] = colour[1] = colour[2] = 0;
                    if (mapsInPass)
                        readMaps(si, at);
                    continue;
                }
                const trShadingInterface displacedPoint = si;
                si.Cutil() = {0, 0, 0};
                last.ShadeTS(si);
                const trFCol onBlack = si.Cutil();
                si = displacedPoint;
                si.Cutil() = {1, 1, 1};
                last.ShadeTS(si);
                const trFCol onWhite = si.Cutil();
                colour[0] = finiteColour(onBlack.red);
                colour[1] = finiteColour(onBlack.green);
                colour[2] = finiteColour(onBlack.blue);
                through[at] = std::clamp(onWhite.red - onBlack.red, 0.0f, 1.0f);
                through[at + 1] = std::clamp(onWhite.green - onBlack.green, 0.0f, 1.0f);
                through[at + 2] = std::clamp(onWhite.blue - onBlack.blue, 0.0f, 1.0f);
            }
        });
    forcedMaps.restore();
    if (!displaced)
        return false;

    channels.restore();
    if (wantMaps && !mapsInPass) {
        ParametersForRender separate(plan.maps->node);
        setMapChannels(separate);
        if (!runRows(pool, n, cancel, {}, "maps", [&](int32_t row, int32_t thread) {
                trShadingInterface& si = states[size_t(thread)].ShadingInterface();
                const double z = grid.z0 + grid.step * row;
                for (int32_t i = 0; i < n; ++i) {
                    si.Reset({grid.x0 + grid.step * i, 0, z}, {0, 1, 0});
                    readMaps(si, 3 * (size_t(i) + size_t(row) * size_t(n)));
                }
            }))
            return false;
    }

    // The height range of the area, for the material's height bands.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (size_t v = 0; v < count; ++v)
        if (std::abs(vertices[3 * v] - plan.area.x) <= plan.area.size / 2 &&
            std::abs(vertices[3 * v + 2] - plan.area.z) <= plan.area.size / 2) {
            low = std::min(low, double(vertices[3 * v + 1]));
            high = std::max(high, double(vertices[3 * v + 1]));
        }
    if (!(low <= high))
        low = high = 0;
    const double range = std::max(high - low, 1e-6);

    // Channels are full at a high percentile of the wet vertices' flow.
    float fullFlow = 0;
    if (!maps.empty()) {
        std::vector<float> wet;
        const size_t stride = std::max<size_t>(1, count / 1000000);
        for (size_t v = 0; v < count; v += stride)
            if (maps[3 * v + 1] > 0)
                wet.push_back(maps[3 * v + 1] * 1000); // flow counts
        if (!wet.empty()) {
            const size_t k = wet.size() - 1 - wet.size() / 100;
            std::nth_element(wet.begin(), wet.begin() + std::ptrdiff_t(k), wet.end());
            fullFlow = wet[k];
        }
    }

    const double exaggeration = plan.exaggeration;
    if (exaggeration != 1)
        for (size_t v = 0; v < count; ++v)
            vertices[3 * v + 1] = float(vertices[3 * v + 1] * exaggeration);
    if (mesh.water)
        for (size_t v = 0; v < count; ++v)
            mesh.water[mesh.stride * v] =
                maps.empty() ? 0.0f : float(maps[3 * v + 2] * exaggeration);

    // Vertex normals from the neighbouring vertices, one-sided on the edges,
    // and the ground's colour.
    auto vertex = [vertices, n](int32_t i, int32_t j) {
        const size_t at =
            3 * (size_t(std::clamp(i, 0, n - 1)) + size_t(std::clamp(j, 0, n - 1)) * size_t(n));
        return Vec3{vertices[at], vertices[at + 1], vertices[at + 2]};
    };
    return runRows(pool, n, cancel, {}, "normals", [&](int32_t j, int32_t) {
        for (int32_t i = 0; i < n; ++i) {
            const Vec3 alongX = vertex(i + 1, j) - vertex(i - 1, j);
            const Vec3 alongZ = vertex(i, j + 1) - vertex(i, j - 1);
            const Vec3 normal = normalised(cross(alongZ, alongX));
            const size_t at = 3 * (size_t(i) + size_t(j) * size_t(n));
            const size_t attributes = mesh.stride * (size_t(i) + size_t(j) * size_t(n));
            mesh.normals[attributes] = float(normal.x);
            mesh.normals[attributes + 1] = float(normal.y);
            mesh.normals[attributes + 2] = float(normal.z);
            if (!terrain)
                continue;
            GroundPoint ground;
            ground.elevation = float((vertices[at + 1] / exaggeration - low) / range);
            ground.slope =
                float(std::hypot(normal.x, normal.z) / std::max(normal.y, 1e-3) / exaggeration);
            if (!maps.empty()) {
                ground.deposition = maps[at];
                ground.wetness = wetnessOf(maps[at + 1] * 1000, fullFlow);
            }
            const PaletteColour c = groundColour(ground);
            const bool all = through.empty();
            float* colour = colours + attributes;
            colour[0] += (all ? 1.0f : through[at]) * float(linearFromDisplay(c.r));
            colour[1] += (all ? 1.0f : through[at + 1]) * float(linearFromDisplay(c.g));
            colour[2] += (all ? 1.0f : through[at + 2]) * float(linearFromDisplay(c.b));
        }
    });
}

// One camera ray per sample position of the image.
struct Camera {
    bool orthographic = false;
    Vec3 origin, forward, right, up;
    double tanHalf = 0, aspect = 1;
    double orthoWidth = 0, orthoHeight = 0; // world extent of the image (top view)
    Vec3 centre;                            // top view: the point under the image's centre

    double targetDistance = 0;

    // Looks from position towards target. Right-handed in the world's axes
    // (X east, Y up, Z north): looking north, east is on the right.
    void aim(Vec3 position, Vec3 target) {
        origin = position;
        targetDistance = length(target - position);
        forward = normalised(target - position);
        const Vec3 reference = std::abs(forward.y) > 0.999 ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
        right = normalised(cross(reference, forward));
        up = cross(forward, right);
    }

    // Looks along direction at the box of the area between low and high,
    // from as near as keeps the box's corners inside the image with a
    // small margin, with the box's picture centred.
    void frame(const RenderArea& area, double low, double high, Vec3 direction) {
        const double fill = 0.92;
        const double h = area.size / 2;
        Vec3 corners[8];
        for (int k = 0; k < 8; ++k)
            corners[k] = {area.x + (k & 1 ? h : -h), k & 2 ? high : low, area.z + (k & 4 ? h : -h)};
        Vec3 target{area.x, (low + high) / 2, area.z};
        aim(target - direction * area.size, target);
        for (int round = 0; round < 6; ++round) {
            double distance = 0;
            for (const Vec3& c : corners) {
                const Vec3 r = c - target;
                const double along = dot(r, forward);
                distance =
                    std::max({distance, std::abs(dot(r, right)) / (tanHalf * aspect * fill) - along,
                              std::abs(dot(r, up)) / (tanHalf * fill) - along});
            }
            aim(target - direction * distance, target);
            // Where the corners fall, as fractions of the half image.
            double left = 1e300, rightmost = -1e300, bottom = 1e300, topmost = -1e300;
            for (const Vec3& c : corners) {
                const Vec3 r = c - origin;
                const double depth = dot(r, forward);
                const double u = dot(r, right) / (depth * tanHalf * aspect);
                const double v = dot(r, up) / (depth * tanHalf);
                left = std::min(left, u);
                rightmost = std::max(rightmost, u);
                bottom = std::min(bottom, v);
                topmost = std::max(topmost, v);
            }
            target = target + right * ((left + rightmost) / 2 * distance * tanHalf * aspect) +
                     up * ((bottom + topmost) / 2 * distance * tanHalf);
            aim(target - direction * distance, target);
        }
    }
};

// A fitted filmic curve: a toe for the shadows, a shoulder that rolls bright
// light off to white instead of clipping it.
VANTREL_INLINE inline double filmic(double light) {
    const double x = std::max(light, 0.0);
    return std::clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

// Scene light as the image shows it (see displayValue).
VANTREL_INLINE inline double shown(double light, double exposure) {
    return srgbEncoding(filmic(light * exposure));
}

// The nearest whole number to v (0 or more), halves away from zero, as
// std::lround gives it: v less its whole part is exact.
VANTREL_INLINE inline double nearestLevel(double v) {
    const double whole = std::trunc(v);
    return v - whole >= 0.5 ? whole + 1 : whole;
}

} // namespace

double filmicCurve(double light) {
    return filmic(light);
}

double displayValue(double light, const Lighting& lighting) {
    return shown(light, lighting.exposure);
}

uint8_t srgbByte(double linear) {
    const double c = std::clamp(linear, 0.0, 1.0);
    const double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return uint8_t(std::lround(s * 255));
}

bool shadeGrid(trShader& last, const ShadingGrid& grid, const Lighting& lighting, int32_t threads,
               float* positions, float* normals, float* colours, const std::atomic<bool>* cancel,
               const RenderProgress& progress) {
    const std::unique_ptr<WorkerPool> pool = renderThreads(threadsOrHardware(threads));
    SurfacePlan plan;
    plan.material = Material::plain;
    plan.albedo = lighting.albedo;
    return displaceVertices(last, grid, plan, *pool, {positions, normals, colours, nullptr}, cancel,
                            progress);
}

RenderArea findRenderArea(trShader& last) {
    for (trShader* node = &last; node; node = node->InputShader()) {
        for (auto [position, size] :
             {std::pair{"heightmap_position", "heightmap_size"}, std::pair{"position", "size"}}) {
            const int p = node->FindParam(position), s = node->FindParam(size);
            if (p < 0 || s < 0)
                continue;
            const trParamValue pv = node->ParamValue(p), sv = node->ParamValue(s);
            const auto* centre = std::get_if<tr2Vector>(&pv);
            const auto* side = std::get_if<double>(&sv);
            if (centre && side && std::isfinite(centre->x) && std::isfinite(centre->y) &&
                std::isfinite(*side) && *side > 0)
                return {centre->x, centre->y, *side};
        }
    }
    return {};
}

bool renderTerrain(trShader& last, const RenderArea& area, const RenderSettings& settings,
                   RenderedImage& image, std::string& error, const std::atomic<bool>* cancel,
                   const RenderProgress& progress) {
    const int32_t width = settings.width, height = settings.height;
    if (width < 1 || height < 1 || width > largestImageSide || height > largestImageSide) {
        error = "image size out of range (1 to " + std::to_string(largestImageSide) + " a side)";
        return false;
    }
    if (settings.detail < smallestDetail || settings.detail > largestDetail) {
        error = "tessellation detail out of range (" + std::to_string(smallestDetail) + " to " +
                std::to_string(largestDetail) + ")";
        return false;
    }
    if (settings.camera && settings.target && *settings.camera == *settings.target) {
        error = "the target is the camera's position";
        return false;
    }
    const int32_t threads = threadsOrHardware(settings.threads);
    if (settings.samples < 1 || settings.samples > largestSamples) {
        error = "samples per pixel out of range (1 to " + std::to_string(largestSamples) + ")";
        return false;
    }
    if (!std::isfinite(settings.exaggeration) || settings.exaggeration <= 0) {
        error = "vertical exaggeration must be a positive number";
        return false;
    }
    if (settings.seaLevel && !std::isfinite(*settings.seaLevel)) {
        error = "sea level must be a finite height";
        return false;
    }
    const int32_t samples = settings.samples;
    const Lighting& light = settings.lighting;

    try {
        // ---- the base plane: the area with a margin that shows the border
        // blend and the outer terrain; for the top view all the image covers.
        const bool top = settings.view == RenderView::top;
        double side = area.size * 1.5;
        double viewWidth = 0, viewHeight = 0;
        if (top) {
            const double framed = area.size * 1.16;
            const double aspect = double(width) / height;
            viewWidth = aspect >= 1 ? framed * aspect : framed;
            viewHeight = aspect >= 1 ? framed : framed / aspect;
            side = std::max(viewWidth, viewHeight);
        }
        Tessellation grid;
        grid.n = settings.detail;
        grid.step = side / (grid.n - 1);
        grid.x0 = area.x - side / 2;
        grid.z0 = area.z - side / 2;

        const std::unique_ptr<WorkerPool> pool = renderThreads(threads);

        // ---- displacement into the ray tracer's own buffers
        Device rt;
        const std::string config = "threads=" + std::to_string(threads) + ",set_affinity=0";
        rt.device = rtcNewDevice(config.c_str());
        if (!rt.device) {
            error = deviceError(nullptr, "no device");
            return false;
        }
        rt.scene = rtcNewScene(rt.device);
        rtcSetSceneFlags(rt.scene, RTC_SCENE_FLAG_ROBUST);
        rtcSetSceneBuildQuality(rt.scene, RTC_BUILD_QUALITY_MEDIUM);
        const size_t vertexCount = size_t(grid.n) * size_t(grid.n);
        MapsNode mapsNode(last);
        const bool riverWater = mapsNode.node && mapsNode.riverWater;
        // The vertex attributes, side by side (the ray tracer needs only the
        // positions), in huge pages: the hits of a row of pixels read them
        // all over the mesh.
        const size_t attributeStride = riverWater ? 7 : 6;
        // With room for a whole vector of attributes at the last vertex.
        const size_t attributeFloats = vertexCount * attributeStride + vertexVector;
        const std::unique_ptr<float, CellFree> attributes(
            static_cast<float*>(allocateCells(attributeFloats * sizeof(float))));
        std::fill_n(attributes.get(), attributeFloats, 0.0f);
        float* const normals = attributes.get();
        float* const colours = normals + 3;
        float* const water = riverWater ? normals + 6 : nullptr;
        RTCGeometry geometry = rtcNewGeometry(rt.device, RTC_GEOMETRY_TYPE_GRID);
        auto* vertices = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                    3 * sizeof(float), vertexCount));
        auto* grids = static_cast<RTCGrid*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_GRID, 0, RTC_FORMAT_GRID, sizeof(RTCGrid), 1));
        if (!vertices || !grids) {
            rtcReleaseGeometry(geometry);
            error = deviceError(rt.device, "mesh buffers");
            return false;
        }
        grids[0] = {0, unsigned(grid.n), uint16_t(grid.n), uint16_t(grid.n)};

        auto start = std::chrono::steady_clock::now();
        SurfacePlan plan;
        plan.material = settings.material;
        plan.albedo = light.albedo;
        plan.area = area;
        plan.exaggeration = settings.exaggeration;
        plan.maps = mapsNode.node ? &mapsNode : nullptr;
        plan.networkColours = chainColours(last);
        if (!displaceVertices(last, grid, plan, *pool,
                              {vertices, normals, colours, water, attributeStride}, cancel,
                              progress)) {
            rtcReleaseGeometry(geometry);
            error = "interrupted";
            return false;
        }
        image.displaceSeconds = seconds(start);

        // ---- the mesh
        start = std::chrono::steady_clock::now();
        if (progress)
            progress("building", 0);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(rt.scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(rt.scene);
        if (rtcGetDeviceError(rt.device) != RTC_ERROR_NONE) {
            error = deviceError(rt.device, "building the mesh");
            return false;
        }
        if (progress)
            progress("building", 1000);
        image.buildSeconds = seconds(start);

        // ---- the camera
        double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
        for (size_t v = 0; v < vertexCount; ++v) {
            lowest = std::min(lowest, double(vertices[3 * v + 1]));
            highest = std::max(highest, double(vertices[3 * v + 1]));
        }
        Camera camera;
        if (top) {
            camera.orthographic = true;
            camera.centre = {area.x, 0, area.z};
            camera.origin = {
                area.x,
                std::max(highest, settings.seaLevel.value_or(highest) * settings.exaggeration) +
                    area.size,
                area.z};
            camera.orthoWidth = viewWidth;
            camera.orthoHeight = viewHeight;
            camera.forward = {0, -1, 0};
        } else {
            const double fov = std::clamp(settings.fov, 1.0, 170.0);
            camera.tanHalf = std::tan(radians(fov) / 2);
            camera.aspect = double(width) / height;
            const Vec3 target =
                settings.target.value_or(Vec3{area.x, (lowest + highest) / 2, area.z});
            if (settings.camera) {
                camera.aim(*settings.camera, target);
            } else {
                // From the south-west, 35 degrees above the area, framing
                // the box of the area's terrain.
                double areaLow = std::numeric_limits<double>::infinity(), areaHigh = -areaLow;
                for (size_t v = 0; v < vertexCount; ++v) {
                    const double x = vertices[3 * v], z = vertices[3 * v + 2];
                    if (std::abs(x - area.x) <= area.size / 2 &&
                        std::abs(z - area.z) <= area.size / 2) {
                        areaLow = std::min(areaLow, double(vertices[3 * v + 1]));
                        areaHigh = std::max(areaHigh, double(vertices[3 * v + 1]));
                    }
                }
                if (!(areaLow <= areaHigh))
                    areaLow = areaHigh = 0;
                const Vec3 direction = skyDirection(225, 35) * -1.0;
                camera.frame(area, areaLow, areaHigh, direction);
                // A target of the user's own is looked at from as far.
                if (settings.target)
                    camera.aim(target - direction * camera.targetDistance, target);
            }
            image.camera = camera.origin;
            image.target = camera.origin + camera.forward * camera.targetDistance;
        }

        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        // The samples of a pixel, and their rays towards the sun, run side
        // by side; the sky's rays scatter.
        RTCIntersectContext coherent;
        rtcInitIntersectContext(&coherent);
        coherent.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
        auto intersect = [&rt, &context](Vec3 org, Vec3 dir, float tnear, RTCRayHit& hit) {
            hit.ray.org_x = float(org.x);
            hit.ray.org_y = float(org.y);
            hit.ray.org_z = float(org.z);
            hit.ray.dir_x = float(dir.x);
            hit.ray.dir_y = float(dir.y);
            hit.ray.dir_z = float(dir.z);
            hit.ray.tnear = tnear;
            hit.ray.tfar = std::numeric_limits<float>::infinity();
            hit.ray.mask = 0xffffffffu;
            hit.ray.flags = 0;
            hit.ray.time = 0;
            hit.ray.id = 0;
            hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            hit.hit.primID = RTC_INVALID_GEOMETRY_ID;
            hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(rt.scene, &context, &hit);
            return hit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        };

        // A camera with terrain straight above it sits inside the terrain.
        if (!top) {
            RTCRayHit above;
            image.cameraInsideTerrain = intersect(camera.origin, {0, 1, 0}, 0, above);
        }

        // ---- tracing
        start = std::chrono::steady_clock::now();
        const Vec3 sun = skyDirection(light.sunAzimuth, light.sunElevation);
        const double hazePerUnit = light.haze / area.size;
        // Shadow and sky rays leave the surface a little above it, so that
        // the surface does not shadow itself between its vertices.
        const float lift = float(grid.step * 0.25);
        // The sky is shadowed by the terrain within this distance.
        const float skyReach = float(area.size * 0.06);
        const double sunRadius = radians(std::clamp(light.sunRadius, 0.0, 10.0));
        const double sunCosine = std::cos(std::max(sunRadius, radians(0.25)));
        const bool sea = settings.seaLevel.has_value();
        const double seaLevel = sea ? *settings.seaLevel * settings.exaggeration : 0;
        const double sunTangent = std::tan(sunRadius);
        Vec3 sunAcross, sunUp; // a frame about the sun's direction
        frameAbout(sun, sunAcross, sunUp);

        image.width = width;
        image.height = height;
        const size_t pixels = size_t(width) * size_t(height);
        image.rgb.assign(pixels * 3, 0);
        if (settings.sixteenBits)
            image.rgb16.assign(pixels * 3, 0);
        if (settings.layers) {
            image.linear.assign(pixels * 3, 0);
            image.coverage.assign(pixels, 0);
            image.depth.assign(pixels, std::numeric_limits<float>::max());
            image.normals.assign(pixels * 3, 0);
        }
        std::atomic<bool> anyHit{false};
        std::atomic<int64_t> rays{0};
        TraceRecord* const record = settings.record;
        if (record) {
            record->detail = grid.n;
            record->vertices.assign(vertices, vertices + 3 * vertexCount);
            record->rows.assign(size_t(height), {});
        }

        // The sky's light seen in direction dir, with the sun's glow.
        auto skyLight = [&](Vec3 dir) VANTREL_INLINE -> Rgb {
            if (top)
                return light.hazeColour;
            const double up = std::clamp(dir.y, 0.0, 1.0);
            const double towardsSun = std::max(0.0, dot(dir, sun));
            const double t3 = towardsSun * towardsSun * towardsSun, t6 = t3 * t3, t12 = t6 * t6;
            return mix(light.hazeColour, light.zenith, std::sqrt(up)) +
                   light.sun * (0.10 * t12 * t12);
        };

        // What one sample of a pixel sees.
        struct Sample {
            Rgb light;
            bool met = false; // terrain or water
            double depth = 0; // along the view direction
            Vec3 normal;
        };
        // What the samples of a group see, one array a quantity.
        constexpr int lanes = 16;
        struct Samples {
            double r[lanes], g[lanes], b[lanes];
            int32_t met[lanes]; // (not bool: loops over lanes mix them with doubles)
            double depth[lanes];
            double nx[lanes], ny[lanes], nz[lanes];
            void set(int k, const Sample& o) {
                r[k] = o.light.r;
                g[k] = o.light.g;
                b[k] = o.light.b;
                met[k] = o.met;
                depth[k] = o.depth;
                nx[k] = o.normal.x;
                ny[k] = o.normal.y;
                nz[k] = o.normal.z;
            }
        };
        // Water with a level surface seen along dir: the sky's reflection by
        // Fresnel's law over the light from below, dimmed by the path through
        // the water. below: the light of the bed; path: the length of water
        // the view crosses (infinite: deep water); sunlit: the sun reaches
        // the surface.
        auto waterLight = [&](Vec3 dir, Rgb below, double path, bool sunlit) VANTREL_INLINE -> Rgb {
            const double cosine = std::clamp(-dir.y, 0.0, 1.0);
            const double m = 1 - cosine, m2 = m * m;
            const double fresnel = 0.02 + 0.98 * m2 * m2 * m;
            const Vec3 mirrored{dir.x, -dir.y, dir.z};
            Rgb reflected = skyLight(mirrored);
            if (sunlit && dot(mirrored, sun) > sunCosine)
                reflected = reflected + light.sun * 8.0;
            // Light scattered in the water, from the sun and the sky.
            const Rgb scatterColour{0.010, 0.045, 0.060};
            const Rgb lit = light.sun * (sunlit ? std::max(sun.y, 0.0) : 0.0) + light.sky * 2.0;
            const Rgb scattered = scatterColour * lit;
            const Rgb absorption{0.45, 0.09, 0.05}; // per unit of path
            const Rgb kept{std::exp(-absorption.r * path), std::exp(-absorption.g * path),
                           std::exp(-absorption.b * path)};
            const Rgb under{below.r * kept.r + scattered.r * (1 - kept.r),
                            below.g * kept.g + scattered.g * (1 - kept.g),
                            below.b * kept.b + scattered.b * (1 - kept.b)};
            return reflected * fresnel + under * (1 - fresnel);
        };

        // Rays go in packets of up to sixteen: neighbouring samples of a row
        // of pixels, then their sun rays, then their sky rays. A group keeps
        // its samples side by side, one array a quantity, so that the work on
        // them runs as short loops over all lanes, which the compiler turns
        // into vector arithmetic and the processor overlaps, instead of one
        // long chain of dependent square roots and divisions a sample.
        struct Group {
            int count;                              // lanes used
            int32_t column[lanes];                  // the pixel of each lane
            double ox[lanes], oy[lanes], oz[lanes]; // the view rays
            double dx[lanes], dy[lanes], dz[lanes];
            uint32_t seed[lanes];
            int32_t onTerrain[lanes], onSea[lanes]; // 0 or 1, as met
            double hitDistance[lanes], seaDistance[lanes];
            double nx[lanes], ny[lanes], nz[lanes]; // the shading normal
            double fx[lanes], fy[lanes], fz[lanes]; // the side of the surface the view sees
            double ar[lanes], ag[lanes], ab[lanes]; // the albedo
            double waterDepth[lanes];               // river water over the terrain
            double direct[lanes];                   // the sun's cosine on the terrain
            // The shadow rays as the ray tracer takes them.
            alignas(64) int sunValid[lanes], skyValid[lanes];
            alignas(64) RTCRay16 sunRays, skyRays;
            // The view rays as the ray tracer takes them, and what they met.
            alignas(64) RTCRayHit16 view;
            // The triangles met: where their corners' attributes start, and
            // the corners' weights at the hit.
            uint32_t corner0[lanes], corner1[lanes], corner2[lanes];
            float weight0[lanes], weight1[lanes], weight2[lanes];
        };
        using RayLog = std::vector<TraceRecord::Ray>;
        // Keeps the packet's rays in the row's log when the render is recorded.
        auto logPacket = [](RayLog* log, const float* ox, const float* oy, const float* oz,
                            const float* dx, const float* dy, const float* dz, const float* far,
                            const int* valid, TraceRecord::Kind kind) VANTREL_INLINE {
            if (!log)
                return;
            bool first = true;
            for (int k = 0; k < lanes; ++k)
                if (valid[k]) {
                    log->push_back(
                        {{ox[k], oy[k], oz[k]}, {dx[k], dy[k], dz[k]}, far[k], kind, first});
                    first = false;
                }
        };
        auto occludedPacket = [&rt, &context, &coherent,
                               &logPacket](int* valid, int wanted, RTCRay16& r, bool sky,
                                           int64_t& traced, RayLog* log) VANTREL_INLINE {
            traced += wanted;
            if (wanted > 0) {
                logPacket(log, r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tfar, valid,
                          sky ? TraceRecord::Kind::sky : TraceRecord::Kind::sun);
                rtcOccluded16(valid, rt.scene, sky ? &context : &coherent, &r);
            }
        };
        // The shadow rays' fixed parts, and none of them wanted: set once a
        // row, as the ray tracer changes only their far ends.
        auto clearShadowRays = [](int* valid, RTCRay16& r, float reach) VANTREL_INLINE {
            for (int k = 0; k < lanes; ++k) {
                valid[k] = 0;
                r.org_x[k] = r.org_y[k] = r.org_z[k] = 0;
                r.dir_x[k] = 0;
                r.dir_y[k] = 1;
                r.dir_z[k] = 0;
                r.tnear[k] = 0;
                r.tfar[k] = reach;
                r.mask[k] = 0xffffffffu;
                r.flags[k] = 0;
                r.time[k] = 0;
                r.id[k] = unsigned(k);
            }
        };
        auto setShadowRay = [](RTCRay16& r, int k, double x, double y, double z, double dx,
                               double dy, double dz) VANTREL_INLINE {
            r.org_x[k] = float(x);
            r.org_y[k] = float(y);
            r.org_z[k] = float(z);
            r.dir_x[k] = float(dx);
            r.dir_y[k] = float(dy);
            r.dir_z[k] = float(dz);
        };

        // The mesh's vertex attributes at a hit: the two triangles of each
        // cell of the grid, u and v across the whole grid.
        const int32_t cells = grid.n - 1;
        const float cellsF = float(cells);
        // (The attributes' offsets fit in 32 bits up to the largest detail.)
        static_assert(uint64_t(largestDetail) * uint64_t(largestDetail) * 7 + vertexVector <
                      (uint64_t(1) << 32));
        const uint32_t rowStride = uint32_t(grid.n), cornerStride = uint32_t(attributeStride);
        // The triangle that holds the hit at u and v of lane k: its corners
        // and their weights.
        auto triangleAt = [&](Group& l, int k, float u, float v) VANTREL_INLINE {
            u = std::clamp(u, 0.0f, 1.0f) * cellsF;
            v = std::clamp(v, 0.0f, 1.0f) * cellsF;
            const int32_t i = std::min(int32_t(u), cells - 1), j = std::min(int32_t(v), cells - 1);
            float s = u - float(i), t = v - float(j);
            const uint32_t v00 = uint32_t(i) + uint32_t(j) * rowStride;
            const uint32_t v10 = v00 + 1, v01 = v00 + rowStride, v11 = v01 + 1;
            // Below the cell's diagonal the corner is the first vertex,
            // above it the opposite one, walked the other way.
            const bool lower = s + t <= 1.0f;
            const uint32_t q0 = lower ? v00 : v11, q1 = lower ? v10 : v01, q2 = lower ? v01 : v10;
            s = lower ? s : 1.0f - s;
            t = lower ? t : 1.0f - t;
            l.corner0[k] = cornerStride * q0;
            l.corner1[k] = cornerStride * q1;
            l.corner2[k] = cornerStride * q2;
            l.weight0[k] = 1.0f - s - t;
            l.weight1[k] = s;
            l.weight2[k] = t;
        };
        // Asks for a corner's attributes ahead of their use.
        auto fetchCorner = [&](size_t at) VANTREL_INLINE {
            __builtin_prefetch(normals + at);
            __builtin_prefetch(normals + at + attributeStride - 1);
        };
        const bool skyLit = light.sky.r + light.sky.g + light.sky.b > 0;

        // A group's view rays, and the cells they met asked for from memory:
        // the group is shaded after the next group's view rays, when its
        // cells have come.
        auto viewGroup = [&](Group& l, int count, int64_t& traced, RayLog* log) VANTREL_INLINE {
            l.count = count;
            // ---- the view rays
            alignas(64) int valid[lanes] = {};
            RTCRayHit16& hit = l.view;
            for (int k = 0; k < lanes; ++k) {
                const bool used = k < count;
                valid[k] = used ? -1 : 0;
                hit.ray.org_x[k] = used ? float(l.ox[k]) : 0.0f;
                hit.ray.org_y[k] = used ? float(l.oy[k]) : 0.0f;
                hit.ray.org_z[k] = used ? float(l.oz[k]) : 0.0f;
                hit.ray.dir_x[k] = used ? float(l.dx[k]) : 0.0f;
                hit.ray.dir_y[k] = used ? float(l.dy[k]) : -1.0f;
                hit.ray.dir_z[k] = used ? float(l.dz[k]) : 0.0f;
                // What the ray tracer changes; the rest is set once a row.
                hit.ray.tfar[k] = std::numeric_limits<float>::infinity();
                hit.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
                hit.hit.primID[k] = RTC_INVALID_GEOMETRY_ID;
                hit.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
            }
            traced += count;
            logPacket(log, hit.ray.org_x, hit.ray.org_y, hit.ray.org_z, hit.ray.dir_x,
                      hit.ray.dir_y, hit.ray.dir_z, hit.ray.tfar, valid, TraceRecord::Kind::view);
            rtcIntersect16(valid, rt.scene, &coherent, &hit);

            // ---- what each sample met, and its numbers, all lanes at once
            // (the unused ones and those that met nothing read the first cell
            // of the mesh and keep the values of a level plane)
            for (int k = 0; k < lanes; ++k) {
                const bool met = (k < count) & (hit.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID);
                triangleAt(l, k, met ? hit.hit.u[k] : 0.0f, met ? hit.hit.v[k] : 0.0f);
            }
            for (int k = 0; k < lanes; ++k) {
                const bool met = (k < count) & (hit.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID);
                l.onTerrain[k] = met;
                l.hitDistance[k] = met ? double(hit.ray.tfar[k]) : 0;
                l.onSea[k] = false;
            }
            for (int k = 0; k < lanes; ++k) {
                fetchCorner(l.corner0[k]);
                fetchCorner(l.corner1[k]);
                fetchCorner(l.corner2[k]);
            }
            // The sea, where the view meets its level before the terrain.
            if (sea)
                for (int k = 0; k < count; ++k)
                    if (l.dy[k] != 0) {
                        const double t = (seaLevel - l.oy[k]) / l.dy[k];
                        if (t > 0 && l.oy[k] > seaLevel &&
                            (!l.onTerrain[k] || t < l.hitDistance[k])) {
                            l.onSea[k] = true;
                            l.seaDistance[k] = t;
                        }
                    }
        };

        // The light of a group's samples, from its view rays' hits.
        auto shadeGroup = [&](Group& l, Samples& out, int64_t& traced, RayLog* log) VANTREL_INLINE {
            const int count = l.count;
            const RTCRayHit16& hit = l.view;
            // The render's numbers held here, where the compiler sees that the
            // lanes' stores leave them alone and keeps them in registers.
            const Vec3 toSun = sun, discAcross = sunAcross, discUp = sunUp;
            const double hazeRate = hazePerUnit, discTangent = sunTangent, discRadius = sunRadius,
                         discCosine = sunCosine;
            const float liftBy = lift, skyFar = skyReach;
            const bool topView = top, withSea = sea, withRiver = riverWater, skyOpen = skyLit;
            const Lighting lit = light;
            // The sky as skyLight gives it, with the sun's disc.
            double skyR[lanes], skyG[lanes], skyB[lanes];
            const Rgb haze = lit.hazeColour, zenith = lit.zenith, sunLight = lit.sun;
            const bool disc = !topView && toSun.y > -discRadius; // the sun's disc can show
            if (topView)
                for (int k = 0; k < lanes; ++k) {
                    skyR[k] = haze.r;
                    skyG[k] = haze.g;
                    skyB[k] = haze.b;
                }
            else
                for (int k = 0; k < lanes; ++k) {
                    const double dx = l.dx[k], dy = l.dy[k], dz = l.dz[k];
                    const double up = std::min(std::max(dy, 0.0), 1.0);
                    const double towards = dx * toSun.x + dy * toSun.y + dz * toSun.z;
                    const double t = std::max(0.0, towards);
                    const double t3 = t * t * t, t6 = t3 * t3, t12 = t6 * t6;
                    const double glow = 0.10 * t12 * t12, w = std::sqrt(up);
                    const double r = (haze.r * (1 - w) + zenith.r * w) + sunLight.r * glow;
                    const double g = (haze.g * (1 - w) + zenith.g * w) + sunLight.g * glow;
                    const double b = (haze.b * (1 - w) + zenith.b * w) + sunLight.b * glow;
                    const bool inDisc = disc & (towards > discCosine);
                    skyR[k] = inDisc ? r + sunLight.r * 20.0 : r;
                    skyG[k] = inDisc ? g + sunLight.g * 20.0 : g;
                    skyB[k] = inDisc ? b + sunLight.b * 20.0 : b;
                }
            // A group that met neither terrain nor water sees only the sky.
            bool anyMet = false;
            for (int k = 0; k < lanes; ++k)
                anyMet |= l.onTerrain[k] | l.onSea[k];
            if (!anyMet) {
                for (int k = 0; k < lanes; ++k) {
                    out.r[k] = skyR[k];
                    out.g[k] = skyG[k];
                    out.b[k] = skyB[k];
                    out.met[k] = false;
                    out.depth[k] = out.nx[k] = out.ny[k] = out.nz[k] = 0;
                }
                return;
            }
            double u1[lanes], u2cos[lanes], u2sin[lanes], u3[lanes], u4cos[lanes], u4sin[lanes];
            float t2[lanes], t4[lanes];
            for (int k = 0; k < lanes; ++k) {
                const uint32_t seed = k < count ? l.seed[k] : 0;
                u1[k] = unitFloat(seed);
                t2[k] = unitFloat(seed * 0x9E3779B9u + 1);
                u3[k] = unitFloat(seed * 0x85EBCA6Bu + 2);
                t4[k] = unitFloat(seed * 0xC2B2AE35u + 3);
            }
            int i2[lanes], i4[lanes];
            for (int k = 0; k < lanes; ++k) {
                i2[k] = circleIndex(t2[k]);
                i4[k] = circleIndex(t4[k]);
            }
            for (int k = 0; k < lanes; ++k) {
                const Circle c2 = circleTable.points[i2[k]], c4 = circleTable.points[i4[k]];
                u2cos[k] = c2.cosine;
                u2sin[k] = c2.sine;
                u4cos[k] = c4.cosine;
                u4sin[k] = c4.sine;
            }
            double gx[lanes], gy[lanes], gz[lanes]; // the surface's own normal
            // Each corner's attributes read as one vector (the normal, the
            // colour, the water's depth and what follows), weighted as one.
            alignas(32) float at[lanes][vertexVector];
            for (int k = 0; k < lanes; ++k) {
                VertexAttributes a, b, c;
                std::memcpy(&a, normals + l.corner0[k], sizeof a);
                std::memcpy(&b, normals + l.corner1[k], sizeof b);
                std::memcpy(&c, normals + l.corner2[k], sizeof c);
                const VertexAttributes v = l.weight0[k] * a + (l.weight1[k] * b + l.weight2[k] * c);
                std::memcpy(at[k], &v, sizeof v);
            }
            for (int k = 0; k < lanes; ++k) {
                const bool met = l.onTerrain[k];
                l.nx[k] = met ? at[k][0] : 0.0;
                l.ny[k] = met ? at[k][1] : 1.0;
                l.nz[k] = met ? at[k][2] : 0.0;
                l.ar[k] = met ? at[k][3] : 0.0;
                l.ag[k] = met ? at[k][4] : 0.0;
                l.ab[k] = met ? at[k][5] : 0.0;
                l.waterDepth[k] = met & withRiver ? at[k][6] : 0.0;
                gx[k] = met ? hit.hit.Ng_x[k] : 0.0f;
                gy[k] = met ? hit.hit.Ng_y[k] : 1.0f;
                gz[k] = met ? hit.hit.Ng_z[k] : 0.0f;
            }

            // ---- the surface's frame and the shadow rays' directions, all
            // lanes at once (the unused ones see a level plane)
            double fromX[lanes], fromY[lanes], fromZ[lanes];
            double sunX[lanes], sunY[lanes], sunZ[lanes];
            double skyX[lanes], skyY[lanes], skyZ[lanes];
            double facingSun[lanes], facingSky[lanes]; // positive: above the surface
            double share[lanes];
            for (int k = 0; k < lanes; ++k) {
                // Unit vectors; a zero vector points up.
                const double nl =
                    std::sqrt(l.nx[k] * l.nx[k] + l.ny[k] * l.ny[k] + l.nz[k] * l.nz[k]);
                const double ni = 1 / nl;
                double nx = nl > 0 ? l.nx[k] * ni : 0, ny = nl > 0 ? l.ny[k] * ni : 1,
                       nz = nl > 0 ? l.nz[k] * ni : 0;
                const double gl = std::sqrt(gx[k] * gx[k] + gy[k] * gy[k] + gz[k] * gz[k]);
                const double gi = 1 / gl;
                double fx = gl > 0 ? gx[k] * gi : 0, fy = gl > 0 ? gy[k] * gi : 1,
                       fz = gl > 0 ? gz[k] * gi : 0;
                const double away = fx * l.dx[k] + fy * l.dy[k] + fz * l.dz[k] > 0 ? -1.0 : 1.0;
                fx *= away;
                fy *= away;
                fz *= away;
                const double flip = nx * fx + ny * fy + nz * fz < 0 ? -1.0 : 1.0;
                nx *= flip;
                ny *= flip;
                nz *= flip;
                l.nx[k] = nx;
                l.ny[k] = ny;
                l.nz[k] = nz;
                l.fx[k] = fx;
                l.fy[k] = fy;
                l.fz[k] = fz;
                const double d = l.hitDistance[k], up = double(liftBy);
                // The haze's share (in single precision: a fraction far
                // finer than the image's levels).
                share[k] = 1 - double(exponential(-float(hazeRate * d)));
                fromX[k] = l.ox[k] + l.dx[k] * d + fx * up;
                fromY[k] = l.oy[k] + l.dy[k] * d + fy * up;
                fromZ[k] = l.oz[k] + l.dz[k] * d + fz * up;
                l.direct[k] = std::max(0.0, nx * toSun.x + ny * toSun.y + nz * toSun.z);
                facingSun[k] = fx * toSun.x + fy * toSun.y + fz * toSun.z;

                // A direction towards a point of the sun's disc.
                const double r = std::sqrt(u1[k]) * discTangent;
                const double sx = toSun.x + discAcross.x * (r * u2cos[k]) +
                                  discUp.x * (r * u2sin[k]),
                             sy = toSun.y + discAcross.y * (r * u2cos[k]) +
                                  discUp.y * (r * u2sin[k]),
                             sz = toSun.z + discAcross.z * (r * u2cos[k]) +
                                  discUp.z * (r * u2sin[k]);
                const double sl = std::sqrt(sx * sx + sy * sy + sz * sz);
                const double si = 1 / sl;
                sunX[k] = sl > 0 ? sx * si : 0;
                sunY[k] = sl > 0 ? sy * si : 1;
                sunZ[k] = sl > 0 ? sz * si : 0;

                // A direction of the dome, cosine-weighted about the normal,
                // in a frame about it.
                const bool steep = std::abs(ny) < 0.9;
                const double ex = steep ? 0.0 : 1.0, ey = steep ? 1.0 : 0.0, ez = 0.0;
                const double cx = ey * nz - ez * ny, cy = ez * nx - ex * nz, cz = ex * ny - ey * nx;
                const double cl = std::sqrt(cx * cx + cy * cy + cz * cz);
                const double ci = 1 / cl;
                const double ax = cl > 0 ? cx * ci : 0, ay = cl > 0 ? cy * ci : 1,
                             az = cl > 0 ? cz * ci : 0;
                const double bx = ny * az - nz * ay, by = nz * ax - nx * az, bz = nx * ay - ny * ax;
                const double rr = std::sqrt(u3[k]);
                const double h = std::sqrt(std::max(0.0, 1.0 - u3[k]));
                skyX[k] = ax * (rr * u4cos[k]) + bx * (rr * u4sin[k]) + nx * h;
                skyY[k] = ay * (rr * u4cos[k]) + by * (rr * u4sin[k]) + ny * h;
                skyZ[k] = az * (rr * u4cos[k]) + bz * (rr * u4sin[k]) + nz * h;
                facingSky[k] = skyX[k] * fx + skyY[k] * fy + skyZ[k] * fz;
            }

            // ---- the rays each sample's light needs, all lanes at once (the
            // ray tracer leaves out those not wanted)
            const float sunReach = std::numeric_limits<float>::infinity();
            // (Conditions joined bit by bit, without branches: first those
            // of the lanes' numbers, then those of their flags, each loop of
            // one width, as the vector units take them.)
            int32_t river[lanes], facing[lanes], skyward[lanes];
            for (int k = 0; k < lanes; ++k) {
                river[k] = l.waterDepth[k] > 0 ? 1 : 0;
                facing[k] = (l.direct[k] > 0) & (facingSun[k] > 0) ? 1 : 0;
                skyward[k] = facingSky[k] > 0 ? 1 : 0;
            }
            const int32_t sunUp = toSun.y > 0 ? 1 : 0, skyUsed = skyOpen ? 1 : 0;
            int32_t fromSea[lanes];  // the sun ray leaves the sea's surface
            int32_t shadowed[lanes]; // dry ground the sun ray leaves out
            int sunWanted = 0, skyWanted = 0;
            for (int k = 0; k < lanes; ++k) {
                const int32_t used = k < count ? 1 : 0;
                const int32_t ground = used & l.onTerrain[k] & (1 - l.onSea[k]);
                const int32_t seaSun = used & l.onSea[k] & sunUp;
                const int32_t groundSun = ground & (facing[k] | (river[k] & sunUp));
                const int32_t wantsSky = ground & (1 - river[k]) & skyUsed & skyward[k];
                l.sunValid[k] = -(groundSun | seaSun);
                l.skyValid[k] = -wantsSky;
                sunWanted += groundSun | seaSun;
                skyWanted += wantsSky;
                shadowed[k] = ground & (1 - groundSun);
                fromSea[k] = seaSun;
            }
            for (int k = 0; k < lanes; ++k)
                l.direct[k] = shadowed[k] ? 0.0 : l.direct[k];
            for (int k = 0; k < lanes; ++k) {
                setShadowRay(l.skyRays, k, fromX[k], fromY[k], fromZ[k], skyX[k], skyY[k], skyZ[k]);
                // The ray tracer marks a blocked ray in its far end.
                l.skyRays.tfar[k] = skyFar;
            }
            const bool oneSunDirection = discRadius <= 0;
            for (int k = 0; k < lanes; ++k) {
                const bool seaSun = fromSea[k];
                const double d = l.seaDistance[k];
                setShadowRay(
                    l.sunRays, k, seaSun ? l.ox[k] + l.dx[k] * d : fromX[k],
                    seaSun ? l.oy[k] + l.dy[k] * d + double(liftBy) : fromY[k],
                    seaSun ? l.oz[k] + l.dz[k] * d : fromZ[k], oneSunDirection ? toSun.x : sunX[k],
                    oneSunDirection ? toSun.y : sunY[k], oneSunDirection ? toSun.z : sunZ[k]);
                l.sunRays.tfar[k] = sunReach;
            }

            occludedPacket(l.sunValid, sunWanted, l.sunRays, false, traced, log);
            occludedPacket(l.skyValid, skyWanted, l.skyRays, true, traced, log);

            // ---- the light of each sample: the sky and the dry terrain of
            // all lanes at once, then the samples that met water one by one
            // The depth along the view.
            double depthOf[lanes];
            const Vec3 forward = topView ? Vec3{0, -1, 0} : camera.forward;
            for (int k = 0; k < lanes; ++k) {
                const double distance = l.hitDistance[k];
                const double viewCosine =
                    l.dx[k] * forward.x + l.dy[k] * forward.y + l.dz[k] * forward.z;
                depthOf[k] = distance * (topView ? 1.0 : viewCosine);
            }
            // The dry terrain, in the haze.
            for (int k = 0; k < lanes; ++k) {
                // Wanted and not blocked, from the rays themselves.
                const bool open = (l.skyValid[k] != 0) & !(l.skyRays.tfar[k] < 0);
                const bool sunlit = (l.sunValid[k] != 0) & !(l.sunRays.tfar[k] < 0);
                const double direct = l.direct[k];
                const double sunShare = sunlit ? direct : 0.0;
                const double skyShare = (0.5 + 0.5 * l.ny[k]) * (open ? 1.0 : 0.0);
                const double groundR = l.ar[k] * (sunLight.r * sunShare + lit.sky.r * skyShare);
                const double groundG = l.ag[k] * (sunLight.g * sunShare + lit.sky.g * skyShare);
                const double groundB = l.ab[k] * (sunLight.b * sunShare + lit.sky.b * skyShare);
                const double h = share[k];
                const bool met = (k < count) & (hit.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID);
                out.r[k] = met ? groundR * (1 - h) + haze.r * h : skyR[k];
                out.g[k] = met ? groundG * (1 - h) + haze.g * h : skyG[k];
                out.b[k] = met ? groundB * (1 - h) + haze.b * h : skyB[k];
            }
            for (int k = 0; k < lanes; ++k) {
                const bool met = l.onTerrain[k];
                out.met[k] = met;
                out.depth[k] = met ? depthOf[k] : 0.0;
                out.nx[k] = met ? l.nx[k] : 0.0;
                out.ny[k] = met ? l.ny[k] : 0.0;
                out.nz[k] = met ? l.nz[k] : 0.0;
            }
            if (withSea || withRiver)
                for (int k = 0; k < count; ++k) {
                    if (!l.onSea[k] && !(l.onTerrain[k] && l.waterDepth[k] > 0))
                        continue;
                    Sample o;
                    const Vec3 dir{l.dx[k], l.dy[k], l.dz[k]};
                    if (!l.onTerrain[k] && !l.onSea[k]) {
                        o.light = skyLight(dir);
                        if (!topView && toSun.y > -discRadius && dot(dir, toSun) > discCosine)
                            o.light = o.light + lit.sun * 20.0; // the sun's disc
                        out.set(k, o);
                        continue;
                    }
                    o.met = true;
                    const double viewCosine = topView ? 1.0 : dot(dir, camera.forward);
                    const bool sunlit = l.sunValid[k] != 0 && !(l.sunRays.tfar[k] < 0);
                    const Rgb albedo{l.ar[k], l.ag[k], l.ab[k]};
                    Rgb ground;
                    Vec3 normal{l.nx[k], l.ny[k], l.nz[k]};
                    double distance = l.hitDistance[k];
                    if (l.onTerrain[k]) {
                        if (l.onSea[k]) {
                            // Under the sea: lit without shadows, the water dims it.
                            ground =
                                albedo * (lit.sun * l.direct[k] + lit.sky * (0.5 + 0.5 * normal.y));
                        } else {
                            const double open =
                                l.skyValid[k] != 0 && !(l.skyRays.tfar[k] < 0) ? 1.0 : 0.0;
                            const double sunShare = sunlit ? l.direct[k] : 0.0;
                            const double skyShare =
                                (0.5 + 0.5 * normal.y) * (l.waterDepth[k] > 0 ? 1.0 : open);
                            ground = albedo * (lit.sun * sunShare + lit.sky * skyShare);
                            if (l.waterDepth[k] > 0) {
                                // River water on the node's water surface.
                                const double slant = std::max(std::abs(dir.y), 0.2);
                                ground = waterLight(dir, ground, l.waterDepth[k] / slant, sunlit);
                                normal = {0, 1, 0};
                            }
                        }
                        o.depth = l.hitDistance[k] * viewCosine;
                    }
                    if (l.onSea[k]) {
                        const double path = l.onTerrain[k]
                                                ? l.hitDistance[k] - l.seaDistance[k]
                                                : std::numeric_limits<double>::infinity();
                        ground = waterLight(dir, l.onTerrain[k] ? ground : Rgb{}, path, sunlit);
                        normal = {0, 1, 0};
                        distance = l.seaDistance[k];
                        o.depth = l.seaDistance[k] * viewCosine;
                    }
                    // In single precision: the haze's share is a fraction far
                    // finer than the image's levels.
                    const double haze = 1 - double(exponential(-float(hazeRate * distance)));
                    o.light = mix(ground, lit.hazeColour, haze);
                    o.normal = normal;
                    out.set(k, o);
                }
        };

        auto traceRow = [&](int32_t row) VANTREL_INLINE {
            int64_t rowRays = 0;
            bool rowHit = false;
            RayLog* rowLog = record ? &record->rows[size_t(row)] : nullptr;
            // The row's samples in order, pixel by pixel: a single one at
            // the pixel's centre; more of them spread evenly over it from
            // a start of its own.
            // Each pixel's sum of light and count of samples that met the
            // terrain or water, one array a quantity; for the layers also the
            // nearest depth and the sum of normals.
            const bool layers = settings.layers;
            const size_t columns = size_t(width);
            std::vector<double> sumR(columns), sumG(columns), sumB(columns);
            std::vector<int32_t> metCount(columns);
            struct LayerSum {
                Vec3 normalSum;
                double nearest = std::numeric_limits<double>::infinity();
            };
            std::vector<LayerSum> layerSums(layers ? columns : 0);
            const int64_t total = int64_t(width) * samples;
            // Two groups in turn: one is shaded while the cells of the
            // other come from memory. Every member a sample reads is set
            // before it is read: the groups are made once a row.
            Group groups[2]{};
            for (Group& group : groups) {
                clearShadowRays(group.sunValid, group.sunRays,
                                std::numeric_limits<float>::infinity());
                clearShadowRays(group.skyValid, group.skyRays, skyReach);
                for (int k = 0; k < lanes; ++k) {
                    RTCRay16& r = group.view.ray;
                    r.tnear[k] = 0;
                    r.mask[k] = 0xffffffffu;
                    r.flags[k] = 0;
                    r.time[k] = 0;
                    r.id[k] = unsigned(k);
                }
            }
            Samples seen;
            // Shades a group and adds its samples into their pixels.
            auto finish = [&](Group& group) VANTREL_INLINE {
                shadeGroup(group, seen, rowRays, rowLog);
                for (int j = 0; j < group.count; ++j) {
                    const size_t c = size_t(group.column[j]);
                    sumR[c] = sumR[c] + seen.r[j];
                    sumG[c] = sumG[c] + seen.g[j];
                    sumB[c] = sumB[c] + seen.b[j];
                    metCount[c] += seen.met[j];
                }
                if (layers)
                    for (int j = 0; j < group.count; ++j)
                        if (seen.met[j]) {
                            LayerSum& p = layerSums[size_t(group.column[j])];
                            p.nearest = std::min(p.nearest, seen.depth[j]);
                            p.normalSum = p.normalSum + Vec3{seen.nx[j], seen.ny[j], seen.nz[j]};
                        }
            };
            // Each pixel's numbers: its seed and where its samples start.
            std::vector<uint32_t> seedOf(columns);
            std::vector<double> startXOf(columns), startYOf(columns);
            for (size_t column = 0; column < columns; ++column) {
                const size_t at = size_t(row) * columns + column;
                const uint32_t seed = hashBits(uint32_t(at) * 0x9E3779B1u + 0x7F4A7C15u);
                seedOf[column] = seed;
                startXOf[column] = samples == 1 ? 0.5 : unitFloat(seed);
                startYOf[column] = samples == 1 ? 0.5 : unitFloat(seed ^ 0x5bd1e995u);
            }
            int32_t sampleOf[lanes] = {};
            // The pixel and the sample of the group's next lane.
            int32_t nextColumn = 0, nextSample = 0;
            Group* waiting = nullptr; // viewed, not yet shaded
            for (int64_t first = 0; first < total; first += lanes) {
                const int count = int(std::min<int64_t>(lanes, total - first));
                Group& group = groups[waiting == &groups[0] ? 1 : 0];
                int32_t* columnOf = group.column;
                // The lanes' pixels and samples, then their rays, all lanes at
                // once (the unused ones keep the rays of the group before).
                for (int j = 0; j < count; ++j) {
                    columnOf[j] = nextColumn;
                    sampleOf[j] = nextSample;
                    if (++nextSample == samples) {
                        nextSample = 0;
                        ++nextColumn;
                    }
                }
                // Where the samples lie in the image (-1 to 1, left to right
                // and bottom to top), then their rays, from the camera's numbers
                // held here: the perspective view's through the image plane
                // at unit distance, the top view's straight down.
                double sxOf[lanes], syOf[lanes];
                const double imageWidth = width, imageHeight = height, rowTop = row;
                for (int j = 0; j < lanes; ++j) {
                    const int32_t k = sampleOf[j];
                    const size_t column = size_t(columnOf[j]);
                    double fx = startXOf[column] + k * 0.7548776662466927;
                    double fy = startYOf[column] + k * 0.5698402909980532;
                    fx -= std::floor(fx);
                    fy -= std::floor(fy);
                    sxOf[j] = (columnOf[j] + fx) / imageWidth * 2 - 1;
                    syOf[j] = 1 - (rowTop + fy) / imageHeight * 2;
                    group.seed[j] = hashBits(seedOf[column] + uint32_t(k) * 0x632BE5ABu);
                }
                const Vec3 origin = camera.origin;
                if (camera.orthographic) {
                    const Vec3 centre = camera.centre;
                    const double halfWidth = camera.orthoWidth, halfHeight = camera.orthoHeight;
                    for (int j = 0; j < lanes; ++j) {
                        group.ox[j] = centre.x + sxOf[j] * halfWidth / 2;
                        group.oy[j] = origin.y;
                        group.oz[j] = centre.z + syOf[j] * halfHeight / 2;
                        group.dx[j] = 0;
                        group.dy[j] = -1;
                        group.dz[j] = 0;
                    }
                } else {
                    const Vec3 forward = camera.forward, right = camera.right, up = camera.up;
                    const double tanHalf = camera.tanHalf, aspect = camera.aspect;
                    for (int j = 0; j < lanes; ++j) {
                        const double across = sxOf[j] * tanHalf * aspect,
                                     upwards = syOf[j] * tanHalf;
                        group.ox[j] = origin.x;
                        group.oy[j] = origin.y;
                        group.oz[j] = origin.z;
                        const double x = forward.x + right.x * across + up.x * upwards;
                        const double y = forward.y + right.y * across + up.y * upwards;
                        const double z = forward.z + right.z * across + up.z * upwards;
                        // Of unit length (the top view's direction is already).
                        const double l = std::sqrt(x * x + y * y + z * z);
                        const double inverse = 1 / l;
                        group.dx[j] = l > 0 ? x * inverse : 0;
                        group.dy[j] = l > 0 ? y * inverse : 1;
                        group.dz[j] = l > 0 ? z * inverse : 0;
                    }
                }
                viewGroup(group, count, rowRays, rowLog);
                if (waiting)
                    finish(*waiting);
                waiting = &group;
            }
            if (waiting)
                finish(*waiting);
            // The pixels' light, then as the image shows it, then its levels:
            // each step one loop over the row's pixels.
            const double scale = 1.0 / samples, exposure = light.exposure;
            const size_t rowStart = size_t(row) * columns;
            for (size_t c = 0; c < columns; ++c) {
                sumR[c] = sumR[c] * scale;
                sumG[c] = sumG[c] * scale;
                sumB[c] = sumB[c] * scale;
                rowHit = rowHit || metCount[c] > 0;
            }
            if (layers)
                for (size_t c = 0; c < columns; ++c) {
                    const size_t at = rowStart + c;
                    const int32_t met = metCount[c];
                    image.linear[3 * at] = float(sumR[c]);
                    image.linear[3 * at + 1] = float(sumG[c]);
                    image.linear[3 * at + 2] = float(sumB[c]);
                    image.coverage[at] = float(met) / float(samples);
                    if (met > 0) {
                        const LayerSum& p = layerSums[c];
                        image.depth[at] = float(p.nearest);
                        const Vec3 n = normalised(p.normalSum);
                        image.normals[3 * at] = float(n.x);
                        image.normals[3 * at + 1] = float(n.y);
                        image.normals[3 * at + 2] = float(n.z);
                    }
                }
            for (size_t c = 0; c < columns; ++c) {
                sumR[c] = shown(sumR[c], exposure);
                sumG[c] = shown(sumG[c], exposure);
                sumB[c] = shown(sumB[c], exposure);
            }
            uint8_t* const bytes = image.rgb.data() + 3 * rowStart;
            for (size_t c = 0; c < columns; ++c) {
                bytes[3 * c] = uint8_t(nearestLevel(sumR[c] * 255));
                bytes[3 * c + 1] = uint8_t(nearestLevel(sumG[c] * 255));
                bytes[3 * c + 2] = uint8_t(nearestLevel(sumB[c] * 255));
            }
            if (settings.sixteenBits) {
                uint16_t* const words = image.rgb16.data() + 3 * rowStart;
                for (size_t c = 0; c < columns; ++c) {
                    words[3 * c] = uint16_t(nearestLevel(sumR[c] * 65535));
                    words[3 * c + 1] = uint16_t(nearestLevel(sumG[c] * 65535));
                    words[3 * c + 2] = uint16_t(nearestLevel(sumB[c] * 65535));
                }
            }
            // Written once a row: a store per hit would bounce the line
            // between threads.
            if (rowHit && !anyHit.load(std::memory_order_relaxed))
                anyHit.store(true, std::memory_order_relaxed);
            rays.fetch_add(rowRays, std::memory_order_relaxed);
        };
        const bool traced = runRows(*pool, height, cancel, progress, "tracing",
                                    [&](int32_t row, int32_t) { onVectorUnits(traceRow, row); });
        image.rays = rays.load();
        image.traceSeconds = seconds(start);
        if (!traced) {
            // No half-traced picture.
            image.rgb.clear();
            image.rgb16.clear();
            image.linear.clear();
            image.coverage.clear();
            image.depth.clear();
            image.normals.clear();
            error = "interrupted";
            return false;
        }
        image.terrainInView = anyHit.load();
        return true;
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the render";
        return false;
    }
}

} // namespace vantrel::host
