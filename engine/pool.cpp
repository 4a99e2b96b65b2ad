#include "engine/pool.h"

#include "engine/spin_wait.h"
#include "engine/worker_threads.h"

#include <algorithm>
#include <exception>
#include <limits>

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
    // A row number is taken only while there is one: a thread that finds
    // none uses up no number, so rows added to the pass later are all
    // taken.
    for (int32_t r = nextRow.load(std::memory_order_relaxed);;) {
        if (r >= rowCount.load(std::memory_order_relaxed))
            return;
        if (nextRow.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) {
            rowFunction(r);
            r = nextRow.load(std::memory_order_relaxed);
        }
    }
}

bool WorkerPool::takePlace() {
    for (int32_t p = places.load(); p > 0;)
        if (places.compare_exchange_weak(p, p - 1))
            return true;
    return false;
}

void WorkerPool::workerLoop() {
    // Passes are numbered from 1: a thread that starts late still joins the
    // first.
    uint32_t seen = 0, seenCall = 0;
    for (;;) {
        auto called = [&] {
            return passNumber.load() != seen || callNumber.load() != seenCall || stopping.load();
        };
        if (!spinUntil(called)) {
            std::unique_lock lock(mutex);
            ++sleepers;
            wakeCondition.wait(lock, called);
            --sleepers;
        }
        if (stopping.load())
            return;
        seen = passNumber.load();
        seenCall = callNumber.load();
        // Counted as running before it looks at the pass, so that the caller
        // never changes a pass under a thread that has seen it open.
        running.fetch_add(1);
        if (open.load() && takePlace())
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
    passWorkers = workers;
    rowCount.store(count, std::memory_order_relaxed);
    // Row 0 is the caller's: the pass is open, and threads can be called
    // back into it, as long as the caller has rows to run.
    nextRow.store(1, std::memory_order_relaxed);
    places = workers - 1;
    open = true;
    passNumber.fetch_add(1);
    // Each wake is a system call, paid before the caller's own rows.
    wake(workers - 1);

    std::exception_ptr failure;
    try {
        rowFunction(0);
        takeRows();
    } catch (...) {
        failure = std::current_exception();
        // Far beyond any row a call for more threads can add.
        nextRow.store(std::numeric_limits<int32_t>::max() / 2, std::memory_order_relaxed);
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

void WorkerPool::callMore(int32_t count) {
    // Within the pass's limit: the caller, the pool's threads in the pass
    // and the places still open for others.
    const int32_t room = passWorkers - 1 - running.load() - places.load();
    count = std::min(count, room);
    if (count <= 0 || !open.load())
        return;
    rowCount.fetch_add(count, std::memory_order_relaxed);
    places.fetch_add(count);
    callNumber.fetch_add(1);
    wake(count);
}

void WorkerPool::wake(int32_t count) {
    // One call wakes every sleeper when all are to wake. The lock is taken so
    // that no thread goes to sleep on a look made before the change it is
    // woken for, and given back before the call.
    bool all;
    {
        std::lock_guard lock(mutex);
        count = std::min(count, sleepers);
        all = count == sleepers;
    }
    if (count <= 0)
        return;
    if (all)
        wakeCondition.notify_all();
    else
        for (; count > 0; --count)
            wakeCondition.notify_one();
}

} // namespace vantrel
