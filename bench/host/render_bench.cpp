// A 1600 x 900 perspective render of a 1024 result over the demo terrain with
// a 2048 x 2048 tessellation, on 1 thread up to all of them: the whole render
// (shading of the vertices, the mesh, the rays) and its phases.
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

void BM_Render(benchmark::State& state) {
    bench::ResultShader& shader = result();
    host::RenderSettings settings;
    settings.width = 1600;
    settings.height = 900;
    settings.detail = 2048;
    settings.threads = int32_t(state.range(0));
    double displace = 0, build = 0, trace = 0;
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
    }
    const double n = double(state.iterations());
    state.counters["shading_s"] = displace / n;
    state.counters["mesh_s"] = build / n;
    state.counters["tracing_s"] = trace / n;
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
BENCHMARK_MAIN();
