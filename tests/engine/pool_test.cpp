#include "engine/pool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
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

TEST(WorkerPool, SingleWorkerRunsRowsInIncreasingOrderOnTheCaller) {
    // A single-worker pass must stay on the calling thread even right after
    // a pass that kept every worker busy: a late thread must not join it.
    WorkerPool pool(8);
    const auto caller = std::this_thread::get_id();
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
        ASSERT_EQ(threads, std::set<std::thread::id>{caller});
    }
}

// Every pass runs on at most its number of workers, the caller among them,
// and a pass begins only once every row of the one before has returned, also
// when the passes follow each other with threads still awake from the last,
// and when every tenth finds them asleep (woken one by one when the pass has
// room for fewer than all, else all at once).
TEST(WorkerPool, PassesKeepTheirWorkerLimitAndNeverOverlap) {
    WorkerPool pool(6);
    for (int limit : {2, 6, 3, 100}) {
        SCOPED_TRACE(testing::Message() << "at most " << limit << " workers");
        for (int round = 0; round < 50; ++round) {
            if (round % 10 == 9)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::atomic<int> inside{0}, most{0}, calls{0};
            std::mutex m;
            std::set<std::thread::id> threads;
            pool.run(
                [&](int32_t) {
                    const int now = ++inside;
                    for (int seen = most.load();
                         now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    {
                        std::lock_guard lock(m);
                        threads.insert(std::this_thread::get_id());
                    }
                    std::this_thread::yield();
                    ++calls;
                    --inside;
                },
                40, limit);
            ASSERT_EQ(calls.load(), 40);
            ASSERT_EQ(inside.load(), 0);
            ASSERT_LE(most.load(), std::min(limit, 6));
            ASSERT_LE(threads.size(), size_t(std::min(limit, 6)));
        }
    }
}

// A pass whose rows are places for workers: the others leave at once, and
// the caller, still in its row, calls threads back. No more come than the
// pass's limit leaves room for, each with a row of its own numbered on
// from the pass's last; while they stay, a further call brings nobody, and
// the pass ends when they are done.
TEST(WorkerPool, ThreadsCalledBackJoinTheOpenPassWithinItsLimit) {
    WorkerPool pool(8);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> entered{0}, left{0}, inside{0}, most{0};
    std::atomic<bool> release{false};
    std::mutex m;
    std::set<int32_t> rows;
    auto waitFor = [](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return done();
    };
    pool.run(
        [&](int32_t r) {
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            ++entered;
            {
                std::lock_guard lock(m);
                rows.insert(r);
            }
            if (std::this_thread::get_id() == caller && r < 3) {
                EXPECT_TRUE(waitFor([&] { return left.load() == 2; }));
                // A thread on its way out may hold its place for a moment:
                // called again until two have come.
                EXPECT_TRUE(waitFor([&] {
                    if (entered.load() < 5)
                        pool.callMore(5 - entered.load());
                    return entered.load() == 5;
                }));
                pool.callMore(5); // no room while they stay: nobody more
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                release = true;
            } else if (r >= 3) {
                EXPECT_TRUE(waitFor([&] { return release.load(); }));
            }
            --inside;
            ++left;
        },
        3, 3);
    EXPECT_EQ(entered.load(), 5);
    EXPECT_EQ(left.load(), 5);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(rows, (std::set<int32_t>{0, 1, 2, 3, 4}));
}

// A row that throws on the calling thread stops the pass; the exception
// reaches the caller once the other workers are done, and the pool serves
// the next pass.
TEST(WorkerPool, AnExceptionOfTheCallersRowReachesTheCaller) {
    WorkerPool pool(4);
    const auto caller = std::this_thread::get_id();
    // Four rows that wait for each other, one on each worker; the others
    // are still at work when the caller's row throws.
    std::barrier all(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(
                     [&](int32_t) {
                         all.arrive_and_wait();
                         if (std::this_thread::get_id() == caller)
                             throw std::runtime_error("row failed");
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         ++finished;
                     },
                     4),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    std::atomic<int> calls{0};
    pool.run([&](int32_t) { ++calls; }, 100);
    EXPECT_EQ(calls.load(), 100);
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

// Interrupts of the process go to the thread that called for the work: the
// pool's own threads hold them back for their whole life, and the thread
// that started them takes them again as before.
TEST(WorkerPool, OnlyTheCallerTakesInterrupts) {
    auto blocked = [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return std::pair{sigismember(&mask, SIGINT) == 1, sigismember(&mask, SIGTERM) == 1};
    };
    const auto before = blocked();
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::pair<bool, bool>> seen;
    const auto caller = std::this_thread::get_id();
    // Four rows that wait for each other: each on a worker of its own.
    std::barrier all(4);
    pool.run(
        [&](int32_t) {
            all.arrive_and_wait();
            std::lock_guard lock(mutex);
            if (std::this_thread::get_id() != caller)
                seen.insert(blocked());
        },
        4);
    EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(blocked(), before);
}
