// The progress window of a run: a small top-level window that shows the
// progress of the current phase (sampling or eroding) with a bar and a line
// of text, and an Abort button. It runs on a thread of its own with its own
// event loop, so that it stays responsive while the host's thread is busy in
// the run. Posts come from the run's threads and never block them: each
// stores the latest value and wakes the window, which draws it.
//
// One window at a time: the window, its phase and its title are shared by
// the whole module, not held per node.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// What the erode orchestration calls. start is called only when the host
// allows dialog boxes; the other operations have no effect without a window.
class ProgressWindow {
public:
    virtual ~ProgressWindow() = default;

    // Starts a window on a new thread. completion runs on that thread once
    // the window is gone, whether the user confirmed the abort question or
    // close() ended it. False when no thread could be started. Without a
    // display the thread ends at once, with no window and no completion.
    virtual bool start(std::function<void()> completion) = 0;
    // Phase 0 sampling, 1 eroding (any other posts nothing); title: the name
    // of the running node, shown as the window's title from the next post.
    virtual void setPhase(int32_t phase, const std::string& title) = 0;
    // Shows permille (0 .. 1000) in the current phase's text and bar.
    virtual void post(int permille) = 0;
    // Ends the window after a completed run. A close that arrives before the
    // window has appeared still ends it.
    virtual void close() = 0;
    // Blocks until the thread of the last started window has ended, its
    // completion included. A host that ends after the run calls it, so that
    // the completion never outlives what it refers to.
    virtual void waitUntilEnded() = 0;
};

// The window on the X display, drawn with FLTK.
ProgressWindow& desktopProgressWindow();

// Positions and sizes in pixels, relative to the window they lie in.
struct WidgetBox {
    int x, y, w, h;
};
constexpr int progressWindowWidth = 346;
constexpr int progressWindowHeight = 137;
constexpr WidgetBox abortButtonBox{129, 69, 72, 23};
constexpr WidgetBox progressBarBox{15, 37, 300, 23};
constexpr WidgetBox statusTextBox{15, 10, 300, 18};
constexpr unsigned progressBarFill = 0x06b025; // the filled part, 0xRRGGBB
// The question "Abort the erosion process?", captioned "Abort".
constexpr int abortQuestionWidth = 300;
constexpr int abortQuestionHeight = 100;
constexpr WidgetBox questionYesBox{110, 65, 80, 25};
constexpr WidgetBox questionNoBox{200, 65, 80, 25};

// What the window shows, as its thread last set it: for tests that look at
// a window from outside.
struct ProgressWindowView {
    bool open = false;
    unsigned long xid = 0; // the X window
    std::string status;    // the text line
    int bar = 0;           // the bar's position, 0 .. 1000
};
ProgressWindowView progressWindowView();
// How many window threads have been started in this process.
int progressWindowThreadsStarted();

} // namespace vantrel
