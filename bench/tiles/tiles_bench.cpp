// The demo terrain as one run and as 16 tiles, each step a process of the
// program as a user or a cluster starts it: wall time and peak resident
// memory of each, the tile jobs one after another. The size is 1024 cells,
// or VANTREL_TILES_BENCH_SIZE (4096 for the figures of the README); tiles
// are a quarter of the side with a halo of a thirty-second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int threads = 4;

struct Step {
    double seconds = -1; // -1: the step failed
    double peakBytes = 0;
};

Step runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VANTREL_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(), double(usage.ru_maxrss) * 1024.0};
}

int benchSize() {
    const char* size = std::getenv("VANTREL_TILES_BENCH_SIZE");
    return size ? std::max(256, std::atoi(size)) : 1024;
}

fs::path scratch(const char* name) {
    return fs::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
}

void setMemory(benchmark::State& state, const char* name, double bytes) {
    state.counters[name] =
        benchmark::Counter(bytes, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

void wholeRun(benchmark::State& state) {
    const int size = benchSize();
    const fs::path out = scratch("vantrel-bench-whole-");
    Step step;
    for (auto _ : state) {
        step = runProgram({"erode", "--quiet", "--force", "--deterministic", "--threads",
                           std::to_string(threads), "--set",
                           "heightmap_resolution=" + std::to_string(size), "--out", out});
        if (step.seconds < 0) {
            state.SkipWithError("vantrel erode failed");
            break;
        }
        state.SetIterationTime(step.seconds);
    }
    fs::remove_all(out);
    state.counters["size"] = size;
    setMemory(state, "peak_memory", step.peakBytes);
}

void tiledRun(benchmark::State& state) {
    const int size = benchSize(), tile = size / 4, halo = size / 32;
    const fs::path plan = scratch("vantrel-bench-tiles-");
    Step made, merged;
    double tiles = 0, slowest = 0, tilePeak = 0;
    for (auto _ : state) {
        fs::remove_all(plan);
        made = runProgram({"tiles", "plan", "--quiet", "--demo", "--deterministic", "--threads",
                           std::to_string(threads), "--size", std::to_string(size), "--tile",
                           std::to_string(tile), "--halo", std::to_string(halo), "--out", plan});
        bool ok = made.seconds >= 0;
        tiles = slowest = tilePeak = 0;
        for (int i = 0; ok && i < 16; ++i) {
            const Step job =
                runProgram({"tiles", "run", "--quiet", "--threads", std::to_string(threads), plan,
                            "--tile", std::to_string(i)});
            ok = job.seconds >= 0;
            tiles += job.seconds;
            slowest = std::max(slowest, job.seconds);
            tilePeak = std::max(tilePeak, job.peakBytes);
        }
        merged = ok ? runProgram({"tiles", "merge", "--quiet", "--cog", plan}) : Step{};
        if (!ok || merged.seconds < 0) {
            state.SkipWithError("a tiles step failed");
            break;
        }
        state.SetIterationTime(made.seconds + tiles + merged.seconds);
    }
    fs::remove_all(plan);
    state.counters["size"] = size;
    state.counters["plan_s"] = made.seconds;
    setMemory(state, "plan_peak_memory", made.peakBytes);
    state.counters["tiles_s"] = tiles;
    state.counters["slowest_tile_s"] = slowest;
    setMemory(state, "tile_peak_memory", tilePeak);
    state.counters["merge_s"] = merged.seconds;
    setMemory(state, "merge_peak_memory", merged.peakBytes);
    // The tile jobs' cost per cell of the area, and what it gives for larger
    // areas in tiles of the same size: their number grows with the area.
    const double perCell = tiles / (double(size) * double(size));
    state.counters["tile_us_per_cell"] = perCell * 1e6;
    state.counters["tiles_16384_h"] = perCell * 16384.0 * 16384.0 / 3600.0;
    state.counters["tiles_65536_h"] = perCell * 65536.0 * 65536.0 / 3600.0;
}

BENCHMARK(wholeRun)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(tiledRun)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
