// A 1600 x 900 perspective render of a 1024 result over the demo terrain with
// a 2048 x 2048 tessellation, on 1 thread up to all of them: the whole render
// (shading of the vertices, the mesh, the rays), its phases and the rays
// traced per second and core. Then the default frame (tessellation 1024) on
// all threads at 1 and at 4 samples per pixel.
#include "bench/terrain/result_fixture.h"
#include "host/app/render/renderer.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace vantrel;

namespace {

bench::ResultShader& result() {
    static host::DemoTerrainShader terrain;
    static bench::ResultShader shader(terrain);
    return shader;
}

void renderAndCount(benchmark::State& state, const host::RenderSettings& settings) {
    bench::ResultShader& shader = result();
    double displace = 0, build = 0, trace = 0, rays = 0;
    for (auto _ : state) {
        host::RenderedImage image;
        std::string error;
        if (!host::renderTerrain(shader, {}, settings, image, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        displace += image.displaceSeconds;
        build += image.buildSeconds;
        trace += image.traceSeconds;
        rays += double(image.rays);
    }
    const double n = double(state.iterations());
    const int threads = settings.threads > 0
                            ? settings.threads
                            : int(std::max(1u, std::thread::hardware_concurrency()));
    state.counters["shading_s"] = displace / n;
    state.counters["mesh_s"] = build / n;
    state.counters["tracing_s"] = trace / n;
    state.counters["Mrays"] = rays / n / 1e6;
    state.counters["Mrays_per_s_core"] = trace > 0 ? rays / trace / threads / 1e6 : 0;
}

void BM_Render(benchmark::State& state) {
    host::RenderSettings settings;
    settings.width = 1600;
    settings.height = 900;
    settings.detail = 2048;
    settings.threads = int32_t(state.range(0));
    renderAndCount(state, settings);
}

void BM_DefaultFrame(benchmark::State& state) {
    host::RenderSettings settings; // 1600 x 900, tessellation 1024, all threads
    settings.samples = int32_t(state.range(0));
    renderAndCount(state, settings);
}

void threadCounts(benchmark::internal::Benchmark* b) {
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int t = 1; t < all; t *= 2)
        b->Arg(t);
    b->Arg(all);
}

} // namespace

BENCHMARK(BM_Render)
    ->Apply(threadCounts)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_DefaultFrame)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
