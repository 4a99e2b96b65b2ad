#include "node/progress_window.h"

#include "engine/worker_threads.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/x.H>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantrel {

namespace {

// A post as one word: the phase's message in the high half, the value in the
// low half; -1 when nothing waits.
constexpr int32_t noPost = -1;

struct Shared {
    // Between start and the end of the window's thread.
    std::atomic<bool> active{false};
    std::atomic<int32_t> phase{0};
    std::atomic<int32_t> pending{noPost};
    std::atomic<bool> closing{false};
    std::atomic<int> started{0};

    std::mutex titleMutex;
    std::string title;

    // Wakes the window's loop; both ends non-blocking.
    int wakeRead = -1, wakeWrite = -1;

    std::mutex threadMutex;
    std::condition_variable threadEnded;
    int threadsRunning = 0;

    std::mutex viewMutex;
    ProgressWindowView view;

    // FLTK keeps one display for the process; one window thread uses it at
    // a time.
    std::mutex toolkitMutex;
    bool displayOpen = false;
};

// Never destroyed: a window thread may still be finishing when the process
// ends.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

void wake() {
    Shared& s = shared();
    if (s.wakeWrite >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing else can go wrong
        // that the window could act on.
        [[maybe_unused]] ssize_t n = write(s.wakeWrite, &byte, 1);
    }
}

bool openWakePipe() {
    static const bool opened = [] {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        shared().wakeRead = fds[0];
        shared().wakeWrite = fds[1];
        return true;
    }();
    return opened;
}

void setView(const ProgressWindowView& view) {
    Shared& s = shared();
    std::lock_guard lock(s.viewMutex);
    s.view = view;
}

// The question box, modal over the progress window. Yes is the default
// button, as in the message boxes of the desktop.
class AbortQuestion : public Fl_Double_Window {
public:
    AbortQuestion(int x, int y)
        : Fl_Double_Window(x, y, abortQuestionWidth, abortQuestionHeight, "Abort"),
          icon(10, 10, 50, 50, "?"), text(70, 25, 220, 20, "Abort the erosion process?"),
          yes(questionYesBox.x, questionYesBox.y, questionYesBox.w, questionYesBox.h, "Yes"),
          no(questionNoBox.x, questionNoBox.y, questionNoBox.w, questionNoBox.h, "No") {
        end();
        icon.box(FL_THIN_UP_BOX);
        icon.labelfont(FL_TIMES_BOLD);
        icon.labelsize(34);
        icon.labelcolor(FL_BLUE);
        text.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        yes.callback(
            [](Fl_Widget*, void* self) { static_cast<AbortQuestion*>(self)->answer(true); }, this);
        no.callback(
            [](Fl_Widget*, void* self) { static_cast<AbortQuestion*>(self)->answer(false); }, this);
        // The close box answers No.
        callback([](Fl_Widget*, void* self) { static_cast<AbortQuestion*>(self)->answer(false); },
                 this);
        set_modal();
    }

    bool confirmed = false;

private:
    void answer(bool value) {
        confirmed = value;
        hide();
    }

    Fl_Box icon, text;
    Fl_Return_Button yes;
    Fl_Button no;
};

class ProgressDialog : public Fl_Double_Window {
public:
    ProgressDialog(int x, int y)
        : Fl_Double_Window(x, y, progressWindowWidth, progressWindowHeight, "Erosion progress"),
          abortButton(abortButtonBox.x, abortButtonBox.y, abortButtonBox.w, abortButtonBox.h,
                      "Abort"),
          bar(progressBarBox.x, progressBarBox.y, progressBarBox.w, progressBarBox.h),
          status(statusTextBox.x, statusTextBox.y, statusTextBox.w, statusTextBox.h) {
        end();
        bar.minimum(0);
        bar.maximum(1000);
        bar.value(0);
        bar.color(FL_BACKGROUND2_COLOR);
        bar.selection_color(fl_rgb_color(uchar(progressBarFill >> 16), uchar(progressBarFill >> 8),
                                         uchar(progressBarFill)));
        status.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        abortButton.callback(
            [](Fl_Widget*, void* self) { static_cast<ProgressDialog*>(self)->ask(); }, this);
        // The close box asks the same question; Escape does not close.
        callback(
            [](Fl_Widget*, void* self) {
                if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
                    return;
                static_cast<ProgressDialog*>(self)->ask();
            },
            this);
    }

    // Applies the latest post and a pending close.
    void update() {
        Shared& s = shared();
        int32_t post = s.pending.exchange(noPost);
        if (post != noPost) {
            const int value = post & 0xffff;
            char text[64];
            std::snprintf(text, sizeof text,
                          post >> 16 == 0 ? "Sampling progress: %d%%" : "Eroding progress: %d%%",
                          value / 10);
            status.copy_label(text);
            bar.value(float(value));
            {
                std::lock_guard lock(s.titleMutex);
                copy_label(s.title.c_str());
            }
            view.status = text;
            view.bar = value;
            setView(view);
        }
        if (s.closing.load())
            hide();
    }

    ProgressWindowView view;

private:
    void ask() {
        if (asking)
            return;
        asking = true;
        AbortQuestion question(x() + (w() - abortQuestionWidth) / 2,
                               y() + (h() - abortQuestionHeight) / 2);
        question.show();
        // A close from the run meanwhile hides this window and ends the
        // question unanswered.
        while (question.shown() && shown())
            Fl::wait();
        const bool abort = question.confirmed && shown();
        question.hide();
        asking = false;
        if (abort)
            hide();
    }

    Fl_Button abortButton;
    Fl_Progress bar;
    Fl_Box status;
    bool asking = false;
};

void onWake(FL_SOCKET fd, void* dialog) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    static_cast<ProgressDialog*>(dialog)->update();
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// The window thread's whole life: window, loop, completion, focus back.
void runWindow(std::function<void()> completion) {
    Shared& s = shared();
    {
        std::lock_guard toolkit(s.toolkitMutex);
        if (!s.displayOpen) {
            // FLTK ends the process when it cannot open a display itself;
            // opened here, a missing display only means no window.
            if (Display* display = XOpenDisplay(nullptr)) {
                fl_open_display(display);
                s.displayOpen = true;
            }
        }
        if (s.displayOpen) {
            Window previousFocus = None;
            int revert = 0;
            XGetInputFocus(fl_display, &previousFocus, &revert);

            int sx = 0, sy = 0, sw = 0, sh = 0;
            Fl::screen_xywh(sx, sy, sw, sh, 0);
            {
                ProgressDialog dialog(sx + (sw - progressWindowWidth) / 2,
                                      sy + (sh - progressWindowHeight) / 2);
                dialog.show();
                // Shown without taking the focus: a window manager reads a
                // user time of 0 as "do not activate".
                long zero = 0;
                XChangeProperty(fl_display, fl_xid(&dialog),
                                XInternAtom(fl_display, "_NET_WM_USER_TIME", False), XA_CARDINAL,
                                32, PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
                dialog.view.open = true;
                dialog.view.xid = fl_xid(&dialog);
                setView(dialog.view);

                Fl::add_fd(s.wakeRead, FL_READ, onWake, &dialog);
                dialog.update();
                while (dialog.shown())
                    Fl::wait();
                Fl::remove_fd(s.wakeRead);
                setView({});
            }
            XSync(fl_display, False);

            if (completion)
                completion();
            completion = nullptr;

            // The window that had the focus gets it back; it may be gone.
            if (previousFocus != None && previousFocus != PointerRoot) {
                XErrorHandler previous = XSetErrorHandler(ignoreXError);
                XSetInputFocus(fl_display, previousFocus, RevertToParent, CurrentTime);
                XSync(fl_display, False);
                XSetErrorHandler(previous);
            }
        }
    }
    completion = nullptr;
    s.active = false;
    {
        std::lock_guard lock(s.threadMutex);
        --s.threadsRunning;
    }
    s.threadEnded.notify_all();
}

class DesktopProgressWindow : public ProgressWindow {
public:
    bool start(std::function<void()> completion) override {
        Shared& s = shared();
        if (!openWakePipe())
            return false;
        // One window at a time: an earlier one is ended first.
        close();
        waitUntilEnded();
        s.pending = noPost;
        s.closing = false;
        s.active = true;
        {
            std::lock_guard lock(s.threadMutex);
            ++s.threadsRunning;
        }
        try {
            ThreadsWithoutInterrupts windowThread;
            std::thread(runWindow, std::move(completion)).detach();
        } catch (const std::system_error&) {
            s.active = false;
            std::lock_guard lock(s.threadMutex);
            --s.threadsRunning;
            return false;
        }
        ++s.started;
        return true;
    }

    void setPhase(int32_t phase, const std::string& title) override {
        Shared& s = shared();
        {
            std::lock_guard lock(s.titleMutex);
            s.title = title;
        }
        s.phase = phase;
    }

    void post(int permille) override {
        Shared& s = shared();
        if (!s.active.load())
            return;
        const int32_t phase = s.phase.load();
        if (phase != 0 && phase != 1)
            return;
        const int32_t value = permille < 0 ? 0 : permille > 1000 ? 1000 : permille;
        s.pending = phase << 16 | value;
        wake();
    }

    void close() override {
        Shared& s = shared();
        if (!s.active.load())
            return;
        s.closing = true;
        wake();
    }

    void waitUntilEnded() override {
        Shared& s = shared();
        std::unique_lock lock(s.threadMutex);
        s.threadEnded.wait(lock, [&s] { return s.threadsRunning == 0; });
    }
};

} // namespace

ProgressWindow& desktopProgressWindow() {
    static DesktopProgressWindow* window = new DesktopProgressWindow;
    return *window;
}

ProgressWindowView progressWindowView() {
    Shared& s = shared();
    std::lock_guard lock(s.viewMutex);
    return s.view;
}

int progressWindowThreadsStarted() {
    return shared().started.load();
}

} // namespace vantrel
