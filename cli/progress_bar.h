// Progress of a command-line run: the node's progress timers, and either the
// node's progress window or, on a terminal, a one-line bar on standard error
// in its place (phase, percentage, elapsed time). Log lines that arrive
// while the bar shows are printed above it.
#pragma once

#include "engine/progress.h"
#include "node/progress_window.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::cli {

class ProgressBar : public ProgressHost {
public:
    // out: where the bar and the log lines go; showBar: draw the bar;
    // window: the progress window that shows the posts instead (or null).
    ProgressBar(FILE* out, bool showBar, ProgressWindow* window = nullptr);
    ~ProgressBar() override;

    ProgressTimers& progressTimers() override { return timers; }
    void postProgress(int permille) override;
    bool showsProgress() const override;

    // Starts the progress window, if there is one; completion runs when it
    // is gone. False when it could not be started.
    bool openWindow(std::function<void()> completion);
    // Closes the window and waits until its thread has ended.
    void endWindow();

    // Starts a phase ("sampling", "eroding") as the orchestration does: the
    // timers restart, the first window post is due after windowDelay ns.
    void startPhase(const char* phase, int64_t windowDelay);
    // Takes the bar off the screen, or closes the window.
    void closeWindow();
    // One log line; the bar, when showing, is cleared first and drawn again
    // below the line.
    void printLine(std::string_view text);

    // The bar's text for a phase, per-mille and elapsed time.
    static std::string barText(const char* phase, int permille, double elapsedSeconds);

private:
    void draw();

    ProgressTimers timers;
    FILE* out;
    bool showBar;
    ProgressWindow* window;
    std::mutex mutex;
    bool showing = false;
    const char* phase = "";
    int permille = 0;
};

} // namespace vantrel::cli
