// A whole erosion run with the settings of a newly placed node on real
// terrain: the Big Tujunga basin (640 x 640 cells of 30 m), resampled to the
// run's resolution and laid over the node's default area of 10000 units with
// its heights scaled alike, so that the slopes stay those of the real terrain.
// A synthetic relief stands in when the data are not found.
//
// DefaultRun and RepeatableRun (repeatable droplet passes) side by side.
//
// Arguments: the resolution and the threads (0 = every hardware thread).
// Reported per run: wall time (the benchmark's real time), the processor
// time and the system's share of it (against the user time), droplet steps per
// second over the whole run and within the droplet passes, the share of each
// pass family, the peak resident memory of the run and the bytes of the grids
// that the run needs at its peak.
#include "bench/stolen_time.h"
#include "engine/erosion.h"
#include "engine/settings.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

constexpr int32_t terrainSide = 640;
constexpr double terrainExtent = 640 * 30.0; // metres

std::string repositoryRoot() {
    std::string file = __FILE__; // <root>/bench/engine/run_bench.cpp
    for (int k = 0; k < 3; ++k)
        file = file.substr(0, file.find_last_of('/'));
    return file;
}

// Heights of the real terrain, or empty when the data are absent.
const std::vector<float>& realTerrain() {
    static const std::vector<float> heights = [] {
        std::vector<float> h;
        const std::string root = repositoryRoot();
        for (const std::string& dir : {root + "/data"}) {
            std::ifstream in(dir + "/tujunga-640.r32", std::ios::binary);
            if (!in)
                continue;
            h.resize(size_t(terrainSide) * terrainSide);
            in.read(reinterpret_cast<char*>(h.data()), std::streamsize(h.size() * sizeof(float)));
            if (in)
                return h;
            h.clear();
        }
        return h;
    }();
    return heights;
}

// The terrain resampled bilinearly to n x n cells over an area of the given
// size, heights scaled with the area.
void fillTerrain(Grid& grid, double areaSize) {
    const int32_t n = grid.resolution;
    const std::vector<float>& src = realTerrain();
    if (src.empty()) {
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const double u = double(x) / n, v = double(y) / n;
                grid.set(x, y,
                         float(800 + 400 * std::sin(u * 11) * std::cos(v * 9) +
                               200 * std::sin((u + 2 * v) * 23) + 60 * std::sin(u * 71 + v * 53)));
            }
        return;
    }
    const float scale = float(areaSize / terrainExtent);
    auto at = [&](int32_t x, int32_t y) {
        x = std::clamp(x, 0, terrainSide - 1);
        y = std::clamp(y, 0, terrainSide - 1);
        return src[size_t(x) + size_t(y) * terrainSide];
    };
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const double fx = (x + 0.5) * terrainSide / n - 0.5;
            const double fy = (y + 0.5) * terrainSide / n - 0.5;
            const int32_t i = int32_t(std::floor(fx)), j = int32_t(std::floor(fy));
            const float tx = float(fx - i), ty = float(fy - j);
            const float h = (at(i, j) * (1 - tx) + at(i + 1, j) * tx) * (1 - ty) +
                            (at(i, j + 1) * (1 - tx) + at(i + 1, j + 1) * tx) * ty;
            grid.set(x, y, h * scale);
        }
}

// Every grid gets pages of its own that go back to the system when it is
// released, so that the resident memory before a run is not inflated by the
// freed grids of the previous one (glibc otherwise raises its mmap threshold
// after the first large free and keeps later grids on its heap).
const bool fixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

// Peak resident memory since the last reset, in bytes.
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
int64_t statusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0)
            return std::stoll(line.substr(len + 1)) * 1024;
    return -1;
}

// Processor time of the process so far, in seconds: in user mode and in
// the system on its behalf (a run that waits on locks shows as system time).
struct Usage {
    double user, system;
};
Usage usageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {seconds(u.ru_utime), seconds(u.ru_stime)};
}

// Bytes of the grids that exist at the peak of a run: the full-resolution
// layer with its detail grid and every coarse layer while the coarsest level
// erodes, or the full-resolution layer alone with its visit counts.
double requiredGridBytes(const Erosion& e) {
    const double washed = e.flowVolume > 0 || e.randomSedimentation > 0 || e.talusWashingAway > 0;
    const double n0 = double(e.resolution) * e.resolution;
    const double level0 = n0 * (6 * 4 + 2 + 1); // five grids + source, flow, streamline
    double pyramid = 0;
    if (e.fluvialLevels > 1.0) {
        pyramid = level0 + n0 * 4; // detail
        int32_t n = e.resolution / 2;
        for (int32_t level = 1;; ++level, n /= 2) {
            const double cells = double(n) * n;
            pyramid += cells * (5 * 4 + 2);
            const bool coarser = e.fluvialLevels - 1 > level && n >= 12;
            if (!coarser) {
                pyramid += cells * 2 * washed;
                break;
            }
            pyramid += cells * 4; // detail
        }
    }
    return std::max(pyramid, level0 + n0 * 2 * washed);
}

// Arguments: resolution N and threads (0 = every hardware thread).
void runWholeErosion(benchmark::State& state, bool thermal, bool repeatable = false) {
    const int32_t n = int32_t(state.range(0));
    const int32_t hardware = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t threads = state.range(1) > 0 ? int32_t(state.range(1)) : hardware;
    ParameterValues parameters;
    applyNewNodeDefaults(parameters);
    parameters.heightmap_resolution = n;
    parameters.seed = 1;
    parameters.enable_thermal_erosion = thermal;

    Erosion::PassTimes times{};
    double wall = 0, required = 0, user = 0, system = 0, stolen = 0;
    int64_t steps = 0, peak = 0, baseline = 0, growth = 0;
    std::unique_ptr<Erosion> erosion;
    std::unique_ptr<LandscapeLayer> layer;
    for (auto _ : state) {
        state.PauseTiming();
        layer.reset();
        erosion = std::make_unique<Erosion>(nullptr);
        applyParameters(parameters, *erosion);
        erosion->threadCount = threads;
        erosion->deterministicDroplets = repeatable;
        baseline = statusBytes("VmRSS:");
        resetPeakMemory();
        layer = std::make_unique<LandscapeLayer>(0, n);
        fillTerrain(*layer->sourceHeight, parameters.heightmap_size);
        erosion->layer = layer.get();
        const int64_t stepsBefore = erosion->dropletSteps.load();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const Usage before = usageNow();
        const bench::StolenTime host;
        erosion->runErosion();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stolen += host.percent();
        const Usage after = usageNow();
        user += after.user - before.user;
        system += after.system - before.system;

        state.PauseTiming();
        const int64_t hwm = statusBytes("VmHWM:");
        peak = std::max(peak, hwm);
        growth = std::max(growth, hwm - baseline);
        steps += erosion->dropletSteps.load() - stepsBefore;
        times.droplets += erosion->passTimes.droplets;
        times.thermal += erosion->passTimes.thermal;
        times.pyramid += erosion->passTimes.pyramid;
        times.maps += erosion->passTimes.maps;
        required = requiredGridBytes(*erosion);
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    const double ns = wall * 1e9;
    state.counters["threads"] = threads;
    state.counters["steps"] = double(steps) / runs;
    state.counters["steps/s"] = steps / wall;
    state.counters["droplet steps/s"] = times.droplets > 0 ? steps / (times.droplets * 1e-9) : 0;
    state.counters["droplets %"] = 100.0 * double(times.droplets) / ns;
    state.counters["thermal %"] = 100.0 * double(times.thermal) / ns;
    state.counters["pyramid %"] = 100.0 * double(times.pyramid) / ns;
    state.counters["maps %"] = 100.0 * double(times.maps) / ns;
    state.counters["CPU s"] = (user + system) / runs;
    state.counters["system %"] = user > 0 ? 100.0 * system / user : 0;
    state.counters["stolen %"] = stolen / runs;
    state.counters["peak MB"] = double(peak) / 1e6;
    state.counters["baseline MB"] = double(baseline) / 1e6;
    state.counters["grids MB"] = required / 1e6;
    state.counters["peak/grids"] = required > 0 ? double(growth) / required : 0;
    std::string label = realTerrain().empty() ? "synthetic relief" : "Tujunga terrain";
    if (!fixedMmapThreshold)
        label += ", memory figures approximate";
    state.SetLabel(label);
}

void DefaultRun(benchmark::State& state) {
    runWholeErosion(state, false);
}
void DefaultRunWithThermalB(benchmark::State& state) {
    runWholeErosion(state, true);
}
// The default run with repeatable droplet passes (the same result on any
// number of threads), against DefaultRun for their cost.
void RepeatableRun(benchmark::State& state) {
    runWholeErosion(state, false, true);
}

} // namespace

// 15 threads against one, free-running and repeatable: the whole run's
// speed-up is the ratio of the two wall times.
BENCHMARK(DefaultRun)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{512, 1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(RepeatableRun)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{512, 1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(DefaultRun)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{2048}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(RepeatableRun)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{2048}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(DefaultRunWithThermalB)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{512, 1024}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
