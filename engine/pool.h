// A blocking parallel-for over row indices on a fixed set of threads.
//
// One pool lives for one erosion run and every pass of the run reuses its
// threads, so a pass costs one lock, a few signals and one wait. Rows are
// handed out one at a time through an atomic counter, so fast workers take
// more rows. The calling thread does not execute rows; it sleeps until the
// workers have finished.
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

    // Starts threadCount workers (at least 1) and returns once every one has
    // reached its idle wait. If a thread cannot be started, the workers already
    // started are stopped and joined and std::system_error is thrown.
    explicit WorkerPool(int32_t threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls rowFunction(r) once for every r in 0 .. rowCount - 1 on at most
    // maxWorkers workers, and returns when every call has returned. With one
    // worker the rows run in increasing order. Must not be called from inside
    // a row function.
    void run(RowFunction rowFunction, int32_t rowCount, int32_t maxWorkers = allWorkers);

    int32_t workerCount() const { return threadCount; }

private:
    void workerLoop();
    void stopAndJoin();

    std::vector<std::thread> threads;
    int32_t threadCount;
    int32_t rowCount = 0;
    std::atomic<int32_t> nextRow{0};
    RowFunction rowFunction;
    std::atomic<int32_t> activeWorkers{0};
    std::atomic<bool> workPending{false};
    int32_t wakeTickets = 0; // workers still to be woken for the current run
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable wakeCondition;
    std::condition_variable doneCondition;
};

} // namespace vantrel
