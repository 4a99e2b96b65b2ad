// Runs the tiles of a plan on this machine: each tile's job is a child
// process, a number of them at once, each with its own log file.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::tiles {

struct LocalProgress {
    int total = 0;   // tiles of the plan
    int skipped = 0; // complete before the run
    int done = 0;    // finished in this run
    int failed = 0;
    int running = 0;
};

struct FailedTile {
    int index = 0;
    std::string reason; // "exit status 1", "its output is not complete", ...
    std::string log;    // the tile's log file
};

struct LocalRun {
    int tileCount = 0;
    int jobs = 1; // children at once
    // The job of tile i: its argument vector (the program first, as a path)
    // and the file that receives its output.
    std::function<std::vector<std::string>(int)> command;
    std::function<std::string(int)> logPath;
    // Whether tile i's output is complete: such tiles are not run again, and
    // a job that ends well but leaves an incomplete output has failed.
    std::function<bool(int)> complete;
    // Called after every change, and at each failure, from the calling
    // thread.
    std::function<void(const LocalProgress&)> progress;
    std::function<void(const FailedTile&)> failed;
    // Set from outside (Ctrl-C): no further tile starts, the running ones
    // are asked to stop (SIGTERM) and are waited for.
    const std::atomic<bool>* stop = nullptr;
};

struct LocalRunResult {
    LocalProgress counts;
    std::vector<FailedTile> failed; // by index
    bool stopped = false;           // the stop flag ended the run early
    bool ok() const { return failed.empty() && !stopped; }
};

LocalRunResult runLocally(const LocalRun& run);

// The number of tiles run at once when none is asked: the hardware threads
// shared out by the threads each tile's job takes, at least 1.
int defaultJobs(int threadsPerTile, int hardwareThreads);

} // namespace vantrel::tiles
