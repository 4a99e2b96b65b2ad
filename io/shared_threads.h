// Several images written side by side within a thread count: how many at
// once, and how many threads each one's encoder takes (runAtOnce runs them).
#pragma once

#include "engine/worker_threads.h"

#include <algorithm>
#include <cstddef>
#include <thread>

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

} // namespace vantrel
