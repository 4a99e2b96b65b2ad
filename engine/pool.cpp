#include "engine/pool.h"

#include "engine/worker_threads.h"

#include <algorithm>

namespace vantrel {

WorkerPool::WorkerPool(int32_t count) : threadCount(std::max<int32_t>(count, 1)) {
    activeWorkers = threadCount;
    threads.reserve(size_t(threadCount));
    try {
        ThreadsWithoutInterrupts workers;
        for (int32_t i = 0; i < threadCount; ++i)
            threads.emplace_back(&WorkerPool::workerLoop, this);
    } catch (...) {
        // The workers that never started will never decrement activeWorkers;
        // stop the ones that did before reporting the failure.
        stopAndJoin();
        throw;
    }
    std::unique_lock lock(mutex);
    doneCondition.wait(lock, [this] { return activeWorkers.load() == 0; });
}

WorkerPool::~WorkerPool() {
    stopAndJoin();
}

void WorkerPool::stopAndJoin() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wakeCondition.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
    threads.clear();
}

void WorkerPool::workerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (!workPending.load()) {
            if (activeWorkers.fetch_sub(1) == 1)
                doneCondition.notify_one();
            // A wake-up counts only with a ticket of the current run: a worker
            // that was signalled for an earlier pass but reaches the mutex
            // late, or wakes spuriously, must not join a single-worker pass.
            wakeCondition.wait(lock, [this] { return wakeTickets > 0 || stopping; });
            if (!stopping)
                --wakeTickets;
            activeWorkers.fetch_add(1);
        }
        bool leave = stopping;
        lock.unlock();
        if (leave)
            return;
        while (workPending.load()) {
            int32_t r = nextRow.fetch_add(1);
            if (r < rowCount)
                rowFunction(r);
            else
                workPending = false;
        }
        lock.lock();
    }
}

void WorkerPool::run(RowFunction function, int32_t count, int32_t maxWorkers) {
    {
        std::lock_guard lock(mutex);
        rowCount = count;
        rowFunction = std::move(function);
        nextRow = 0;
        activeWorkers = 0;
        workPending = true;
        wakeTickets = std::min(maxWorkers, threadCount);
    }
    {
        std::unique_lock lock(mutex);
        int32_t wake = std::min(maxWorkers, threadCount);
        for (int32_t i = 0; i < wake; ++i)
            wakeCondition.notify_one();
        doneCondition.wait(lock,
                           [this] { return activeWorkers.load() == 0 && !workPending.load(); });
        rowFunction = nullptr;
    }
}

} // namespace vantrel
