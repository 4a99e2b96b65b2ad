/*
 * Paces progress output against due times held in atomics, so that concurrent callers do not
 * repeat a report. A caller reads the clock, tests the due time and claims it by compare-exchange
 * before it writes. Log lines go to messageLog(), window posts to the host's postProgress.
 */
#include "engine/progress.h"

#include "engine/messages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantrel {

int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ElapsedTime splitElapsed(double elapsed) {
    // Truncation keeps whole minutes: 3725.5 s gives 62 and leaves 5.5 s, so 1 h 2 min 5.5 s.
    int totalMinutes = int(elapsed / 60.0);
    double seconds = elapsed - double(totalMinutes) * 60.0;
    return {totalMinutes / 60, totalMinutes % 60, seconds};
}

std::string progressLine(bool eroding, double elapsedSeconds, int percent) {
    ElapsedTime t = splitElapsed(elapsedSeconds);
    char text[128];
    std::snprintf(text, sizeof text,
                  eroding ? "Vantrel: ...eroding... %02d:%02d:%05.2f, %02d%%"
                          : "Vantrel: ...sampling... %02d:%02d:%05.2f, %02d%%",
                  t.hours, t.minutes, t.seconds, percent);
    return text;
}

void ProgressHost::logProgress(bool eroding, int percent) {
    ProgressTimers& timers = progressTimers();
    int64_t t = now();
    int64_t due = timers.nextLogTime.load();
    // The due time advances from the previous due time, not from now; the
    // exchange makes sure that one due time yields one line.
    do {
        // A failed exchange reloads due, so the test repeats on the fresh value. With due at 30 s
        // and calls from 95 s on, three lines follow (30, 60, 90) before 120 holds them back.
        if (t < due)
            return;
    } while (!timers.nextLogTime.compare_exchange_weak(due, due + logInterval));
    double elapsed = double(t - timers.runStartTime.load()) / 1e9;
    messageLog().output(progressLine(eroding, elapsed, percent));
}

bool ProgressHost::showsProgress() const {
    return messageLog().dialogsAllowed();
}

void ProgressHost::reportProgress(int permille) {
    if (!showsProgress())
        return;
    ProgressTimers& timers = progressTimers();
    int64_t t = now();
    int64_t due = timers.nextWindowPostTime.load();
    if (permille < 1000) {
        do {
            if (t <= due)
                return;
        } while (!timers.nextWindowPostTime.compare_exchange_weak(due, t + windowPostInterval));
    } else {
        // Completion skips the due test, so the final post is not dropped.
        timers.nextWindowPostTime.store(t + windowPostInterval);
    }
    postProgress(std::min(permille, 1000));
}

} // namespace vantrel
