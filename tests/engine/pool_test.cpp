#include "engine/pool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using vantrel::WorkerPool;

TEST(WorkerPool, EveryRowExactlyOnceForAnyShape) {
    struct Case {
        int threads;
        int rows;
    };
    for (Case c : {Case{4, 0}, Case{8, 3}, Case{3, 1000}, Case{1, 17}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.rows << " rows");
        WorkerPool pool(c.threads);
        std::vector<std::atomic<int>> calls(size_t(c.rows));
        pool.run([&](int32_t r) { calls[size_t(r)]++; }, c.rows);
        for (int r = 0; r < c.rows; ++r)
            EXPECT_EQ(calls[size_t(r)].load(), 1) << "row " << r;
    }
}

TEST(WorkerPool, SingleWorkerRunsRowsInIncreasingOrderOnOneThread) {
    // A single-worker pass must stay on one thread even right after a pass
    // that woke every worker: a late wake-up must not join it.
    WorkerPool pool(8);
    for (int round = 0; round < 20; ++round) {
        pool.run([](int32_t) { std::this_thread::yield(); }, 64);
        std::vector<int> order;
        std::set<std::thread::id> threads;
        std::mutex m;
        pool.run(
            [&](int32_t r) {
                std::lock_guard lock(m);
                order.push_back(r);
                threads.insert(std::this_thread::get_id());
            },
            200, 1);
        ASSERT_EQ(order.size(), 200u);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(order[size_t(i)], i);
        ASSERT_EQ(threads.size(), 1u);
    }
}

TEST(WorkerPool, ConsecutiveRunsDoNotOverlapAndCallerDoesNoRows) {
    WorkerPool pool(6);
    std::atomic<int> firstCalls{0}, secondCalls{0};
    std::atomic<bool> secondStarted{false}, overlap{false};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ranOnCaller{false};
    pool.run(
        [&](int32_t) {
            if (secondStarted)
                overlap = true;
            if (std::this_thread::get_id() == caller)
                ranOnCaller = true;
            firstCalls++;
        },
        500);
    EXPECT_EQ(firstCalls.load(), 500);
    pool.run(
        [&](int32_t) {
            secondStarted = true;
            secondCalls++;
        },
        500);
    EXPECT_EQ(secondCalls.load(), 500);
    EXPECT_EQ(firstCalls.load(), 500);
    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(ranOnCaller.load());
}

TEST(WorkerPool, WritesOfRowsAreVisibleAfterRun) {
    WorkerPool pool(4);
    std::vector<int> cells(1000, 0);
    pool.run([&](int32_t r) { cells[size_t(r)] = r * 2; }, 1000);
    for (int r = 0; r < 1000; ++r)
        ASSERT_EQ(cells[size_t(r)], r * 2);
}

TEST(WorkerPool, RowFunctionCopyIsReleasedBeforeRunReturns) {
    auto token = std::make_shared<int>(1);
    {
        WorkerPool pool(3);
        pool.run([token](int32_t) {}, 10);
        EXPECT_EQ(token.use_count(), 1);
    }
}

TEST(WorkerPool, DestroyRightAfterConstruction) {
    for (int threads : {1, 2, 16})
        WorkerPool pool(threads);
}

// Interrupts of the process go to the thread that waits for the work: the
// workers hold them back for their whole life, and the thread that started
// them takes them again as before.
TEST(WorkerPool, WorkersNeverTakeInterrupts) {
    auto blocked = [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return std::pair{sigismember(&mask, SIGINT) == 1, sigismember(&mask, SIGTERM) == 1};
    };
    const auto before = blocked();
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::pair<bool, bool>> seen;
    pool.run(
        [&](int32_t) {
            std::lock_guard lock(mutex);
            seen.insert(blocked());
        },
        64);
    EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(blocked(), before);
}
