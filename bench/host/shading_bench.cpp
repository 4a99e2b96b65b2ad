// Evaluation of the host's input shaders through shading states: a
// heightfield image of 4096 x 4096 samples read at one point per cell of a
// 4096 grid, as a node samples its input, on 1 and on all threads (each with
// a shading state of its own, rows handed out one at a time).
#include "bench/ramp_heights.h"
#include "host/app/input_shaders.h"
#include "host/app/network.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

// The image the fixture writes and the grid filled from it share this size, so one pass evaluates
// the shader 16,777,216 times.
constexpr int side = 4096;

// The registry is declared before the network built on it, so it is destroyed after it.
struct Fixture {
    host::ClassRegistry registry;
    std::unique_ptr<host::Network> network;
    trShader* shader = nullptr;
    std::string path;

    Fixture() {
        path = (std::filesystem::temp_directory_path() / "vantrel-shading-bench.r32").string();
        bench::writeRampHeights(path, side);
        host::registerHostClasses(registry);
        network = std::make_unique<host::Network>(registry);
        std::string error;
        trBase* node = network->create(host::heightfieldImageClass, "terrain",
                                       host::Network::Creation::New, error);
        // The file name is set before prepareRender, so that the preparation already sees it.
        node->SetParam("file", path, trWhoUser);
        network->prepareRender();
        shader = static_cast<trShader*>(node);
    }
    ~Fixture() { std::filesystem::remove(path); }
};

// Built at the first call and kept until exit, so both thread counts read one image and writing it
// stays out of the timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HeightfieldSampling(benchmark::State& state) {
    Fixture& f = fixture();
    const int threads = int(state.range(0));
    const double cell = 10000.0 / side;
    std::vector<float> grid(size_t(side) * side);
    for (auto _ : state) {
        // A new counter for each iteration; a kept one would already be past the last row, and
        // later passes would do no work.
        std::atomic<int> nextRow{0};
        auto work = [&] {
            trShadingState shadingState;
            trShadingInterface& si = shadingState.ShadingInterface();
            // fetch_add returns the value before the addition, so each row goes to exactly one
            // thread. The rows don't overlap in the grid, which therefore needs no lock.
            for (int r = nextRow.fetch_add(1); r < side; r = nextRow.fetch_add(1)) {
                // Samples lie at cell centres: a cell is 10000 / 4096 = 2.44 wide, so row 0 is at
                // -4998.78 and row 4095 at 4998.78.
                const double z = -5000 + cell * 0.5 + r * cell;
                float* row = grid.data() + size_t(r) * side;
                for (int c = 0; c < side; ++c) {
                    // The height is read back from the point itself, so the point is put back to y
                    // = 0 for every cell.
                    si.Reset({-5000 + cell * 0.5 + c * cell, 0, z}, {0, 1, 0});
                    f.shader->DisplaceTS(si);
                    row[c] = float(si.P().y);
                }
            }
        };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(work);
        for (std::thread& w : workers)
            w.join();
        benchmark::DoNotOptimize(grid.data());
    }
    state.counters["cells/s"] = benchmark::Counter(double(side) * side * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HeightfieldSampling)
    ->Arg(1)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
