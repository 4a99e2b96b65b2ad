#include "cli/progress_bar.h"

#include <algorithm>

namespace vantrel::cli {

namespace {
constexpr const char* clearLine = "\r\x1b[K";
constexpr int barWidth = 30;
} // namespace

ProgressBar::ProgressBar(FILE* output, bool bar) : out(output), showBar(bar) {}

ProgressBar::~ProgressBar() = default;

bool ProgressBar::showsProgress() const {
    return showBar || ProgressHost::showsProgress();
}

std::string ProgressBar::barText(const char* phase, int permille, double elapsedSeconds) {
    permille = std::clamp(permille, 0, 1000);
    int filled = permille * barWidth / 1000;
    std::string bar(size_t(filled), '#');
    bar.append(size_t(barWidth - filled), '.');
    ElapsedTime t = splitElapsed(elapsedSeconds);
    char text[128];
    std::snprintf(text, sizeof text, "Vantrel %-8s [%s] %5.1f%%  %02d:%02d:%02d", phase,
                  bar.c_str(), permille / 10.0, t.hours, t.minutes, int(t.seconds));
    return text;
}

void ProgressBar::draw() {
    double elapsed = double(now() - timers.runStartTime.load()) / 1e9;
    std::fprintf(out, "%s%s", clearLine, barText(phase, permille, elapsed).c_str());
    std::fflush(out);
    showing = true;
}

void ProgressBar::startPhase(const char* name, int64_t windowDelay) {
    int64_t t = now();
    timers.runStartTime = t;
    timers.nextWindowPostTime = t + windowDelay;
    timers.nextLogTime = t + logInterval;
    std::lock_guard lock(mutex);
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
