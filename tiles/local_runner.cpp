/*
 * Runs the tiles not yet complete as child processes, from one loop on the caller's thread, and
 * returns the tally. Each pass of go() tops up the children to the job limit, sleeps in poll until
 * one ends or a short time passes, then collects the ended ones with waitpid. The pending list
 * feeds children, and every outcome updates the counts that the callbacks report. Once the stop
 * flag is seen the run only drains: SIGTERM goes out first, SIGKILL after the grace time.
 */
#include "tiles/local_runner.h"

#include "tiles/child_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace vantrel::tiles {

namespace {

using Clock = std::chrono::steady_clock;

// How often the stop flag is looked at while children run, and how long a
// stopped child has to end before it is killed.
constexpr int pollMilliseconds = 100;
constexpr auto stopGrace = std::chrono::seconds(10);

// A descriptor that becomes readable when the process ends (the system call
// itself: the C library's header of this Debian release lacks C linkage).
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A kernel without the call makes it return -1, the same value as the branch below, so both
    // cases fall back to polling by time.
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

struct Child {
    int index = 0;
    pid_t pid = -1;
    int pidfd = -1; // -1 where the kernel has none: the poll times out instead
};

class Runner {
public:
    explicit Runner(const LocalRun& run) : run(run) { result.counts.total = run.tileCount; }

    LocalRunResult go() {
        for (int i = 0; i < run.tileCount; ++i) {
            if (run.complete && run.complete(i))
                ++result.counts.skipped;
            else
                pending.push_back(i);
        }
        report();
        size_t next = 0;
        const size_t jobs = size_t(std::max(1, run.jobs));
        while (next < pending.size() || !children.empty()) {
            if (!stopping && stopAsked())
                stopAll();
            // A start that fails adds no child, so this loop goes straight on to the next pending
            // tile.
            while (!stopping && next < pending.size() && children.size() < jobs)
                start(pending[next++]);
            // Dropping the unstarted tiles lets the outer condition turn false as soon as the last
            // child is gone.
            if (stopping && next < pending.size())
                next = pending.size();
            if (children.empty())
                continue;
            waitForAny();
            reap();
            if (stopping && Clock::now() > killTime)
                killAll();
        }
        std::sort(result.failed.begin(), result.failed.end(),
                  [](const FailedTile& a, const FailedTile& b) { return a.index < b.index; });
        result.stopped = stopping;
        return result;
    }

private:
    bool stopAsked() const { return run.stop && run.stop->load(); }

    void report() {
        result.counts.running = int(children.size());
        if (run.progress)
            run.progress(result.counts);
    }

    void fail(int index, std::string reason) {
        result.failed.push_back({index, std::move(reason), run.logPath(index)});
        ++result.counts.failed;
        if (run.failed)
            run.failed(result.failed.back());
    }

    void start(int index) {
        std::string error;
        const pid_t pid = startLogged(run.command(index), run.logPath(index), error);
        if (pid < 0) {
            fail(index, "could not be started: " + error);
            report();
            return;
        }
        children.push_back({index, pid, openPidfd(pid)});
        report();
    }

    // Children without a pidfd are left out; if that leaves the list empty, poll is a plain sleep
    // of 100 ms.
    void waitForAny() {
        std::vector<pollfd> fds;
        for (const Child& c : children)
            if (c.pidfd >= 0)
                fds.push_back({c.pidfd, POLLIN, 0});
        // Interrupted by a signal or timed out: the caller looks again.
        ::poll(fds.data(), fds.size(), pollMilliseconds);
    }

    // Collects ended children without blocking. waitpid gives 0 for a child still running; an
    // error other than EINTR drops the child as lost, since keeping an entry that can no longer be
    // waited for would keep go() looping.
    void reap() {
        bool changed = false;
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            const pid_t ended = ::waitpid(it->pid, &status, WNOHANG);
            if (ended == 0 || (ended < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            if (it->pidfd >= 0)
                ::close(it->pidfd);
            finished(it->index, ended < 0 ? -1 : status);
            it = children.erase(it);
            changed = true;
        }
        if (changed)
            report();
    }

    void finished(int index, int status) {
        // A tile that was stopped is left for the next run.
        if (stopping)
            return;
        if (status == -1)
            fail(index, "its process was lost");
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail(index, describeExit(status));
        else if (run.complete && !run.complete(index))
            fail(index, "it ended without a complete output");
        else
            ++result.counts.done;
    }

    // The negative pid addresses the whole process group of that id, so programs the job started
    // in the same group are signalled too.
    void stopAll() {
        stopping = true;
        killTime = Clock::now() + stopGrace;
        for (const Child& c : children)
            ::kill(-c.pid, SIGTERM);
    }

    void killAll() {
        for (const Child& c : children)
            ::kill(-c.pid, SIGKILL);
    }

    const LocalRun& run;
    LocalRunResult result;
    std::vector<int> pending;
    std::vector<Child> children;
    bool stopping = false;
    Clock::time_point killTime;
};

} // namespace

LocalRunResult runLocally(const LocalRun& run) {
    return Runner(run).go();
}

// 16 hardware threads at 6 per tile give 2 jobs. Either argument may be 0: 0 threads per tile
// count as 1, and 0 hardware threads still give 1 job.
int defaultJobs(int threadsPerTile, int hardwareThreads) {
    return std::max(1, hardwareThreads / std::max(1, threadsPerTile));
}

} // namespace vantrel::tiles
