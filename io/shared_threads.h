// Several images written side by side within a thread count: how many at
// once, and how many threads each one's encoder takes (runAtOnce runs them).
#pragma once

#include "engine/worker_threads.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace vantrel {

struct SideBySide {
    size_t atOnce = 1; // jobs running at the same time
    int workers = 1;   // threads each of them may use
};

// Shares threads (0: the hardware threads) among count jobs, so that all of
// them together use no more than threads.
inline SideBySide shareThreads(int threads, size_t count) {
    const int all = threadsOrHardware(threads);
    SideBySide share;
    share.atOnce = std::max<size_t>(1, std::min(count, size_t(all)));
    share.workers = std::max(1, all / int(share.atOnce));
    return share;
}

// Threads for jobs side by side within a thread count (0: the hardware
// threads), by the jobs' weights. When all of them fit at once, each has a
// thread of its own and the threads left over go to them in proportion to
// their weights (a job of weight 0 keeps one; what the division leaves goes
// to the heaviest); when they do not, each has one thread and as many run at
// once as there are threads.
struct WeightedShare {
    size_t atOnce = 1;        // jobs running at the same time
    std::vector<int> workers; // threads of each job
};

inline WeightedShare shareThreadsByWeight(int threads, const std::vector<int>& weights) {
    const int all = threadsOrHardware(threads);
    WeightedShare share;
    share.atOnce = std::max<size_t>(1, std::min(weights.size(), size_t(all)));
    share.workers.assign(weights.size(), 1);
    const int total = std::accumulate(weights.begin(), weights.end(), 0);
    if (weights.size() >= size_t(all) || total <= 0)
        return share;
    const int spare = all - int(weights.size());
    int given = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
        const int extra = spare * weights[k] / total;
        share.workers[k] += extra;
        given += extra;
    }
    const size_t heaviest =
        size_t(std::max_element(weights.begin(), weights.end()) - weights.begin());
    share.workers[heaviest] += spare - given;
    return share;
}

} // namespace vantrel
