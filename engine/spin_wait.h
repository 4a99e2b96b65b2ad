// Watching for a change that is expected within microseconds.
//
// Putting a thread to sleep and waking it again costs a system call on each
// side and, on a busy or virtual machine, often a millisecond or more before
// the woken thread runs. Work that hands over many times a second watches
// for its change for a short while first, and sleeps only when it does not
// come.
#pragma once

#include <chrono>

namespace vantrel {

// Waits a moment in a spin loop, leaving the core's pipeline to its sibling.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a thread watches before it sleeps.
inline constexpr std::chrono::microseconds spinBudget{200};

// Polls ready() until it holds or the budget has passed; whether it held.
template <class Ready> bool spinUntil(Ready&& ready) {
    // Looked at first, so that a change already there costs no clock read.
    if (ready())
        return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + spinBudget;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready())
                return true;
            spinPause();
        }
        if (Clock::now() >= end)
            return ready();
    }
}

} // namespace vantrel
