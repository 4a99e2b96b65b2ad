#include "engine/pool.h"

#include "engine/spin_wait.h"
#include "engine/worker_threads.h"

#include <algorithm>
#include <exception>

namespace vantrel {

WorkerPool::WorkerPool(int32_t count) : threadCount(std::max<int32_t>(count, 1)) {
    threads.reserve(size_t(threadCount - 1));
    try {
        ThreadsWithoutInterrupts workers;
        for (int32_t i = 1; i < threadCount; ++i)
            threads.emplace_back(&WorkerPool::workerLoop, this);
    } catch (...) {
        stopAndJoin();
        throw;
    }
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

void WorkerPool::takeRows() {
    for (;;) {
        const int32_t r = nextRow.fetch_add(1, std::memory_order_relaxed);
        if (r >= rowCount)
            return;
        rowFunction(r);
    }
}

void WorkerPool::workerLoop() {
    // Passes are numbered from 1: a thread that starts late still joins the
    // first.
    uint32_t seen = 0;
    for (;;) {
        auto called = [&] { return passNumber.load() != seen || stopping.load(); };
        if (!spinUntil(called)) {
            std::unique_lock lock(mutex);
            ++sleepers;
            wakeCondition.wait(lock, called);
            --sleepers;
        }
        if (stopping.load())
            return;
        seen = passNumber.load();
        // Counted as running before it looks at the pass, so that the caller
        // never changes a pass under a thread that has seen it open.
        running.fetch_add(1);
        if (open.load() && places.fetch_sub(1) > 0)
            takeRows();
        if (running.fetch_sub(1) == 1) {
            std::lock_guard lock(mutex);
            if (callerSleeps)
                doneCondition.notify_one();
        }
    }
}

void WorkerPool::run(RowFunction function, int32_t count, int32_t maxWorkers) {
    const int32_t workers = std::min({maxWorkers, threadCount, count});
    if (workers <= 1) {
        for (int32_t r = 0; r < count; ++r)
            function(r);
        return;
    }

    rowFunction = std::move(function);
    rowCount = count;
    nextRow.store(0, std::memory_order_relaxed);
    places = workers - 1;
    open = true;
    passNumber.fetch_add(1);
    {
        // One call wakes every sleeper when the pass has room for them all:
        // each wake is a system call, paid before the caller's own rows.
        std::lock_guard lock(mutex);
        if (sleepers <= workers - 1)
            wakeCondition.notify_all();
        else
            for (int32_t k = workers - 1; k > 0; --k)
                wakeCondition.notify_one();
    }

    std::exception_ptr failure;
    try {
        takeRows();
    } catch (...) {
        failure = std::current_exception();
        nextRow.store(count, std::memory_order_relaxed);
    }
    open = false;
    auto done = [this] { return running.load() == 0; };
    if (!spinUntil(done)) {
        std::unique_lock lock(mutex);
        callerSleeps = true;
        doneCondition.wait(lock, done);
        callerSleeps = false;
    }
    rowFunction = nullptr;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace vantrel
