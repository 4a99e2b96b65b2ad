// Terrain sampling of the node: a heightfield image of 4096 x 4096 samples
// read into a 4096 grid through the host's shading states, on 1 and on all
// threads, as an erosion run samples its input (goal: 50 M cells/s on all
// threads, so that sampling stays a small share of a run).
#include "bench/ramp_heights.h"
#include "host/app/input_shaders.h"
#include "node/erosion_shader.h"

#include <benchmark/benchmark.h>

#include <filesystem>

using namespace vantrel;

namespace {

constexpr int side = 4096;

struct Fixture {
    std::string path;
    host::HeightfieldImage terrain;
    ErosionShader node;

    Fixture() {
        path = (std::filesystem::temp_directory_path() / "vantrel-sampling-bench.r32").string();
        bench::writeRampHeights(path, side);
        terrain.SetParam("file", path, trWhoUser);
        trRenderingInterface ri;
        terrain.prepareRender(ri);
        node.SetInputShader(&terrain);
        node.SetParam("heightmap_resolution", int32_t(side), trWhoUser);
    }
    ~Fixture() { std::filesystem::remove(path); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SampleTerrain(benchmark::State& state) {
    Fixture& f = fixture();
    f.node.threadCount = state.range(0) ? int32_t(state.range(0)) : hardwareThreadCount();
    // Any change hands the count to the erosion state.
    f.node.SetParam("seed", f.node.values.seed, trWhoUser);
    for (auto _ : state) {
        const int64_t now = f.node.now();
        f.node.timers.runStartTime = now;
        f.node.timers.nextLogTime = now + ProgressHost::logInterval;
        f.node.timers.nextWindowPostTime = now;
        benchmark::DoNotOptimize(f.node.sampleTerrain());
    }
    state.counters["cells/s"] = benchmark::Counter(double(side) * side * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["threads"] = f.node.erosion->threadCount;
}

} // namespace

// 0: all hardware threads.
BENCHMARK(BM_SampleTerrain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
