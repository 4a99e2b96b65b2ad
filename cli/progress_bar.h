// Progress of a command-line run on a terminal: a one-line bar on standard
// error (phase, percentage, elapsed time and the time left, estimated from the
// pace of the phase so far). Log lines that arrive while the
// bar shows are printed above it.
#pragma once

#include "engine/progress.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::cli {

class ProgressBar : public ProgressHost {
public:
    // out: where the bar and the log lines go; showBar: draw the bar.
    ProgressBar(FILE* out, bool showBar);
    ~ProgressBar() override;

    ProgressTimers& progressTimers() override { return timers; }
    void postProgress(int permille) override;
    bool showsProgress() const override;

    // Starts a phase ("sampling", "eroding") as the orchestration does: the
    // timers restart, the first post is due after windowDelay ns.
    void startPhase(const char* phase, int64_t windowDelay);
    // Takes the bar off the screen.
    void closeWindow();
    // One log line; the bar, when showing, is cleared first and drawn again
    // below the line.
    void printLine(std::string_view text);

    // The bar's text for a phase, per-mille and elapsed time.
    static std::string barText(const char* phase, int permille, double elapsedSeconds);
    // The seconds a phase has left at its pace so far: -1 while unknown
    // (nothing done yet, or less than a second elapsed), 0 once it is done.
    static double remainingSeconds(int permille, double elapsedSeconds);

private:
    void draw();

    ProgressTimers timers;
    FILE* out;
    bool showBar;
    std::mutex mutex;
    bool showing = false;
    const char* phase = "";
    int permille = 0;
};

} // namespace vantrel::cli
