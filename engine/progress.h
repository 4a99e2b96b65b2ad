// Paced progress reporting of a run: a line in the host log at most every
// 30 s and a post to the progress window at most every 65 ms (or at once when
// the work is complete). The node owns the timers and the window; the engine
// reaches them through ProgressHost. Sampling threads report concurrently, so
// every test-and-advance of a timer is a single atomic step.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vantrel {

// Monotonic clock in nanoseconds.
int64_t monotonicNanoseconds();

struct ProgressTimers {
    std::atomic<int64_t> runStartTime{0};
    std::atomic<int64_t> nextLogTime{0};
    std::atomic<int64_t> nextWindowPostTime{0};
};

// "hh:mm:ss.ss" pieces of an elapsed time as the log lines print them.
struct ElapsedTime {
    int hours;
    int minutes;
    double seconds;
};
ElapsedTime splitElapsed(double elapsedSeconds);

// The log line of logProgress, e.g. "Vantrel: ...eroding... 01:02:05.50, 07%".
std::string progressLine(bool eroding, double elapsedSeconds, int percent);

class ProgressHost {
public:
    static constexpr int64_t logInterval = 30000000000;     // 30 s
    static constexpr int64_t windowPostInterval = 65000000; // 65 ms

    virtual ~ProgressHost() = default;

    virtual ProgressTimers& progressTimers() = 0;
    // Shows permille (0 .. 1000) in the progress window of the current phase.
    virtual void postProgress(int permille) = 0;
    // The clock the timers run on; tests replace it.
    virtual int64_t now() const { return monotonicNanoseconds(); }
    // Whether posts are shown: when the host allows dialog boxes. A host
    // that shows progress in its own way (a terminal bar) says so here.
    virtual bool showsProgress() const;
    // Whether the run is to stop for a reason outside the progress window
    // (an interrupt of the process). Asked at every progress report, so a
    // request that came before the run cleared its abort flag still ends it.
    virtual bool stopRequested() const { return false; }

    // Paced progress line in the host log.
    void logProgress(bool eroding, int percent);
    // Paced post to the progress window; nothing unless showsProgress.
    void reportProgress(int permille);
};

} // namespace vantrel
