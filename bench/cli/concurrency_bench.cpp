// Whole `vantrel erode` runs of the demo terrain side by side, as users and
// batch systems start them, against the goals for sharing the machine:
//   - two runs with --threads 3 started together, each within 1.2 times the
//     wall time of one such run alone (counter "slowest_vs_alone");
//   - as many one-thread runs as there are hardware threads started
//     together, at least 0.9 of the throughput of the same runs pinned one
//     to a core by hand (counter "free_vs_pinned");
//   - the time of a 1024 run outside the erosion (start, sampling, writing)
//     under 10 % of its wall time (counter "outside_share", from the run's
//     run.json);
//   - peak memory of a 4096 run at most 48 bytes a cell ("bytes_per_cell").
// Each run is a process of its own writing into a folder of its own. The
// figures depend on what else the machine runs: repeat them
// (--benchmark_repetitions) on a quiet machine. VANTREL_PROGRAM in the
// environment names another build's program to measure.
#include "bench/stolen_time.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int hardwareThreads() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

struct Run {
    int resolution = 512;
    int threads = 1;
    int cpu = -1; // the one CPU it is pinned to; -1: none
};

struct Outcome {
    bool ok = false;
    double seconds = 0;   // wall time from its start
    double peakBytes = 0; // resident set
    double eroding = 0;   // the erosion's own seconds, from its run.json
};

// A folder of its own for each run of this process.
fs::path outFolder(size_t k) {
    return fs::temp_directory_path() /
           ("vantrel-concurrency-" + std::to_string(getpid()) + "-" + std::to_string(k));
}

std::string program() {
    const char* other = std::getenv("VANTREL_PROGRAM");
    return other && *other ? other : VANTREL_PROGRAM;
}

pid_t start(const Run& run, const fs::path& out) {
    std::vector<std::string> args = {
        program(),   "erode",
        "--quiet",   "--force",
        "--out",     out.string(),
        "--set",     "seed=1",
        "--set",     "heightmap_resolution=" + std::to_string(run.resolution),
        "--threads", std::to_string(run.threads)};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (run.cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(run.cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The erosion's seconds from the run's record.
double erodingSeconds(const fs::path& out) {
    std::ifstream in(out / "run.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const size_t at = s.find("\"eroding\":");
    return at == std::string::npos ? 0 : std::strtod(s.c_str() + at + 10, nullptr);
}

// Starts every run at once and waits for all of them.
std::vector<Outcome> together(const std::vector<Run>& runs) {
    std::vector<Outcome> outcomes(runs.size());
    std::map<pid_t, size_t> running;
    const Clock::time_point begin = Clock::now();
    for (size_t k = 0; k < runs.size(); ++k)
        if (const pid_t pid = start(runs[k], outFolder(k)); pid > 0)
            running[pid] = k;
    while (!running.empty()) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0)
            break;
        const auto it = running.find(pid);
        if (it == running.end())
            continue;
        Outcome& o = outcomes[it->second];
        o.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        o.peakBytes = double(usage.ru_maxrss) * 1024.0;
        o.eroding = erodingSeconds(outFolder(it->second));
        running.erase(it);
    }
    for (size_t k = 0; k < runs.size(); ++k)
        fs::remove_all(outFolder(k));
    return outcomes;
}

bool allOk(const std::vector<Outcome>& outcomes) {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.ok; });
}

double slowest(const std::vector<Outcome>& outcomes) {
    double s = 0;
    for (const Outcome& o : outcomes)
        s = std::max(s, o.seconds);
    return s;
}

void twoRunsOfThreeThreads(benchmark::State& state) {
    const Run run{int(state.range(0)), 3, -1};
    double alone = 0, both = 0;
    const vantrel::bench::StolenTime host;
    for (auto _ : state) {
        const std::vector<Outcome> one = together({run});
        const std::vector<Outcome> two = together({run, run});
        if (!allOk(one) || !allOk(two)) {
            state.SkipWithError("vantrel erode failed");
            return;
        }
        alone += one[0].seconds;
        both += slowest(two);
    }
    state.counters["stolen %"] = host.percent();
    state.counters["alone_s"] = alone / double(state.iterations());
    state.counters["slowest_of_two_s"] = both / double(state.iterations());
    state.counters["slowest_vs_alone"] = both / alone; // goal: at most 1.2
}

void oneThreadRunOnEachCore(benchmark::State& state) {
    const int n = hardwareThreads();
    std::vector<Run> free(size_t(n), Run{int(state.range(0)), 1, -1});
    std::vector<Run> pinned = free;
    for (int k = 0; k < n; ++k)
        pinned[size_t(k)].cpu = k;
    double freeSeconds = 0, pinnedSeconds = 0;
    const vantrel::bench::StolenTime host;
    for (auto _ : state) {
        const std::vector<Outcome> a = together(free);
        const std::vector<Outcome> b = together(pinned);
        if (!allOk(a) || !allOk(b)) {
            state.SkipWithError("vantrel erode failed");
            return;
        }
        freeSeconds += slowest(a);
        pinnedSeconds += slowest(b);
    }
    const double iterations = double(state.iterations());
    state.counters["stolen %"] = host.percent();
    state.counters["runs"] = n;
    state.counters["free_runs_per_s"] = n * iterations / freeSeconds;
    state.counters["pinned_runs_per_s"] = n * iterations / pinnedSeconds;
    state.counters["free_vs_pinned"] = pinnedSeconds / freeSeconds; // goal: at least 0.9
}

void outsideTheErosion(benchmark::State& state) {
    const Run run{int(state.range(0)), hardwareThreads(), -1};
    double wall = 0, eroding = 0;
    const vantrel::bench::StolenTime host;
    for (auto _ : state) {
        const std::vector<Outcome> one = together({run});
        if (!allOk(one) || one[0].eroding <= 0) {
            state.SkipWithError("vantrel erode failed or kept no run.json");
            return;
        }
        wall += one[0].seconds;
        eroding += one[0].eroding;
    }
    state.counters["stolen %"] = host.percent();
    state.counters["wall_s"] = wall / double(state.iterations());
    state.counters["eroding_s"] = eroding / double(state.iterations());
    state.counters["outside_share"] = (wall - eroding) / wall; // goal: under 0.1
}

void peakMemory(benchmark::State& state) {
    const int n = int(state.range(0));
    const Run run{n, hardwareThreads(), -1};
    double peak = 0;
    for (auto _ : state) {
        const std::vector<Outcome> one = together({run});
        if (!allOk(one)) {
            state.SkipWithError("vantrel erode failed");
            return;
        }
        peak = std::max(peak, one[0].peakBytes);
    }
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["bytes_per_cell"] = peak / (double(n) * n); // goal: at most 48
}

} // namespace

BENCHMARK(twoRunsOfThreeThreads)
    ->ArgName("N")
    ->Arg(512)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(oneThreadRunOnEachCore)
    ->ArgName("N")
    ->Arg(512)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(outsideTheErosion)
    ->ArgName("N")
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(peakMemory)
    ->ArgName("N")
    ->Arg(4096)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
