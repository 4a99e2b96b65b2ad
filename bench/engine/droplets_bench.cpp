// Throughput of the droplet pass, in droplet steps per second, on a terrain of
// a few octaves of ridged noise over a gentle tilt: V-shaped valleys that
// gather the droplets and carry them far, as on a real landscape.
//
// Arguments: resolution N, the droplet workers (0 = every hardware thread; 4
// still shows the scaling when the machine is busy with other work) and the
// way the pass runs: 0 the engine's free-running pass, 1 its repeatable
// pass (the same result on any number of workers), 2 the kernel as it was
// before its tuning (bench/engine/droplets_reference.cpp), for comparison in
// the same run. One iteration is one droplet pass of (N / 8)^2 droplets in
// the first iteration of a level (downcutting on), from the same terrain.
//
// independentPasses runs as many such passes side by side, each on one
// worker and a level of its own (as that many one-thread runs would): the
// steps per second of a free-running pass on all workers against those of
// independentPasses with as many passes is how close the shared pass comes
// to the machine's throughput.
#include "bench/engine/droplets_reference.h"
#include "bench/stolen_time.h"
#include "engine/erosion.h"
#include "engine/random.h"
#include "engine/settings.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

float latticeValue(int32_t i, int32_t j, uint32_t octave) {
    uint32_t h = uint32_t(i) * 374761393u + uint32_t(j) * 668265263u + octave * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return float(h ^ (h >> 16)) * 2.3283064365386963e-10f;
}

// Value noise in 0 .. 1 with a smooth fade between lattice points.
float valueNoise(float x, float y, uint32_t octave) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int32_t i = int32_t(fx), j = int32_t(fy);
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = latticeValue(i, j, octave), b = latticeValue(i + 1, j, octave);
    const float c = latticeValue(i, j + 1, octave), d = latticeValue(i + 1, j + 1, octave);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// Heights in world units over an area of 10000 units.
std::vector<float> terrain(int32_t n) {
    std::vector<float> h(size_t(n) * size_t(n));
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const float u = float(x) / float(n), v = float(y) / float(n);
            float sum = 1500.0f * (u + 0.6f * v); // tilt towards one corner
            float amplitude = 600.0f, frequency = 2.0f;
            for (uint32_t o = 0; o < 4; ++o) {
                // |2n - 1| folds the noise into sharp valleys along its zero line.
                sum +=
                    amplitude * std::fabs(2.0f * valueNoise(u * frequency, v * frequency, o) - 1);
                amplitude *= 0.4f;
                frequency *= 2.1f;
            }
            h[size_t(x) + size_t(y) * size_t(n)] = sum;
        }
    return h;
}

// Processor time of the whole process so far (every thread, user and
// system), in nanoseconds: on a busy machine the time a pass keeps the
// processors busy per step says more than its wall time.
double processorNanoseconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

// A level of the bench's terrain and the droplet settings of its first
// iteration, on a number of workers.
struct PassSetup {
    Erosion e{nullptr};
    LandscapeLayer layer;
    std::vector<float> ground;

    PassSetup(int32_t n, int32_t workers, bool tiles) : layer(0, n), ground(terrain(n)) {
        ParameterValues parameters;
        applyNewNodeDefaults(parameters);
        parameters.heightmap_resolution = n;
        applyParameters(parameters, e);
        e.threadCount = workers;
        e.dropletTiles = tiles;
        layer.cellSize = float(e.heightmapSize / double(n));
        e.layer = &layer;
        e.iteration = 0;
        e.dropletWorkers = workers;
        e.dropletCount = (n / 8) * (n / 8);
    }
    void reset() {
        std::copy(ground.begin(), ground.end(), layer.height.data());
        layer.deposition.fill(0.0f);
        layer.wear.fill(0.0f);
        layer.flow.fill(0);
        layer.streamline->fill(0);
        e.rngState = rngStep(uint32_t(e.seed));
        e.dropletSteps = 0;
    }
};

void dropletPass(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const int32_t hardware = std::max<int32_t>(1, int32_t(std::thread::hardware_concurrency()));
    const int32_t workers = state.range(1) == 0 ? hardware : int32_t(state.range(1));
    const int64_t way = state.range(2);

    PassSetup setup(n, workers, way == 1);
    Erosion& e = setup.e;
    WorkerPool pool(workers);

    int64_t steps = 0;
    double processor = 0, stolen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();

        const double before = processorNanoseconds();
        const bench::StolenTime host;
        if (way == 2)
            pool.run([&e](int32_t i) { reference::runDroplet(e, i); }, e.dropletCount, workers);
        else
            e.runDropletPass(pool);
        processor += processorNanoseconds() - before;
        stolen += host.percent();
        steps += e.dropletSteps.load();
    }
    state.counters["stolen %"] = stolen / double(state.iterations());
    state.counters["CPU ns/step"] = processor / double(steps);
    state.counters["steps/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
    state.counters["steps/droplet"] =
        double(steps) / double(state.iterations()) / double(e.dropletCount);
    state.counters["workers"] = workers;
}

// What the workers of a shared pass are measured against: as many
// independent passes side by side, each on one worker and a level of its
// own, as separate one-thread runs would be. Their steps per second summed
// is the most a pass on that many workers could reach.
void independentPasses(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const int32_t hardware = std::max<int32_t>(1, int32_t(std::thread::hardware_concurrency()));
    const int32_t count = state.range(1) == 0 ? hardware : int32_t(state.range(1));
    std::vector<std::unique_ptr<PassSetup>> setups;
    std::vector<std::unique_ptr<WorkerPool>> pools;
    for (int32_t k = 0; k < count; ++k) {
        setups.push_back(std::make_unique<PassSetup>(n, 1, false));
        pools.push_back(std::make_unique<WorkerPool>(1));
    }
    int64_t steps = 0;
    double processor = 0, stolen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& s : setups)
            s->reset();
        state.ResumeTiming();
        const double before = processorNanoseconds();
        const bench::StolenTime host;
        std::vector<std::thread> threads;
        for (int32_t k = 0; k < count; ++k)
            threads.emplace_back(
                [&, k] { setups[size_t(k)]->e.runDropletPass(*pools[size_t(k)]); });
        for (std::thread& t : threads)
            t.join();
        processor += processorNanoseconds() - before;
        stolen += host.percent();
        for (auto& s : setups)
            steps += s->e.dropletSteps.load();
    }
    state.counters["stolen %"] = stolen / double(state.iterations());
    state.counters["steps/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
    state.counters["CPU ns/step"] = processor / double(steps);
    state.counters["passes"] = count;
}

} // namespace

BENCHMARK(dropletPass)
    ->ArgNames({"N", "workers", "way"})
    ->ArgsProduct({{256, 512, 2048}, {1, 4, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(independentPasses)
    ->ArgNames({"N", "passes"})
    ->ArgsProduct({{256, 512, 2048}, {4, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
