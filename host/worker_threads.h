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

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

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

// One thread started that way.
template <class Function> std::jthread startWithoutInterrupts(Function&& function) {
    ThreadsWithoutInterrupts starting;
    return std::jthread(std::forward<Function>(function));
}

} // namespace vantrel
