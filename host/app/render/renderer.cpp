#include "host/app/render/renderer.h"

#include "engine/worker_threads.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <thread>

namespace vantrel::host {

namespace {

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

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs work(row, thread) over count rows on threads threads, handing out one
// row at a time. The calling thread reports the progress and watches cancel;
// a cancelled run stops after the rows in hand. False when cancelled.
template <class Work>
bool runRows(int32_t count, int32_t threads, const std::atomic<bool>* cancel,
             const RenderProgress& progress, const char* phase, Work work) {
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
    std::atomic<bool> stop{false};
    auto worker = [&](int32_t thread) {
        for (int32_t row = next.fetch_add(1); row < count && !stop.load(std::memory_order_relaxed);
             row = next.fetch_add(1)) {
            work(row, thread);
            done.fetch_add(1);
        }
    };
    std::vector<std::thread> team;
    team.reserve(size_t(threads));
    {
        ThreadsWithoutInterrupts workers;
        for (int32_t t = 0; t < threads; ++t)
            team.emplace_back(worker, t);
    }
    int reported = -1;
    // Cancel is seen first, so that a cancelled run stops even when its rows
    // are done before this thread first looks.
    while (true) {
        if (cancel && cancel->load()) {
            stop = true;
            break;
        }
        if (done.load() >= count)
            break;
        const int permille = int(int64_t(done.load()) * 1000 / count);
        if (progress && permille != reported) {
            progress(phase, permille);
            reported = permille;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : team)
        t.join();
    if (stop)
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

// Vertex attributes interpolated at a hit: the shading normal and the
// surface colour.
constexpr unsigned normalSlot = 0, colourSlot = 1;

using Tessellation = ShadingGrid;

// Displaces and colours every vertex of the base plane with the network's
// last shader, on all threads, one shading state each.
bool displaceVertices(trShader& last, const Tessellation& grid, const Lighting& lighting,
                      int32_t threads, float* vertices, float* normals, float* colours,
                      const std::atomic<bool>* cancel, const RenderProgress& progress) {
    std::vector<trShadingState> states(static_cast<size_t>(threads));
    const int32_t n = grid.n;
    const trFCol albedo{float(lighting.albedo.r), float(lighting.albedo.g),
                        float(lighting.albedo.b)};
    const bool displaced =
        runRows(n, threads, cancel, progress, "shading", [&](int32_t row, int32_t thread) {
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
                si.Cutil() = albedo;
                si.doCo() = true;
                last.ShadeTS(si);
                const trFCol c = si.Cutil();
                const size_t at = 3 * (size_t(i) + size_t(row) * size_t(n));
                vertices[at] = float(p.x);
                vertices[at + 1] = float(p.y);
                vertices[at + 2] = float(p.z);
                colours[at] = std::isfinite(c.red) ? std::max(c.red, 0.0f) : 0.0f;
                colours[at + 1] = std::isfinite(c.green) ? std::max(c.green, 0.0f) : 0.0f;
                colours[at + 2] = std::isfinite(c.blue) ? std::max(c.blue, 0.0f) : 0.0f;
            }
        });
    if (!displaced)
        return false;
    // Vertex normals from the neighbouring vertices, one-sided on the edges.
    auto vertex = [vertices, n](int32_t i, int32_t j) {
        const size_t at =
            3 * (size_t(std::clamp(i, 0, n - 1)) + size_t(std::clamp(j, 0, n - 1)) * size_t(n));
        return Vec3{vertices[at], vertices[at + 1], vertices[at + 2]};
    };
    return runRows(n, threads, cancel, {}, "normals", [&](int32_t j, int32_t) {
        for (int32_t i = 0; i < n; ++i) {
            const Vec3 alongX = vertex(i + 1, j) - vertex(i - 1, j);
            const Vec3 alongZ = vertex(i, j + 1) - vertex(i, j - 1);
            const Vec3 normal = normalised(cross(alongZ, alongX));
            const size_t at = 3 * (size_t(i) + size_t(j) * size_t(n));
            normals[at] = float(normal.x);
            normals[at + 1] = float(normal.y);
            normals[at + 2] = float(normal.z);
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

    // px, py in pixels from the top left corner.
    void ray(double px, double py, int32_t width, int32_t height, Vec3& org, Vec3& dir) const {
        const double sx = px / width * 2 - 1, sy = 1 - py / height * 2;
        if (orthographic) {
            org = {centre.x + sx * orthoWidth / 2, origin.y, centre.z + sy * orthoHeight / 2};
            dir = {0, -1, 0};
            return;
        }
        org = origin;
        dir = normalised(forward + right * (sx * tanHalf * aspect) + up * (sy * tanHalf));
    }
};

} // namespace

uint8_t srgbByte(double linear) {
    const double c = std::clamp(linear, 0.0, 1.0);
    const double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return uint8_t(std::lround(s * 255));
}

bool shadeGrid(trShader& last, const ShadingGrid& grid, const Lighting& lighting, int32_t threads,
               float* positions, float* normals, float* colours, const std::atomic<bool>* cancel,
               const RenderProgress& progress) {
    if (threads <= 0)
        threads = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    return displaceVertices(last, grid, lighting, threads, positions, normals, colours, cancel,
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
    const int32_t threads = settings.threads > 0
                                ? settings.threads
                                : int32_t(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t samples = std::clamp(settings.samples, 1, 8);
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
        RTCGeometry geometry = rtcNewGeometry(rt.device, RTC_GEOMETRY_TYPE_GRID);
        const size_t vertexCount = size_t(grid.n) * size_t(grid.n);
        rtcSetGeometryVertexAttributeCount(geometry, 2);
        auto* vertices = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                    3 * sizeof(float), vertexCount));
        auto* normals = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, normalSlot,
                                    RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertexCount));
        auto* colours = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, colourSlot,
                                    RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertexCount));
        auto* grids = static_cast<RTCGrid*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_GRID, 0, RTC_FORMAT_GRID, sizeof(RTCGrid), 1));
        if (!vertices || !normals || !colours || !grids) {
            rtcReleaseGeometry(geometry);
            error = deviceError(rt.device, "mesh buffers");
            return false;
        }
        grids[0] = {0, unsigned(grid.n), uint16_t(grid.n), uint16_t(grid.n)};

        auto start = std::chrono::steady_clock::now();
        if (!displaceVertices(last, grid, light, threads, vertices, normals, colours, cancel,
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
            camera.origin = {area.x, highest + area.size, area.z};
            camera.orthoWidth = viewWidth;
            camera.orthoHeight = viewHeight;
            camera.forward = {0, -1, 0};
        } else {
            const double fov = std::clamp(settings.fov, 1.0, 170.0);
            camera.tanHalf = std::tan(radians(fov) / 2);
            camera.aspect = double(width) / height;
            const Vec3 target =
                settings.target.value_or(Vec3{area.x, (lowest + highest) / 2, area.z});
            Vec3 position;
            if (settings.camera) {
                position = *settings.camera;
            } else {
                // From the south-west, 35 degrees above the target, far
                // enough for the area to fill the view.
                const double distance = area.size * 0.62 / camera.tanHalf;
                position = target + skyDirection(225, 35) * distance;
            }
            camera.origin = position;
            camera.forward = normalised(target - position);
            const Vec3 reference =
                std::abs(camera.forward.y) > 0.999 ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
            camera.right = normalised(cross(camera.forward, reference));
            camera.up = cross(camera.right, camera.forward);
            image.camera = position;
            image.target = target;
        }

        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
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
        // Shadow rays leave the surface a little above it, so that the
        // surface does not shadow itself between its vertices.
        const float lift = float(grid.step * 0.25);
        image.width = width;
        image.height = height;
        image.rgb.assign(size_t(width) * size_t(height) * 3, 0);
        std::atomic<bool> anyHit{false};
        auto shade = [&](Vec3 org, Vec3 dir) -> Rgb {
            RTCRayHit hit;
            if (!intersect(org, dir, 0, hit)) {
                if (top)
                    return light.hazeColour;
                const double up = std::clamp(dir.y, 0.0, 1.0);
                return mix(light.hazeColour, light.zenith, std::sqrt(up));
            }
            // Written once: a store per hit would bounce the line between threads.
            if (!anyHit.load(std::memory_order_relaxed))
                anyHit.store(true, std::memory_order_relaxed);
            float attributes[3];
            RTCGeometry g = rtcGetGeometry(rt.scene, hit.hit.geomID);
            rtcInterpolate0(g, hit.hit.primID, hit.hit.u, hit.hit.v,
                            RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, normalSlot, attributes, 3);
            Vec3 normal = normalised({attributes[0], attributes[1], attributes[2]});
            rtcInterpolate0(g, hit.hit.primID, hit.hit.u, hit.hit.v,
                            RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, colourSlot, attributes, 3);
            const Rgb albedo{attributes[0], attributes[1], attributes[2]};
            Vec3 facing = normalised({hit.hit.Ng_x, hit.hit.Ng_y, hit.hit.Ng_z});
            if (dot(facing, dir) > 0)
                facing = facing * -1;
            if (dot(normal, facing) < 0)
                normal = normal * -1;
            const double distance = hit.ray.tfar;
            const Vec3 point = org + dir * distance;

            double direct = std::max(0.0, dot(normal, sun));
            if (direct > 0) {
                if (dot(facing, sun) <= 0) {
                    direct = 0;
                } else {
                    RTCRay shadow;
                    const Vec3 from = point + facing * double(lift);
                    shadow.org_x = float(from.x);
                    shadow.org_y = float(from.y);
                    shadow.org_z = float(from.z);
                    shadow.dir_x = float(sun.x);
                    shadow.dir_y = float(sun.y);
                    shadow.dir_z = float(sun.z);
                    shadow.tnear = 0;
                    shadow.tfar = std::numeric_limits<float>::infinity();
                    shadow.mask = 0xffffffffu;
                    shadow.flags = 0;
                    shadow.time = 0;
                    shadow.id = 0;
                    rtcOccluded1(rt.scene, &context, &shadow);
                    if (shadow.tfar < 0)
                        direct = 0;
                }
            }
            const Rgb lit = albedo * (light.sun * direct + light.sky * (0.5 + 0.5 * normal.y));
            const double haze = 1 - std::exp(-hazePerUnit * distance);
            return mix(lit, light.hazeColour, haze);
        };
        const double weight = 1.0 / (samples * samples);
        const bool traced =
            runRows(height, threads, cancel, progress, "tracing", [&](int32_t row, int32_t) {
                uint8_t* out = image.rgb.data() + size_t(row) * size_t(width) * 3;
                for (int32_t column = 0; column < width; ++column) {
                    Rgb sum;
                    for (int32_t a = 0; a < samples; ++a)
                        for (int32_t b = 0; b < samples; ++b) {
                            Vec3 org, dir;
                            camera.ray(column + (b + 0.5) / samples, row + (a + 0.5) / samples,
                                       width, height, org, dir);
                            sum = sum + shade(org, dir);
                        }
                    out[3 * column] = srgbByte(sum.r * weight);
                    out[3 * column + 1] = srgbByte(sum.g * weight);
                    out[3 * column + 2] = srgbByte(sum.b * weight);
                }
            });
        image.traceSeconds = seconds(start);
        if (!traced) {
            image.rgb.clear(); // no half-traced picture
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
