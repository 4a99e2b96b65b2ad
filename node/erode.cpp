// The erode orchestration: the node's flags turned into work. Sampling when
// the input changed, then the erosion, each phase with its started and
// finished (or aborted) lines in the host log, the progress window (or, without dialog
// boxes, the posts to the node's parent), and the data file written after a
// completed run when one is wanted and none is there yet.
#include "node/erosion_shader.h"

#include "host/host_settings.h"
#include "host/written_results.h"
#include "io/regular_file.h"
#include "node/progress_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>

namespace vantrel {

namespace {

// An interrupt of the process (Ctrl-C, SIGTERM) while a node erodes is the
// user's Abort: it sets the running erosion's abort flag, and the handler
// that was there before still hears of it. It is also remembered for the
// rest of the run: sampling and erosion clear the abort flag as they start,
// and the node raises it again at their next progress report
// (stopRequested). One run at a time: the host's thread runs the
// orchestration.
std::atomic<std::atomic<bool>*> interruptTarget{nullptr};
std::atomic<bool> interruptedDuringRun{false};
struct sigaction previousInterrupt {
}, previousTerminate{};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void onInterruptDuringRun(int signal) {
    interruptedDuringRun.store(true);
    if (std::atomic<bool>* flag = interruptTarget.load())
        flag->store(true);
    const struct sigaction& previous = signal == SIGINT ? previousInterrupt : previousTerminate;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        !(previous.sa_flags & SA_SIGINFO))
        previous.sa_handler(signal);
}

class InterruptAbortsRun {
public:
    explicit InterruptAbortsRun(std::atomic<bool>& abortFlag) {
        interruptTarget = &abortFlag;
        // The handlers there before are known before ours can run.
        sigaction(SIGINT, nullptr, &previousInterrupt);
        sigaction(SIGTERM, nullptr, &previousTerminate);
        struct sigaction action {};
        action.sa_handler = onInterruptDuringRun;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~InterruptAbortsRun() {
        sigaction(SIGINT, &previousInterrupt, nullptr);
        sigaction(SIGTERM, &previousTerminate, nullptr);
        interruptTarget = nullptr;
        interruptedDuringRun = false;
    }
    InterruptAbortsRun(const InterruptAbortsRun&) = delete;
    InterruptAbortsRun& operator=(const InterruptAbortsRun&) = delete;
};

bool fileOpensForReading(const std::string& path) {
    std::string reason;
    if (FILE* f = openRegularFile(path, reason)) {
        std::fclose(f);
        return true;
    }
    return false;
}

} // namespace

bool ErosionShader::stopRequested() const {
    const std::atomic<bool>* host = trSettings().stopRequested;
    return interruptedDuringRun.load() || (host && host->load());
}

bool ErosionShader::showsProgress() const {
    return trDoDlgBoxes != 0 || Parent() != nullptr;
}

void ErosionShader::postProgress(int permille) {
    if (trDoDlgBoxes != 0)
        desktopProgressWindow().post(permille);
    else if (trBase* parent = Parent())
        parent->OnChildProgress(this, permille);
}

bool ErosionShader::runSampling() {
    desktopProgressWindow().setPhase(0, Name());
    const int64_t start = now();
    timers.runStartTime = start;
    timers.nextWindowPostTime = start + 65000000;
    timers.nextLogTime = start + logInterval;
    trOutMsg("%s", (trString(Name()) + ": sampling started...").c_str());
    const bool sampled = sampleTerrain();
    // An aborted phase is reported as aborted only, never as finished.
    if (!sampled) {
        trOutMsg("Vantrel: sampling aborted");
        riversResultFlag = false;
        return false;
    }
    trOutMsg("%s",
             finishedLine(Name(), "sampling", double(now() - timers.runStartTime) / 1e9).c_str());
    return true;
}

bool ErosionShader::runEroding() {
    desktopProgressWindow().setPhase(1, Name());
    const int64_t start = now();
    timers.runStartTime = start;
    timers.nextLogTime = start + logInterval;
    timers.nextWindowPostTime = start + 100000000;
    trOutMsg("%s", (trString(Name()) + ": eroding started...").c_str());
    erosion->deterministicDroplets = trSettings().deterministicDroplets;
    const bool completed = erosion->runErosion();
    if (!completed) {
        trOutMsg("Vantrel: eroding aborted");
        riversResultFlag = false;
        return false;
    }
    trOutMsg("%s",
             finishedLine(Name(), "eroding", double(now() - timers.runStartTime) / 1e9).c_str());
    desktopProgressWindow().close();
    // Heights that single precision could not hold are no result to keep.
    if (const size_t bad = erosion->layer->height.nonFiniteCells()) {
        trOutMsg("Vantrel: the result holds %zu heights that are not finite numbers; it is not "
                 "kept",
                 bad);
        erosion->resultsValid = false;
        erosion->needsErosion = true;
        riversResultFlag = false;
        return false;
    }
    riversResultFlag = erosion->riversMode;
    trRecordHeldResult(this, *this);
    const std::string path = datafile.FullPath();
    if (values.write_erosion_data_on_eroding_if_file_is_absent && path.size() >= 5 &&
        !fileOpensForReading(path))
        writeDataFile(path);
    return true;
}

void ErosionShader::erodeNow() {
    if (!erosion->needsSampling && !erosion->needsErosion)
        return;
    trForgetWrittenResult(this); // the grids are about to change
    if (!ensureLayer())
        return;
    InterruptAbortsRun interrupts(erosion->abortRequested);
    if (trDoDlgBoxes != 0) {
        // The window's thread sets the abort flag when the window is gone:
        // after the user confirmed the Abort, or after close() below.
        Erosion* state = erosion.get();
        windowStarted = desktopProgressWindow().start([state] { state->abortRequested = true; }) ||
                        windowStarted;
    }
    // An area whose cells have no size or no finite place gives no result.
    if (std::string why; !areaIsErodible(values, why)) {
        trOutMsg("Vantrel: %s; nothing eroded", why.c_str());
        return;
    }
    if (erosion->needsSampling && !runSampling())
        return;
    runEroding();
}

} // namespace vantrel
