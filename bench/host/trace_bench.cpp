// The renderer's tracing against a bare trace of the same rays. The default
// frame (1600 x 900, 4 samples, tessellation 1024) of a 1024 result over the
// demo terrain is rendered once with its rays recorded; the mesh it traced is
// built again with the same settings, and the recorded rays (view rays for
// the nearest hit, sun and sky rays for any) are traced with nothing else to
// do: one at a time, in the renderer's packets of sixteen, and as streams of
// a row's rays of one kind. Side by side in one run, on 1 thread and on all:
// rays per second of the renderer's tracing phase and of each bare trace,
// the renderer against the fastest bare trace (on average, and fastest
// render against fastest trace of the iterations), the renderer's other
// phases, the PNG encode of the frame, the processor time of the whole render
// and of the packets' trace (which the host's stolen time leaves out), and
// the share of the time the machine's host took away.
#include "bench/stolen_time.h"
#include "bench/terrain/result_fixture.h"
#include "host/app/render/renderer.h"
#include "io/png.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

using Ray = host::TraceRecord::Ray;
using Kind = host::TraceRecord::Kind;

// Processor seconds of all the process's threads so far.
double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int allThreads() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

bench::ResultShader& result() {
    static host::DemoTerrainShader terrain;
    static bench::ResultShader shader(terrain);
    return shader;
}

host::RenderSettings frame(int threads) {
    host::RenderSettings settings; // 1600 x 900, 4 samples, tessellation 1024
    settings.threads = threads;
    return settings;
}

const host::TraceRecord& record() {
    static const host::TraceRecord kept = [] {
        host::TraceRecord r;
        host::RenderSettings settings = frame(0);
        settings.record = &r;
        host::RenderedImage image;
        std::string error;
        host::renderTerrain(result(), {}, settings, image, error);
        return r;
    }();
    return kept;
}

// The recorded mesh on a device of threads threads, built as the renderer
// builds it.
struct BareScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    explicit BareScene(const host::TraceRecord& r, int threads) {
        const std::string config = "threads=" + std::to_string(threads) + ",set_affinity=0";
        device = rtcNewDevice(config.c_str());
        scene = rtcNewScene(device);
        rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_GRID);
        const size_t n = size_t(r.detail);
        auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(
            g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), n * n));
        std::copy(r.vertices.begin(), r.vertices.end(), v);
        auto* grid = static_cast<RTCGrid*>(rtcSetNewGeometryBuffer(
            g, RTC_BUFFER_TYPE_GRID, 0, RTC_FORMAT_GRID, sizeof(RTCGrid), 1));
        grid[0] = {0, unsigned(n), uint16_t(n), uint16_t(n)};
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    ~BareScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    BareScene(const BareScene&) = delete;
    BareScene& operator=(const BareScene&) = delete;
};

enum class Mode { single, packets, streams };

// The ray tracer's contexts as the renderer uses them: view and sun rays
// coherent, sky rays not.
struct Contexts {
    RTCIntersectContext coherent, incoherent;
    Contexts() {
        rtcInitIntersectContext(&coherent);
        coherent.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
        rtcInitIntersectContext(&incoherent);
    }
    RTCIntersectContext* of(Kind kind) { return kind == Kind::sky ? &incoherent : &coherent; }
};

void setRay(RTCRay& r, const Ray& from) {
    r.org_x = from.org[0];
    r.org_y = from.org[1];
    r.org_z = from.org[2];
    r.dir_x = from.dir[0];
    r.dir_y = from.dir[1];
    r.dir_z = from.dir[2];
    r.tnear = 0;
    r.tfar = from.reach;
    r.mask = 0xffffffffu;
    r.flags = 0;
    r.time = 0;
    r.id = 0;
}

void clearHit(RTCHit& h) {
    h.geomID = h.primID = h.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

// Hits and blocked rays, so that the work cannot be left out.
struct Tally {
    int64_t met = 0;
};

void traceSingle(RTCScene scene, Contexts& c, const std::vector<Ray>& rays, Tally& t) {
    for (const Ray& ray : rays) {
        if (ray.kind == Kind::view) {
            RTCRayHit rh;
            setRay(rh.ray, ray);
            clearHit(rh.hit);
            rtcIntersect1(scene, c.of(ray.kind), &rh);
            t.met += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        } else {
            RTCRay r;
            setRay(r, ray);
            rtcOccluded1(scene, c.of(ray.kind), &r);
            t.met += r.tfar < 0;
        }
    }
}

void tracePackets(RTCScene scene, Contexts& c, const std::vector<Ray>& rays, Tally& t) {
    for (size_t first = 0; first < rays.size();) {
        size_t end = first + 1;
        while (end < rays.size() && !rays[end].startsPack)
            ++end;
        const Kind kind = rays[first].kind;
        alignas(64) int valid[16] = {};
        alignas(64) RTCRayHit16 rh;
        RTCRay16& r = rh.ray;
        for (size_t k = 0; k < 16; ++k) {
            const bool used = first + k < end;
            const Ray& from = rays[used ? first + k : first];
            valid[k] = used ? -1 : 0;
            r.org_x[k] = from.org[0];
            r.org_y[k] = from.org[1];
            r.org_z[k] = from.org[2];
            r.dir_x[k] = from.dir[0];
            r.dir_y[k] = from.dir[1];
            r.dir_z[k] = from.dir[2];
            r.tnear[k] = 0;
            r.tfar[k] = from.reach;
            r.mask[k] = 0xffffffffu;
            r.flags[k] = 0;
            r.time[k] = 0;
            r.id[k] = unsigned(k);
            rh.hit.geomID[k] = rh.hit.primID[k] = rh.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
        }
        if (kind == Kind::view) {
            rtcIntersect16(valid, scene, c.of(kind), &rh);
            for (size_t k = 0; k < end - first; ++k)
                t.met += rh.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID;
        } else {
            rtcOccluded16(valid, scene, c.of(kind), &r);
            for (size_t k = 0; k < end - first; ++k)
                t.met += r.tfar[k] < 0;
        }
        first = end;
    }
}

void traceStreams(RTCScene scene, Contexts& c, const std::vector<Ray>& rays, Tally& t,
                  std::vector<RTCRayHit>& hits, std::vector<RTCRay>& shadows) {
    for (const Kind kind : {Kind::view, Kind::sun, Kind::sky}) {
        hits.clear();
        shadows.clear();
        for (const Ray& ray : rays) {
            if (ray.kind != kind)
                continue;
            if (kind == Kind::view) {
                RTCRayHit& rh = hits.emplace_back();
                setRay(rh.ray, ray);
                clearHit(rh.hit);
            } else {
                setRay(shadows.emplace_back(), ray);
            }
        }
        if (kind == Kind::view) {
            rtcIntersect1M(scene, c.of(kind), hits.data(), unsigned(hits.size()),
                           sizeof(RTCRayHit));
            for (const RTCRayHit& rh : hits)
                t.met += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        } else {
            rtcOccluded1M(scene, c.of(kind), shadows.data(), unsigned(shadows.size()),
                          sizeof(RTCRay));
            for (const RTCRay& r : shadows)
                t.met += r.tfar < 0;
        }
    }
}

// Traces every recorded row on threads threads, a row at a time as the
// renderer hands them out; seconds taken.
double traceBare(const BareScene& s, const host::TraceRecord& r, Mode mode, int threads,
                 int64_t& met) {
    std::atomic<size_t> next{0};
    std::atomic<int64_t> total{0};
    auto worker = [&] {
        Contexts c;
        Tally t;
        std::vector<RTCRayHit> hits;
        std::vector<RTCRay> shadows;
        for (size_t row = next++; row < r.rows.size(); row = next++) {
            const std::vector<Ray>& rays = r.rows[row];
            switch (mode) {
            case Mode::single:
                traceSingle(s.scene, c, rays, t);
                break;
            case Mode::packets:
                tracePackets(s.scene, c, rays, t);
                break;
            case Mode::streams:
                traceStreams(s.scene, c, rays, t, hits, shadows);
                break;
            }
        }
        total += t.met;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int k = 1; k < threads; ++k)
        team.emplace_back(worker);
    worker();
    for (std::thread& th : team)
        th.join();
    met = total.load();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RendererAgainstBareTrace(benchmark::State& state) {
    const int threads = int(state.range(0));
    const host::TraceRecord& r = record();
    size_t rays = 0;
    for (const std::vector<Ray>& row : r.rows)
        rays += row.size();
    if (rays == 0) {
        state.SkipWithError("the render traced no rays");
        return;
    }
    const BareScene scene(r, threads);
    double renderTrace = 0, renderRays = 0, shading = 0, building = 0, encoding = 0;
    double bare[3] = {};
    double fastestTrace = std::numeric_limits<double>::infinity(), fastestBare = fastestTrace;
    double renderCpu = 0, packetsCpu = 0;
    const bench::StolenTime host;
    for (auto _ : state) {
        host::RenderedImage image;
        std::string error;
        const double cpuBefore = processorSeconds();
        if (!host::renderTerrain(result(), {}, frame(threads), image, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        renderCpu += processorSeconds() - cpuBefore;
        fastestTrace = std::min(fastestTrace, image.traceSeconds);
        renderTrace += image.traceSeconds;
        renderRays += double(image.rays);
        shading += image.displaceSeconds;
        building += image.buildSeconds;
        std::vector<const uint8_t*> rows(size_t(image.height));
        for (int32_t y = 0; y < image.height; ++y)
            rows[size_t(y)] = image.rgb.data() + size_t(y) * size_t(image.width) * 3;
        std::vector<uint8_t> file;
        const auto start = std::chrono::steady_clock::now();
        encodePng(file, image.width, image.height, 8, 3, rows.data(), {1, 0, threads});
        encoding += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const Mode mode : {Mode::single, Mode::packets, Mode::streams}) {
            int64_t met = 0;
            const double cpu = processorSeconds();
            const double taken = traceBare(scene, r, mode, threads, met);
            if (mode == Mode::packets)
                packetsCpu += processorSeconds() - cpu;
            bare[int(mode)] += taken;
            fastestBare = std::min(fastestBare, taken);
            benchmark::DoNotOptimize(met);
        }
    }
    const double n = double(state.iterations());
    const double mrays = double(rays) / 1e6;
    const double rendered = renderRays / renderTrace / 1e6;
    const double single = mrays * n / bare[0], packets = mrays * n / bare[1],
                 streams = mrays * n / bare[2];
    state.counters["Mrays"] = mrays;
    state.counters["render_Mrays_s"] = rendered;
    state.counters["bare1_Mrays_s"] = single;
    state.counters["bare16_Mrays_s"] = packets;
    state.counters["bareM_Mrays_s"] = streams;
    state.counters["render_vs_bare"] = rendered / std::max({single, packets, streams});
    // Both the renderer's and the bare trace's counts of the same rays.
    state.counters["best_render_vs_bare"] =
        renderRays / n / fastestTrace / (double(rays) / fastestBare);
    state.counters["shading_s"] = shading / n;
    state.counters["mesh_s"] = building / n;
    state.counters["tracing_s"] = renderTrace / n;
    state.counters["png_s"] = encoding / n;
    state.counters["render_cpu_s"] = renderCpu / n;
    state.counters["bare16_cpu_s"] = packetsCpu / n;
    state.counters["stolen %"] = host.percent();
}

} // namespace

BENCHMARK(BM_RendererAgainstBareTrace)
    ->Arg(1)
    ->Arg(allThreads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_MAIN();
