// displaceShadingPoint on a 1024 result with the input's details on, over
// points spread across the area and its border, on 1 and on all threads
// (each with a shading state of its own). The input is a constant
// displacement, so that the figure is the node's own work: the border
// weight, the mask, up to eight grid lookups and the detail probe.
#include "bench/terrain/result_fixture.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace vantrel;

namespace {

host::ConstantDisplacement& input() {
    static host::ConstantDisplacement shader;
    return shader;
}

bench::ResultShader& result() {
    static bench::ResultShader shader(input());
    shader.values.render_original_hf_details = true;
    return shader;
}

void BM_DisplaceShadingPoint(benchmark::State& state) {
    bench::ResultShader& shader = result();
    constexpr int side = 1000; // points per thread and iteration: side x side
    trShadingState shadingState;
    trShadingInterface& si = shadingState.ShadingInterface();
    const double offset = 37.0 * state.thread_index();
    double sink = 0;
    for (auto _ : state) {
        for (int j = 0; j < side; ++j) {
            const double z = -5500 + 11.0 * j + offset;
            for (int i = 0; i < side; ++i) {
                si.Reset({-5500 + 11.0 * i, 0, z}, {0, 1, 0});
                shader.DisplaceTS(si);
                sink += si.P().y;
            }
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * side * side);
}

const int hardwareThreads = int(std::max(1u, std::thread::hardware_concurrency()));

} // namespace

BENCHMARK(BM_DisplaceShadingPoint)
    ->Threads(1)
    ->Threads(hardwareThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
