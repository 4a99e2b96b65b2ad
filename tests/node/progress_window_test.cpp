// The progress window on a real X display (the tests run under Xvfb): seen
// from outside as a user sees it, through the X server (title, size,
// position, pixels, focus) and clicked with xdotool. Last, `vantrel erode
// --window` driven as a process.
#include "node/progress_window.h"

#include "cli/commands.h"
#include "host/log.h"
#include "session/outputs.h"

#include "../cli/test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace vantrel;
using namespace vantrel::test;
using namespace std::chrono_literals;

namespace {

// Polls until ready() holds; false after a generous limit.
template <class Ready> bool eventually(Ready ready, std::chrono::seconds limit = 30s) {
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping. The limit is looked at only between two tests, so a slow condition can run past
    // it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Standard output of a command, trailing newline removed; empty on failure.
std::string commandOutput(const std::string& command) {
    std::string out;
    // The command's own error output is dropped, since a failing command is an expected result
    // while a window has not appeared yet.
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        // A non-zero exit status discards whatever was read, so callers can take empty text as the
        // one sign of failure.
        if (pclose(p) != 0)
            out.clear();
    }
    // Removes all newlines at the end, as the shell does for a command substitution.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Asks through xdotool and not through the code under test, so it gives the title the X server
// holds.
std::string windowName(unsigned long xid) {
    return commandOutput("xdotool getwindowname " + std::to_string(xid));
}

// The top-level window of that exact title, or 0.
unsigned long findWindow(const std::string& title) {
    // The search takes a regular expression; the anchors keep a longer title that merely contains
    // the text from matching.
    std::string ids = commandOutput("xdotool search --name '^" + title + "$'");
    // The ids come one to a line and the first is taken: "123\n456" gives 123. Without a match the
    // output is empty and the result 0, which is no valid window id, so callers can poll for
    // non-zero.
    return ids.empty() ? 0 : std::stoul(ids.substr(0, ids.find('\n')));
}

// Clicks the centre of the box, in coordinates relative to the window: a box at x 10 that is 80
// wide is hit at x 50. The outcome is not reported, so callers wait for the effect of the click.
void click(unsigned long xid, const WidgetBox& box) {
    commandOutput("xdotool mousemove --window " + std::to_string(xid) + " " +
                  std::to_string(box.x + box.w / 2) + " " + std::to_string(box.y + box.h / 2) +
                  " click 1");
}

// The test's own connection to the display, and a window of its own that
// holds the focus, as the host's window would.
class Desktop : public testing::Test {
protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no X display: run under xvfb-run";
        focusWindow =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
        XMapWindow(display, focusWindow);
        XSync(display, False);
        // Mapping is asynchronous, and setting the focus to a window that is not yet viewable is
        // an X error, so the focus is only set after this wait.
        ASSERT_TRUE(eventually([&] {
            XWindowAttributes a;
            return XGetWindowAttributes(display, focusWindow, &a) && a.map_state == IsViewable;
        }));
        XSetInputFocus(display, focusWindow, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    void TearDown() override {
        // Runs after a failed test too. The window object outlives the fixture and its completion
        // writes to a member of the fixture, so its thread must have ended before the fixture is
        // destroyed.
        window.close();
        window.waitUntilEnded();
        if (display) {
            XDestroyWindow(display, focusWindow);
            XCloseDisplay(display);
        }
    }

    // Asks the server for the focus window each time; focusWindow is what it should be whenever
    // the progress window has not been clicked.
    Window focused() {
        Window w = None;
        int revert = 0;
        XGetInputFocus(display, &w, &revert);
        return w;
    }

    bool exists(unsigned long xid) {
        XSync(display, False);
        // Asking about a destroyed window raises an X error, and Xlib's default handler ends the
        // process. The first sync lets earlier errors reach the old handler, the second brings in
        // those of this query while the silent one is still installed, and then the old one is put
        // back.
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XWindowAttributes a;
        bool found = XGetWindowAttributes(display, xid, &a) != 0;
        XSync(display, False);
        XSetErrorHandler(previous);
        return found;
    }

    // The colour of one pixel of the window, 0xRRGGBB.
    unsigned long pixel(unsigned long xid, int x, int y) {
        XImage* image = XGetImage(display, xid, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        // The bits above the 24 colour bits are masked off so that the value can be compared with
        // progressBarFill. The all-ones value returned on failure is wider than that and so equals
        // no colour.
        unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }

    // What a window manager sends when the close box is clicked.
    void clickCloseBox(unsigned long xid) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = xid;
        // The close request is a WM_PROTOCOLS client message with the WM_DELETE_WINDOW atom as its
        // first data word, in 32-bit format. With an empty event mask the server delivers it to
        // the client that created the window.
        e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, xid, False, NoEventMask, &e);
        XSync(display, False);
    }

    // Starts a window as the orchestration does and waits until it shows.
    unsigned long startWindow(int32_t phase, const std::string& title) {
        // Reset before the start, because the completion may run at any time after it; a later
        // reset could wipe out a count.
        completions = 0;
        EXPECT_TRUE(window.start([this] { ++completions; }));
        window.setPhase(phase, title);
        // The xid is read only once the view says the window is open; before that there may be
        // none to return.
        EXPECT_TRUE(eventually([] { return progressWindowView().open; }));
        return progressWindowView().xid;
    }

    bool shows(const std::string& status) {
        return eventually([&] { return progressWindowView().status == status; });
    }

    Display* display = nullptr;
    Window focusWindow = None;
    // The process has one desktop progress window and every test of this fixture uses it, so each
    // must leave it closed for the next.
    ProgressWindow& window = desktopProgressWindow();
    // Atomic, because the completion may run on another thread than the one that reads the count.
    std::atomic<int> completions{0};
};

TEST_F(Desktop, WindowShowsTitleSizeAndPostsWithoutTakingTheFocus) {
    const unsigned long xid = startWindow(1, "Node A");
    ASSERT_NE(xid, 0u);
    // The name given to setPhase does not show yet: until the first post the window keeps its
    // general title.
    EXPECT_EQ(windowName(xid), "Erosion progress");
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(display, xid, &a));
    EXPECT_EQ(a.width, progressWindowWidth);
    EXPECT_EQ(a.height, progressWindowHeight);
    Window child;
    int x = 0, y = 0;
    // Translates the window's own origin to root coordinates, which gives its place on the screen
    // even if a parent lies between. The window must be centred: one 400 wide on a screen of 1280
    // would start at x 440.
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, (DisplayWidth(display, 0) - progressWindowWidth) / 2);
    EXPECT_EQ(y, (DisplayHeight(display, 0) - progressWindowHeight) / 2);
    EXPECT_EQ(focused(), focusWindow);

    // Two points inside the bar, near its left and its right end: filled
    // or not, as the value says.
    const int leftX = progressBarBox.x + 10, rightX = progressBarBox.x + progressBarBox.w - 5;
    const int midY = progressBarBox.y + progressBarBox.h / 2;
    // The percentage is cut, not rounded: 555 gives 55% and 7 gives 0%. A value of 2500 is limited
    // to 1000 and shows 100%. The step from 1000 down to 7 also requires that the bar is cleared
    // again, and 7 permille is too little to reach the left point.
    const struct {
        int32_t phase;
        int permille;
        const char* status;
        bool leftFilled, rightFilled;
    } posts[] = {
        {0, 0, "Sampling progress: 0%", false, false},
        {0, 555, "Sampling progress: 55%", true, false},
        {1, 1000, "Eroding progress: 100%", true, true},
        {1, 7, "Eroding progress: 0%", false, false},
        {1, 2500, "Eroding progress: 100%", true, true},
    };
    for (const auto& p : posts) {
        SCOPED_TRACE(p.status);
        // The phase goes first, since the post that follows is what carries the new title and
        // wording to the window.
        window.setPhase(p.phase, p.phase == 0 ? "Node A" : "Node B");
        window.post(p.permille);
        ASSERT_TRUE(shows(p.status));
        EXPECT_EQ(progressWindowView().bar, std::min(p.permille, 1000));
        // The title and the pixels live in the X server and may lag behind the status in the view,
        // so both are polled instead of being read once.
        EXPECT_TRUE(eventually([&] { return windowName(xid) == (p.phase ? "Node B" : "Node A"); }));
        EXPECT_TRUE(eventually([&] {
            return (pixel(xid, leftX, midY) == progressBarFill) == p.leftFilled &&
                   (pixel(xid, rightX, midY) == progressBarFill) == p.rightFilled;
        }));
    }
    // A phase that is neither posts nothing.
    window.setPhase(2, "Node C");
    window.post(300);
    // Back to a valid phase, whose post gives a status to wait for. The title must then be Node A,
    // with nothing left of Node C.
    window.setPhase(0, "Node A");
    window.post(300);
    ASSERT_TRUE(shows("Sampling progress: 30%"));
    EXPECT_EQ(windowName(xid), "Node A");
    EXPECT_EQ(focused(), focusWindow);

    // close() only asks for the end; the checks below hold once waitUntilEnded() has returned. The
    // completion runs when the program closes the window too, and exactly once.
    window.close();
    window.waitUntilEnded();
    EXPECT_FALSE(exists(xid));
    EXPECT_FALSE(progressWindowView().open);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(focused(), focusWindow);
}

TEST_F(Desktop, AbortAndCloseBoxAskBeforeEndingTheWindow) {
    const struct {
        const char* name;
        bool closeBox;
        bool yes;
    } cases[] = {
        {"Abort, then No", false, false},
        {"Abort, then Yes", false, true},
        {"close box, then No", true, false},
        {"close box, then Yes", true, true},
    };
    // Each round starts the same window object again, so this also covers a restart after either
    // way of ending.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long xid = startWindow(1, "Vantrel");
        window.post(400);
        ASSERT_TRUE(shows("Eroding progress: 40%"));
        // The user's click gives the window the focus, as a window manager
        // would.
        XSetInputFocus(display, xid, RevertToParent, CurrentTime);
        XSync(display, False);
        if (c.closeBox)
            clickCloseBox(xid);
        else
            click(xid, abortButtonBox);
        // Set by the polled lambda itself, so when the wait succeeds it holds the id of the
        // question and not of the progress window.
        unsigned long question = 0;
        ASSERT_TRUE(eventually([&] { return (question = findWindow("Abort")) != 0; }));
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(display, question, &a));
        EXPECT_EQ(a.width, abortQuestionWidth);
        click(question, c.yes ? questionYesBox : questionNoBox);
        // The question has to be gone before the outcome is judged, otherwise a click still under
        // way could pass for a No.
        ASSERT_TRUE(eventually([&] { return !exists(question); }));
        // With Yes there is no close() call: the wait can return only because the answer itself
        // ended the window. With No the completion must not have run until close() is called
        // below.
        if (c.yes) {
            // Gone at once; the completion (the abort) has run and the focus
            // is back on the window that had it before the run.
            window.waitUntilEnded();
            EXPECT_FALSE(exists(xid));
            EXPECT_EQ(completions, 1);
        } else {
            // The run goes on: the window stays and follows the posts.
            window.post(700);
            EXPECT_TRUE(shows("Eroding progress: 70%"));
            EXPECT_TRUE(exists(xid));
            EXPECT_EQ(completions, 0);
            window.close();
            window.waitUntilEnded();
            EXPECT_EQ(completions, 1);
        }
        // Both answers end with the focus back on the fixture's window, although the progress
        // window held it when the question came up.
        EXPECT_EQ(focused(), focusWindow);
    }
}

TEST_F(Desktop, PostsFromManyThreadsNeverWaitForTheWindow) {
    const unsigned long xid = startWindow(1, "Vantrel");
    // The window's thread is held in the question's loop meanwhile.
    click(xid, abortButtonBox);
    unsigned long question = 0;
    // From here until No is clicked the question stays open, and the click comes after the joins.
    // A post that waited for the window's thread would therefore never return and the test would
    // hang.
    ASSERT_TRUE(eventually([&] { return (question = findWindow("Abort")) != 0; }));
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([this, t] {
            // Each of the 8 threads posts 20000 values between 0 and 999, which makes 160000 posts
            // that compete with one another.
            for (int i = 0; i < 20000; ++i)
                window.post((i * 8 + t) % 1000);
        });
    for (std::thread& s : senders)
        s.join();
    // Sent after all senders have ended, so it is the newest value and must be the one shown, even
    // with the question still open.
    window.post(900);
    EXPECT_TRUE(shows("Eroding progress: 90%"));
    click(question, questionNoBox);
    ASSERT_TRUE(eventually([&] { return !exists(question); }));
    EXPECT_TRUE(exists(xid));
    EXPECT_EQ(completions, 0);
}

TEST_F(Desktop, ACloseWhileTheQuestionIsOpenEndsBoth) {
    const unsigned long xid = startWindow(1, "Vantrel");
    click(xid, abortButtonBox);
    unsigned long question = 0;
    ASSERT_TRUE(eventually([&] { return (question = findWindow("Abort")) != 0; }));
    // Closing has to end the question's inner loop as well as the window's own, and still run the
    // completion once and not once for each of them.
    window.close();
    window.waitUntilEnded();
    EXPECT_FALSE(exists(question));
    EXPECT_FALSE(exists(xid));
    EXPECT_EQ(completions, 1);
}

TEST_F(Desktop, ACloseBeforeTheWindowAppearsStillEndsIt) {
    completions = 0;
    ASSERT_TRUE(window.start([this] { ++completions; }));
    // Nothing waits for the window to open here, so the request may arrive before there is a
    // window to receive it. It must be remembered, or the wait below would not return.
    window.close();
    window.waitUntilEnded();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(progressWindowView().open);
}

// The program: driven by its options, clicked like a user.
class WindowedRun : public testing::Test {
protected:
    // Two threads on a small grid keep a run short, and the duration sets how long it lasts.
    // "--window" has to stay the second entry, because the last test removes it by position.
    std::vector<std::string> erode(const std::string& duration) {
        return {"erode",     "--window",
                "--set",     "heightmap_resolution=64",
                "--set",     "erosion_duration=" + duration,
                "--threads", "2",
                "--out",     scratch / "out"};
    }
    ScratchFolder scratch;
};

TEST_F(WindowedRun, AbortThenYesEndsTheRunWithoutOutputs) {
    // The duration is long so that the run is still going while the window is found and both
    // clicks are made.
    Program program(erode("5000"), scratch);
    ASSERT_TRUE(eventually(
        [&] { return program.errSoFar().find("eroding started") != std::string::npos; }));
    unsigned long xid = 0;
    // Searched for by the title the window takes while eroding. The message on standard error
    // comes from the run, so the window may show that title only a little later.
    ASSERT_TRUE(eventually([&] { return (xid = findWindow("Vantrel")) != 0; }));
    click(xid, abortButtonBox);
    unsigned long question = 0;
    ASSERT_TRUE(eventually([&] { return (question = findWindow("Abort")) != 0; }));
    click(question, questionYesBox);
    // The exit status and the rest of the output are known only when the process has ended, so all
    // checks on them come after this.
    RunResult r = program.wait();
    EXPECT_EQ(r.status, vantrel::cli::exitAborted);
    EXPECT_NE(r.err.find("Vantrel: eroding aborted"), std::string::npos) << r.err;
    EXPECT_TRUE(vantrel::session::existingOutputs(scratch / "out").empty());
    EXPECT_EQ(findWindow("Vantrel"), 0u);
}

TEST_F(WindowedRun, ACompletedRunShowsTheWindowAndClosesIt) {
    Program program(erode("20"), scratch);
    bool seen = false;
    ASSERT_TRUE(eventually([&] {
        // Once true it stays true, since the window may vanish between two polls. Either title
        // counts, because the short run may be seen before or after its first post. The finished
        // message ends the wait too, so a window that never shows fails quickly below.
        seen = seen || findWindow("Vantrel") != 0 || findWindow("Erosion progress") != 0;
        return seen || program.errSoFar().find("eroding finished") != std::string::npos;
    }));
    RunResult r = program.wait();
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.status, vantrel::cli::exitDone) << r.err;
    EXPECT_FALSE(vantrel::session::existingOutputs(scratch / "out").empty());
    EXPECT_EQ(findWindow("Vantrel"), 0u);
    EXPECT_EQ(findWindow("Erosion progress"), 0u);
}

TEST_F(WindowedRun, WithoutADisplayTheProgramSaysSo) {
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // environment has changed.
    std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const struct {
        const char* name;
        const char* display; // null: unset
    } cases[] = {{"DISPLAY unset", nullptr}, {"no server there", ":4711"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The program is started as a child and inherits this environment, which is how the case
        // reaches it.
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        RunResult r = runProgram(erode("1"), scratch);
        EXPECT_EQ(r.status, vantrel::cli::exitUsage);
        EXPECT_NE(r.err.find("no X display was found"), std::string::npos) << r.err;
        // The missing display must be noticed before the output folder is made.
        EXPECT_FALSE(fs::exists(scratch / "out"));
    }
    // Put back for the tests that run later in this process and need the display.
    setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(WindowedRun, WithoutTheOptionNoDialogsNoWindowAndNoThread) {
    // Earlier tests in this process may have started window threads, so the count is compared with
    // its value here and not with zero.
    const int started = progressWindowThreadsStarted();
    std::vector<std::string> args = erode("1");
    args.erase(args.begin() + 1); // no --window
    args.push_back("--quiet");
    // The array points into the strings of args, which must not change from here on.
    std::vector<const char*> argv{"vantrel"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    // Set to 1 first, so that the 0 found after the run shows that the run itself turned dialogs
    // off.
    trDoDlgBoxes = 1;
    // Runs inside the test process, since the dialog flag and the thread count of a child could
    // not be read.
    EXPECT_EQ(vantrel::cli::runCommandLine(int(argv.size()), argv.data()), vantrel::cli::exitDone);
    EXPECT_EQ(trDoDlgBoxes, 0);
    // Posts without a window go nowhere.
    desktopProgressWindow().setPhase(1, "Vantrel");
    desktopProgressWindow().post(500);
    desktopProgressWindow().close();
    EXPECT_EQ(progressWindowThreadsStarted(), started);
    EXPECT_FALSE(progressWindowView().open);
}

} // namespace
