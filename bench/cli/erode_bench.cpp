// Whole runs of `vantrel erode` on the demo terrain, as a user starts them:
// a process per run, wall time and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Usage {
    double peakBytes = -1; // -1: the run failed
    double cpuSeconds = 0;
};

// Runs the program once and returns its peak resident set and CPU time.
Usage runOnce(int resolution, int threads, bool deterministic, const std::string& out,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        VANTREL_PROGRAM, "erode",
        "--quiet",       "--force",
        "--out",         out,
        "--set",         "seed=1",
        "--set",         "heightmap_resolution=" + std::to_string(resolution),
        "--threads",     std::to_string(threads)};
    if (deterministic)
        args.push_back("--deterministic");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {double(usage.ru_maxrss) * 1024.0, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void erodeDemo(benchmark::State& state) {
    const int resolution = int(state.range(0));
    const int threads =
        state.range(1) > 0 ? int(state.range(1)) : int(std::thread::hardware_concurrency());
    const std::string out =
        (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(getpid())))
            .string();
    double peak = 0, cpu = 0;
    for (auto _ : state) {
        Usage usage = runOnce(resolution, threads, state.range(2) != 0, out);
        if (usage.peakBytes < 0) {
            state.SkipWithError("vantrel erode failed");
            break;
        }
        peak = std::max(peak, usage.peakBytes);
        cpu += usage.cpuSeconds;
    }
    std::filesystem::remove_all(out);
    state.counters["threads"] = threads;
    // The work happens in the child process; its CPU time per run.
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["peak_memory"] =
        benchmark::Counter(peak, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

// The writing of the outputs alone (a run without iterations): the default
// set, or every height format and every map besides.
void writeOutputs(benchmark::State& state) {
    const int resolution = int(state.range(0));
    const int threads = int(std::thread::hardware_concurrency());
    const std::string out =
        (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(getpid())))
            .string();
    std::vector<std::string> extra = {"--set", "erosion_duration=0"};
    if (state.range(1) != 0)
        extra.insert(extra.end(), {"--height-format", "png16,r16,r32,exr,tif", "--maps", "all"});
    double peak = 0;
    for (auto _ : state) {
        Usage usage = runOnce(resolution, threads, false, out, extra);
        if (usage.peakBytes < 0) {
            state.SkipWithError("vantrel erode failed");
            break;
        }
        peak = std::max(peak, usage.peakBytes);
    }
    std::filesystem::remove_all(out);
    state.counters["peak_memory"] =
        benchmark::Counter(peak, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

} // namespace

// Resolution, threads (0: every hardware thread), and 1 for a repeatable
// run (--deterministic).
BENCHMARK(erodeDemo)
    ->ArgNames({"N", "threads", "deterministic"})
    ->Args({512, 1, 0})
    ->Args({512, 0, 0})
    ->Args({512, 0, 1})
    ->Args({1024, 1, 0})
    ->Args({1024, 0, 0})
    ->Args({1024, 0, 1})
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Resolution, and 1 for every height format and map.
BENCHMARK(writeOutputs)
    ->ArgNames({"N", "every_format"})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
