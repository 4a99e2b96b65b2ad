// One sub-pass pair of the thermal slide (thermalSlide + applyLooseLayer,
// model C with weathering) on rough terrain with a loose layer, in cells per
// second. Arguments: resolution, workers (0: every hardware thread).
#include "engine/erosion.h"
#include "engine/random.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <thread>

using namespace vantrel;

namespace {

int32_t hardwareThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int32_t(n);
}

// Hills of a few wavelengths with noise of up to 1.5 cells over a 10000-unit
// area (the default heightmap size), and a loose layer of up to two cells'
// worth of talus on about two thirds of the cells. Model C, defaults of the
// node otherwise (talus angle 32 degrees, strength 0.2, effect size 50).
struct RoughTerrain {
    Erosion erosion{nullptr};
    LandscapeLayer layer;

    RoughTerrain(int32_t n, int32_t workers) : layer(0, n) {
        erosion.layer = &layer;
        erosion.threadCount = workers;
        layer.cellSize = float(10000.0 / double(n));
        erosion.thermalModel = 2;
        erosion.smoothness = 0.5;
        erosion.thermalStrength = 0.2;
        erosion.thermalEffectSize = 50.0;
        erosion.tanTalusAngle = std::tan(32.0 * 3.14159265358979 / 180.0);
        erosion.iterationsPerLevel = 38;
        erosion.iteration = 5;
        erosion.thermalLevelWeight = 1.0f;
        layer.thermalFactor = 1.0f;
        const float cell = layer.cellSize;
        uint32_t r = 12345;
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const float u = float(x) / float(n), v = float(y) / float(n);
                float h = 800.0f * std::sin(6.0f * u) * std::cos(5.0f * v) +
                          200.0f * std::sin(23.0f * u + 1.0f) * std::sin(19.0f * v) +
                          60.0f * std::cos(71.0f * u) * std::sin(83.0f * v + 2.0f);
                r = rngStep(r);
                h += 1.5f * cell * rngUniform(r);
                r = rngStep(r);
                const float loose = std::max(0.0f, rngUniform(r) * 3.0f - 1.0f) * cell;
                layer.height.set(x, y, h + loose);
                layer.looseLayer.set(x, y, loose);
                layer.scratch.set(x, y, loose);
            }
    }
};

void slidePair(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const int32_t workers = state.range(1) == 0 ? hardwareThreads() : int32_t(state.range(1));
    RoughTerrain t(n, workers);
    WorkerPool pool(workers);
    int32_t subPass = 0;
    for (auto _ : state) {
        t.erosion.lastSubPass = subPass % 10 == 9;
        t.erosion.settlingPhase = false;
        t.erosion.runSlidePass(pool);
        t.erosion.runPass(pool, &Erosion::applyLooseLayer, n);
        ++subPass;
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n) * int64_t(n));
    state.counters["workers"] = double(workers);
}

} // namespace

BENCHMARK(slidePair)
    ->ArgNames({"N", "workers"})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
