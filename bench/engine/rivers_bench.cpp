// River carving at N = 512 and 1024 on a landscape like the one the fluvial
// iteration leaves in river mode (real:0): pits filled with water in
// looseLayer (their surfaces slightly ragged, as droplets fill them cell by
// cell) and flow counts along a drainage network; and on the landscape that
// the river-mode fluvial iteration really leaves on the same ground (real:1),
// whose own time BM_RiverModeFluvial gives.
//
// BM_CarveRivers times the whole carving and reports its stages as counters
// (seconds), taken from the progress posts: reduce (up to 510), lakes loop
// with channel smoothing (510 .. 980), water surface (980 .. 990) and beds,
// banks and smoothing (990 .. end). BM_LakesLoopPlain times the N plain pass
// pairs of the lakes loop for comparison.
#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

float unit(uint32_t h) {
    return float(h >> 8) * (1.0f / 16777216.0f);
}

// Smooth value noise of a few octaves, about 0 .. 1.
float fractal(int32_t x, int32_t y, int32_t n) {
    float sum = 0, amplitude = 1, norm = 0;
    for (int32_t period = n / 3, octave = 0; period >= 2; period /= 2, ++octave) {
        float fx = float(x) / float(period), fy = float(y) / float(period);
        uint32_t ix = uint32_t(fx), iy = uint32_t(fy);
        float tx = fx - float(ix), ty = fy - float(iy);
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        auto v = [&](uint32_t a, uint32_t b) { return unit(hash(a, b, uint32_t(octave))); };
        float top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
        float bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
        sum += amplitude * (top * (1 - ty) + bottom * ty);
        norm += amplitude;
        amplitude *= 0.55f;
    }
    return sum / norm;
}

struct Snapshot {
    std::vector<float> height, loose;
    std::vector<uint16_t> flow;
};

// Fills the layer: fractal ground, pits filled to their spill level by a
// priority flood from the border (surface jittered by up to 0.002 cell
// sizes), flow = a fifth of the upstream area along the flood's drainage
// tree, as the droplets of river mode count about that many passages.
void synthesise(LandscapeLayer& l) {
    const int32_t n = l.resolution;
    const size_t cells = size_t(n) * size_t(n);
    std::vector<float> ground(cells), level(cells);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            ground[size_t(x) + size_t(y) * size_t(n)] = fractal(x, y, n) * 2000.0f;

    using Item = std::pair<float, int32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> open;
    std::vector<int32_t> parent(cells, -1), order;
    std::vector<uint8_t> seen(cells, 0);
    order.reserve(cells);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            if (x == 0 || y == 0 || x == n - 1 || y == n - 1) {
                int32_t i = x + y * n;
                seen[size_t(i)] = 1;
                level[size_t(i)] = ground[size_t(i)];
                open.push({ground[size_t(i)], i});
            }
    while (!open.empty()) {
        auto [h, i] = open.top();
        open.pop();
        order.push_back(i);
        int32_t x = i % n, y = i / n;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                int32_t nx = x + dx, ny = y + dy;
                if (nx < 0 || ny < 0 || nx >= n || ny >= n)
                    continue;
                int32_t j = nx + ny * n;
                if (seen[size_t(j)])
                    continue;
                seen[size_t(j)] = 1;
                parent[size_t(j)] = i;
                level[size_t(j)] = std::max(ground[size_t(j)], h);
                open.push({level[size_t(j)], j});
            }
    }
    std::vector<double> area(cells, 1.0);
    for (size_t k = order.size(); k-- > 0;) {
        int32_t i = order[k];
        if (parent[size_t(i)] >= 0)
            area[size_t(parent[size_t(i)])] += area[size_t(i)];
    }
    const float jitter = 0.002f * l.cellSize;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            size_t i = size_t(x) + size_t(y) * size_t(n);
            float water = level[i] - ground[i];
            if (water > 0.0f)
                water += jitter * unit(hash(uint32_t(x), uint32_t(y), 99));
            l.height.set(x, y, ground[i] + water);
            l.looseLayer.set(x, y, water);
            l.flow.set(x, y, uint16_t(std::min(area[i] * 0.2, 65000.0)));
        }
}

// Records the wall-clock time of the stage posts 510, 980 and 990.
class StageClock : public ProgressHost {
public:
    ProgressTimers timers;
    mutable int64_t clock = 0;
    std::chrono::steady_clock::time_point at510, at980, at990;
    ProgressTimers& progressTimers() override { return timers; }
    // Every post and line is due at once.
    int64_t now() const override { return clock += int64_t(1) << 40; }
    void postProgress(int permille) override {
        auto t = std::chrono::steady_clock::now();
        if (permille == 510 && !seen510) {
            at510 = t;
            seen510 = true;
        } else if (permille == 980) {
            at980 = t;
        } else if (permille == 990) {
            at990 = t;
        }
    }
    bool seen510 = false;
};

// The state carveRivers starts from: synthesised, or left by a real run of
// the river-mode fluvial iteration (pyramid, full level, map scales) on the
// fractal ground.
struct Scene {
    StageClock host;
    ParameterValues parameters;
    Erosion erosion{&host};
    std::unique_ptr<LandscapeLayer> layer;
    Snapshot saved;
    std::vector<float> savedDeposition;
    float savedMaxLoose = 0;
    bool real;
    WorkerPool pool{int32_t(std::max(1u, std::thread::hardware_concurrency()))};

    Scene(int32_t n, bool realRun) : real(realRun) {
        parameters.heightmap_resolution = n;
        parameters.rivers_mode = true;
        parameters.lakes = 0.5;
        applyParameters(parameters, erosion);
        erosion.threadCount = pool.workerCount();
        layer = std::make_unique<LandscapeLayer>(0, n);
        layer->cellSize = float(erosion.heightmapSize / double(n));
        erosion.layer = layer.get();
        if (real) {
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x)
                    layer->sourceHeight->set(x, y, fractal(x, y, n) * 2000.0f);
            fluvialIteration(*this);
        } else {
            synthesise(*layer);
            float maxLoose = 0;
            for (size_t i = 0; i < layer->looseLayer.size(); ++i)
                maxLoose = std::max(maxLoose, layer->looseLayer.data()[i]);
            erosion.maxLooseLayer = maxLoose;
        }
        saved.height.assign(layer->height.data(), layer->height.data() + layer->height.size());
        saved.loose.assign(layer->looseLayer.data(),
                           layer->looseLayer.data() + layer->looseLayer.size());
        saved.flow.assign(layer->flow.data(), layer->flow.data() + layer->flow.size());
        savedDeposition.assign(layer->deposition.data(),
                               layer->deposition.data() + layer->deposition.size());
        savedMaxLoose = erosion.maxLooseLayer;
    }

    // The steps of runErosion before carveRivers.
    static void fluvialIteration(Scene& s) {
        Erosion& e = s.erosion;
        const int32_t n = s.layer->resolution;
        e.workTotal = double(n) * 1e-5 * double(n) * double(n);
        e.workDone = 0;
        e.runPass(s.pool, &Erosion::copySourceHeights, n);
        s.layer->deposition.fill(0);
        s.layer->looseLayer.fill(0);
        s.layer->wear.fill(0);
        e.thermalFractionPending = true;
        e.thermalLevelWeight = 1.0f;
        if (e.fluvialLevels > 1.0)
            e.erodeCoarserLevel(s.pool);
        e.erodeLevel(s.pool);
        e.computeMapScales(&s.pool);
    }

    void restore() {
        std::copy(saved.height.begin(), saved.height.end(), layer->height.data());
        std::copy(saved.loose.begin(), saved.loose.end(), layer->looseLayer.data());
        std::copy(saved.flow.begin(), saved.flow.end(), layer->flow.data());
        std::copy(savedDeposition.begin(), savedDeposition.end(), layer->deposition.data());
        layer->scratch.fill(0);
        erosion.maxLooseLayer = savedMaxLoose;
        host.seen510 = false;
    }
};

Scene& scene(int32_t n, bool real) {
    static std::map<std::pair<int32_t, bool>, std::unique_ptr<Scene>> cached;
    auto& entry = cached[{n, real}];
    if (!entry)
        entry = std::make_unique<Scene>(n, real);
    return *entry;
}

struct Dialogs {
    int saved = trDoDlgBoxes;
    Dialogs() { trDoDlgBoxes = 1; }
    ~Dialogs() { trDoDlgBoxes = saved; }
};

void BM_CarveRivers(benchmark::State& state) {
    Scene& s = scene(int32_t(state.range(0)), state.range(1) != 0);
    Dialogs dialogs;
    trMessageCapture quiet;
    double reduce = 0, loop = 0, surface = 0, rest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.restore();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        s.erosion.carveRivers(s.pool);
        auto end = std::chrono::steady_clock::now();
        auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        reduce += seconds(start, s.host.at510);
        loop += seconds(s.host.at510, s.host.at980);
        surface += seconds(s.host.at980, s.host.at990);
        rest += seconds(s.host.at990, end);
        quiet.clear();
    }
    const double k = double(state.iterations());
    state.counters["reduce_s"] = reduce / k;
    state.counters["lakes_s"] = loop / k;
    state.counters["surface_s"] = surface / k;
    state.counters["beds_banks_s"] = rest / k;
    size_t wet = 0;
    for (size_t i = 0; i < s.layer->looseLayer.size(); ++i)
        wet += s.layer->looseLayer.data()[i] > 0.0f;
    state.counters["lake_cells"] = double(wet);
}
BENCHMARK(BM_CarveRivers)
    ->ArgsProduct({{512, 1024}, {0, 1}})
    ->ArgNames({"N", "real"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LakesLoopPlain(benchmark::State& state) {
    Scene& s = scene(int32_t(state.range(0)), state.range(1) != 0);
    const int32_t n = s.layer->resolution;
    for (auto _ : state) {
        state.PauseTiming();
        s.restore();
        state.ResumeTiming();
        s.erosion.runPass(s.pool, &Erosion::reduceLakes, n);
        for (int32_t i = 0; i < n; ++i) {
            s.erosion.runPass(s.pool, &Erosion::drainLakes, n);
            s.erosion.runPass(s.pool, &Erosion::applyLooseLayer, n);
        }
    }
}
BENCHMARK(BM_LakesLoopPlain)
    ->ArgsProduct({{512, 1024}, {0, 1}})
    ->ArgNames({"N", "real"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The river-mode fluvial iteration that precedes the carving in a run.
void BM_RiverModeFluvial(benchmark::State& state) {
    Scene& s = scene(int32_t(state.range(0)), true);
    for (auto _ : state)
        Scene::fluvialIteration(s);
    s.restore();
}
BENCHMARK(BM_RiverModeFluvial)
    ->Arg(512)
    ->Arg(1024)
    ->ArgName("N")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The window passes one by one on the state just before them in
// carveRivers (the lakes share applied, no draining).
void BM_RiverPass(benchmark::State& state) {
    struct Pass {
        const char* name;
        void (Erosion::*pass)(int32_t);
    };
    static const Pass passes[] = {{"smoothChannels", &Erosion::smoothChannels},
                                  {"computeWaterSurface", &Erosion::computeWaterSurface},
                                  {"carveRiverBeds", &Erosion::carveRiverBeds},
                                  {"smoothTerrain", &Erosion::smoothTerrain}};
    const Pass& p = passes[state.range(2)];
    state.SetLabel(p.name);
    Scene& s = scene(int32_t(state.range(0)), state.range(1) != 0);
    const int32_t n = s.layer->resolution;
    s.restore();
    s.layer->ensureWaterSurface();
    s.erosion.runPass(s.pool, &Erosion::reduceLakes, n);
    s.erosion.iteration = 0;
    for (auto _ : state)
        s.erosion.runPass(s.pool, p.pass, n);
}
BENCHMARK(BM_RiverPass)
    ->ArgsProduct({{512, 1024}, {0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"N", "real", "pass"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
