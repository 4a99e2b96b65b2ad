// A blocking parallel-for over row indices on a fixed set of threads.
//
// One pool lives for one erosion run and every pass of the run reuses its
// threads. The calling thread takes rows beside them, so a pool of n
// threads starts n - 1 of its own, and a pass on one worker runs on the
// calling thread alone, without waking anyone. Rows are handed out one at a
// time through an atomic counter, so fast workers take more rows.
//
// A run of passes follows one pass with the next within microseconds, while
// waking a sleeping thread can take a millisecond or more on a busy or
// virtual machine. So a thread that has finished its rows first watches for
// the next pass for a short while, and sleeps only when none comes; the
// calling thread waits for the last rows of the others the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

class WorkerPool {
public:
    static constexpr int32_t allWorkers = 2147483647;

    using RowFunction = std::function<void(int32_t)>;

    // A pool of threadCount workers (at least 1), the calling thread of run
    // among them: starts threadCount - 1 threads and returns. If a thread
    // cannot be started, the threads already started are stopped and joined
    // and std::system_error is thrown.
    explicit WorkerPool(int32_t threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls rowFunction(r) once for every r in 0 .. rowCount - 1 on at most
    // maxWorkers workers, the calling thread one of them, and returns when
    // every call has returned. Row 0 runs on the calling thread. With one
    // worker the rows run in increasing order on the calling thread. An
    // exception of a row on the calling thread stops the handing out of
    // rows and is thrown on once the other workers are done. Must not be
    // called from inside a row function, nor from two threads at once.
    void run(RowFunction rowFunction, int32_t rowCount, int32_t maxWorkers = allWorkers);

    // From inside a row function of a pass whose rows are places for
    // workers, whose workers leave when they run out of work: asks up to
    // count more of the pool's threads to join the pass, as far as its
    // worker limit leaves room, waking them if they sleep. Each comes with a
    // row of its own, numbered on from the pass's last. The pass takes
    // threads until the calling thread has no rows left to take (row 0 is
    // always its own); rows so added that no thread has taken by then are
    // not called, and a call after then does nothing.
    void callMore(int32_t count);

    int32_t workerCount() const { return threadCount; }

private:
    void workerLoop();
    void takeRows();
    bool takePlace();
    // Wakes up to count sleeping threads.
    void wake(int32_t count);
    void stopAndJoin();

    std::vector<std::thread> threads;
    int32_t threadCount;

    // The current pass. Its fields change only while no thread has joined
    // it (running is 0) and no new one can (open is false).
    RowFunction rowFunction;
    int32_t passWorkers = 0;
    alignas(64) std::atomic<int32_t> rowCount{0};
    std::atomic<int32_t> nextRow{0};
    // Threads of the pool still to join the pass, the threads that have
    // joined it and not yet left, and whether it takes threads at all.
    alignas(64) std::atomic<int32_t> places{0};
    std::atomic<int32_t> running{0};
    std::atomic<bool> open{false};
    // Bumped for every pass, and for every call for more threads; the
    // threads watch them.
    alignas(64) std::atomic<uint32_t> passNumber{0};
    std::atomic<uint32_t> callNumber{0};
    std::atomic<bool> stopping{false};

    // Sleeping threads, and a caller sleeping until the last rows are done.
    std::mutex mutex;
    std::condition_variable wakeCondition;
    std::condition_variable doneCondition;
    int32_t sleepers = 0;
    bool callerSleeps = false;
};

} // namespace vantrel
