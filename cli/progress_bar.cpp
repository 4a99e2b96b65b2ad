/*
 * Draws a one-line progress bar on a stream and keeps log lines from mixing with it. startPhase
 * resets the timers and the percentage, postProgress moves the bar, printLine writes a line above
 * it and closeWindow removes it. One mutex guards the phase, the per-mille and the showing flag,
 * so these calls may come from different threads.
 */
#include "cli/progress_bar.h"

#include <algorithm>

namespace vantrel::cli {

namespace {
constexpr const char* clearLine = "\r\x1b[K";
constexpr int barWidth = 30;
constexpr double minimumPaceSeconds = 1.0;
constexpr double largestClockSeconds = 99 * 3600 + 59 * 60 + 59;

// HH:MM:SS, or --:--:-- for a negative time (not known yet).
std::string clockText(double seconds) {
    if (seconds < 0)
        return "--:--:--";
    // Capped at 99:59:59 so that the hours stay within two digits.
    ElapsedTime t = splitElapsed(std::min(seconds, largestClockSeconds));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hours, t.minutes, int(t.seconds));
    return text;
}
} // namespace

ProgressBar::ProgressBar(FILE* output, bool bar) : out(output), showBar(bar) {}

ProgressBar::~ProgressBar() = default;

bool ProgressBar::showsProgress() const {
    return showBar || ProgressHost::showsProgress();
}

std::string ProgressBar::barText(const char* phase, int permille, double elapsedSeconds) {
    permille = std::clamp(permille, 0, 1000);
    // Integer division rounds down: 437 fills 13 of the 30 cells and 999 fills 29, so the bar is
    // full only at 1000.
    int filled = permille * barWidth / 1000;
    std::string bar(size_t(filled), '#');
    bar.append(size_t(barWidth - filled), '.');
    char text[160];
    std::snprintf(text, sizeof text, "Vantrel %-8s [%s] %5.1f%%  %s  %s left", phase, bar.c_str(),
                  permille / 10.0, clockText(elapsedSeconds).c_str(),
                  clockText(remainingSeconds(permille, elapsedSeconds)).c_str());
    return text;
}

double ProgressBar::remainingSeconds(int permille, double elapsedSeconds) {
    if (permille >= 1000)
        return 0;
    // Less than a second of a phase says little of its pace.
    if (permille <= 0 || elapsedSeconds < minimumPaceSeconds)
        return -1;
    // At 250 per mille after 10 s this gives 10 * 750 / 250 = 30 s.
    return elapsedSeconds * double(1000 - permille) / double(permille);
}

// The caller must hold the mutex, which is not recursive and so cannot be locked again here.
void ProgressBar::draw() {
    double elapsed = double(now() - timers.runStartTime.load()) / 1e9;
    std::fprintf(out, "%s%s", clearLine, barText(phase, permille, elapsed).c_str());
    std::fflush(out);
    showing = true;
}

void ProgressBar::startPhase(const char* name, int64_t windowDelay) {
    int64_t t = now();
    // Set before the draw below, which takes the elapsed time from it.
    timers.runStartTime = t;
    timers.nextWindowPostTime = t + windowDelay;
    timers.nextLogTime = t + logInterval;
    std::lock_guard lock(mutex);
    // Only the pointer is kept, so the text must outlive its use by the bar.
    phase = name;
    permille = 0;
    if (showBar)
        draw();
}

void ProgressBar::postProgress(int value) {
    std::lock_guard lock(mutex);
    permille = value;
    if (showBar)
        draw();
}

void ProgressBar::closeWindow() {
    std::lock_guard lock(mutex);
    if (showing) {
        std::fprintf(out, "%s", clearLine);
        std::fflush(out);
        showing = false;
    }
}

void ProgressBar::printLine(std::string_view text) {
    std::lock_guard lock(mutex);
    if (showing)
        std::fprintf(out, "%s", clearLine);
    std::fprintf(out, "%.*s\n", int(text.size()), text.data());
    if (showing)
        draw();
    else
        std::fflush(out);
}

} // namespace vantrel::cli
