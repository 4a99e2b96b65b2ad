// Threads started for a piece of work never take the process's interrupts.
//
// Ctrl-C and SIGTERM go to any thread of the process that does not hold them
// back. A worker in the middle of its rows is the wrong one: it may end
// before it gets to the handler (a race detector, for one, holds a signal
// back until the thread calls into the C library, and a thread that ends
// first never runs it), and the thread that waits for the work is the one
// that can act on it. So whoever starts workers does it inside a
// ThreadsWithoutInterrupts scope: the starting thread holds the interrupts
// back while it lives, the threads started meanwhile inherit that for their
// whole life, and an interrupt that arrives meanwhile is delivered to the
// starting thread when the scope ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

class ThreadsWithoutInterrupts {
public:
    ThreadsWithoutInterrupts() {
        sigset_t interrupts;
        sigemptyset(&interrupts);
        sigaddset(&interrupts, SIGINT);
        sigaddset(&interrupts, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    }
    ~ThreadsWithoutInterrupts() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    ThreadsWithoutInterrupts(const ThreadsWithoutInterrupts&) = delete;
    ThreadsWithoutInterrupts& operator=(const ThreadsWithoutInterrupts&) = delete;

private:
    sigset_t previous;
};

// A thread count as given, 0 standing for the hardware threads.
inline int threadsOrHardware(int threads) {
    return threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}

// One thread started that way.
template <class Function> std::jthread startWithoutInterrupts(Function&& function) {
    ThreadsWithoutInterrupts starting;
    return std::jthread(std::forward<Function>(function));
}

// Runs body(t) for every t below threads side by side: body(0) on the
// calling thread, each other one on a thread of its own started as above (on
// the calling thread when no thread can be had); returns when all are done.
template <class Body> void runOnThreads(size_t threads, Body&& body) {
    std::vector<std::jthread> started;
    started.reserve(threads);
    for (size_t t = 1; t < threads; ++t) {
        try {
            started.push_back(startWithoutInterrupts([&body, t] { body(t); }));
        } catch (const std::system_error&) {
            body(t);
        }
    }
    if (threads > 0)
        body(0);
    // the started threads join here
}

// Calls work(k) for every k below count, atOnce of them at a time: work(0)
// on the calling thread, the others in the order of k as threads come free. A
// call that runs out of memory (std::bad_alloc) beside the others is made
// once more, alone, when they are done. For each k: whether its call ran out
// of memory even then.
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
    std::atomic<size_t> next{1};
    runOnThreads(std::min(count, std::max<size_t>(1, atOnce)), [&](size_t thread) {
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

// Calls work(k) for every k below count, all of them side by side, as above.
template <class Work> std::vector<char> runSideBySide(size_t count, Work&& work) {
    return runAtOnce(count, count, std::forward<Work>(work));
}

} // namespace vantrel
