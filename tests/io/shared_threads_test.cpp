#include "io/shared_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

using namespace vantrel;

// The images of a run never take more threads together than the run has.
TEST(SharedThreads, SharesWithinTheCount) {
    const struct {
        int threads;
        size_t count, atOnce;
        int workers;
    } cases[] = {{1, 5, 1, 1},  {2, 5, 2, 1},  {3, 4, 3, 1}, {8, 4, 4, 2},
                 {15, 4, 4, 3}, {15, 5, 5, 3}, {4, 1, 1, 4}, {3, 0, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " jobs");
        const SideBySide share = shareThreads(c.threads, c.count);
        EXPECT_EQ(share.atOnce, c.atOnce);
        EXPECT_EQ(share.workers, c.workers);
        EXPECT_LE(int(share.atOnce) * share.workers, c.threads);
    }
    const SideBySide all = shareThreads(0, 1);
    EXPECT_EQ(all.workers, int(std::max(1u, std::thread::hardware_concurrency())));
}

// Weighted jobs all at once when they fit, the threads left over by weight;
// one thread each, queued, when they do not; never more than the count.
TEST(SharedThreads, SharesByWeight) {
    const struct {
        int threads;
        std::vector<int> weights;
        size_t atOnce;
        std::vector<int> workers;
    } cases[] = {
        {15, {0, 0, 0, 0, 1, 2}, 6, {1, 1, 1, 1, 4, 7}},
        {7, {0, 3, 1}, 3, {1, 4, 2}},
        {10, {1, 1}, 2, {5, 5}},
        {9, {1, 1}, 2, {5, 4}},
        {8, {0, 0, 0}, 3, {1, 1, 1}},
        {3, {0, 0, 1, 2}, 3, {1, 1, 1, 1}},
        {4, {0, 0, 1, 2}, 4, {1, 1, 1, 1}},
        {1, {2}, 1, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.threads << " threads, " << c.weights.size() << " jobs");
        const WeightedShare share = shareThreadsByWeight(c.threads, c.weights);
        EXPECT_EQ(share.atOnce, c.atOnce);
        EXPECT_EQ(share.workers, c.workers);
        if (share.atOnce == c.weights.size()) {
            EXPECT_LE(std::accumulate(share.workers.begin(), share.workers.end(), 0), c.threads);
        }
    }
}

// Every job once, no more of them at a time than asked, the first on the
// calling thread; a job short of memory is tried again alone.
TEST(SharedThreads, RunsAtMostAtOnce) {
    for (size_t atOnce : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << atOnce << " at once");
        std::atomic<int> running{0}, most{0};
        std::vector<int> calls(7, 0);
        std::thread::id first;
        bool failedOnce = false;
        const std::vector<char> shortOfMemory = runAtOnce(calls.size(), atOnce, [&](size_t k) {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++calls[k];
            if (k == 0)
                first = std::this_thread::get_id();
            --running;
            if (k == 5 && !failedOnce) {
                failedOnce = true;
                throw std::bad_alloc();
            }
        });
        EXPECT_EQ(first, std::this_thread::get_id());
        EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 1, 1, 2, 1}));
        EXPECT_EQ(shortOfMemory, std::vector<char>(7, 0));
        EXPECT_LE(most.load(), int(atOnce));
    }
}
