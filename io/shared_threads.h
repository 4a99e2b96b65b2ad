// Several images written side by side within a thread count: how many at
// once, and how many threads each one's encoder takes.
#pragma once

#include "engine/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <thread>
#include <vector>

namespace vantrel {

struct SideBySide {
    size_t atOnce = 1; // jobs running at the same time
    int workers = 1;   // threads each of them may use
};

// Shares threads (0: the hardware threads) among count jobs, so that all of
// them together use no more than threads.
inline SideBySide shareThreads(int threads, size_t count) {
    const int all = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    SideBySide share;
    share.atOnce = std::max<size_t>(1, std::min(count, size_t(all)));
    share.workers = std::max(1, all / int(share.atOnce));
    return share;
}

// Calls work(k) for every k below count, atOnce of them at a time: work(0)
// on the calling thread, the others in the order of k as threads come free. A
// call that runs out of memory (std::bad_alloc) beside the others is made
// once more, alone, when they are done. For each k: whether its call ran
// out of memory even then.
template <class Work> std::vector<char> runAtOnce(size_t count, size_t atOnce, Work&& work) {
    std::vector<char> shortOfMemory(count, 0);
    auto attempt = [&](size_t k) {
        try {
            work(k);
            shortOfMemory[k] = 0;
        } catch (const std::bad_alloc&) {
            shortOfMemory[k] = 1;
        }
    };
    if (count == 0)
        return shortOfMemory;
    std::atomic<size_t> next{1};
    runSideBySide(std::min(count, std::max<size_t>(1, atOnce)), [&](size_t thread) {
        if (thread == 0)
            attempt(0);
        for (size_t k = next++; k < count; k = next++)
            attempt(k);
    });
    for (size_t k = 0; k < count; ++k)
        if (shortOfMemory[k])
            attempt(k);
    return shortOfMemory;
}

} // namespace vantrel
