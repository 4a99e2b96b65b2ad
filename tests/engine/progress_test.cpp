/*
 * Checks how a progress host paces its two outputs, log lines and window posts, against a clock
 * that the tests move by hand. Both compare now() with a due time kept in the host's timers, so
 * the results don't depend on real time. Log lines are captured, while window posts are collected
 * in the fake host.
 */
#include "engine/progress.h"

#include "host/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vantrel;

namespace {

class FakeHost : public ProgressHost {
public:
    ProgressTimers timers;
    int64_t clock = 0;
    std::vector<int> posts;
    ProgressTimers& progressTimers() override { return timers; }
    void postProgress(int permille) override { posts.push_back(permille); }
    int64_t now() const override { return clock; }
};

// Sets the global dialog switch for one scope. The member initializer saves the old value before
// the constructor body overwrites it, and the destructor restores it even when a test leaves
// early.
struct DialogsAllowed {
    int saved = trDoDlgBoxes;
    DialogsAllowed(int value) { trDoDlgBoxes = value; }
    ~DialogsAllowed() { trDoDlgBoxes = saved; }
};

constexpr int64_t second = 1000000000;

} // namespace

TEST(Progress, LogLineFormatsHoursMinutesSeconds) {
    FakeHost host;
    host.timers.runStartTime = 10 * second;
    host.timers.nextLogTime = 40 * second;
    // 3725.5 s after the start is 1 h, 2 min and 5.5 s, printed as 01:02:05.50.
    host.clock = 10 * second + 3725 * second + second / 2;
    trMessageCapture capture;
    host.logProgress(true, 7);
    host.logProgress(false, 42);
    // The due time advanced by 30 s from the previous due time, which is
    // still in the past, so the second call logs as well.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "Vantrel: ...eroding... 01:02:05.50, 07%",
                                   "Vantrel: ...sampling... 01:02:05.50, 42%",
                               }));
    // Two lines, two steps of 30 s: 40 to 70 to 100.
    EXPECT_EQ(host.timers.nextLogTime.load(), 100 * second);
}

TEST(Progress, LogLineWaitsForItsDueTime) {
    FakeHost host;
    host.timers.nextLogTime = 30 * second;
    host.clock = 30 * second - 1;
    trMessageCapture capture;
    host.logProgress(true, 1);
    EXPECT_TRUE(capture.lines().empty());
    // A log line may go out exactly at its due time, whereas a window post must be later than its
    // own.
    host.clock = 30 * second;
    host.logProgress(true, 1);
    host.logProgress(true, 2);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(Progress, OneDueTimeYieldsOneLineAcrossThreads) {
    FakeHost host;
    host.clock = 5 * second;
    trMessageCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                host.logProgress(false, 3);
        });
    for (auto& t : threads)
        t.join();
    // Due at 0, 30 s before the clock reading: exactly one line per elapsed
    // due time (0 s) and none after it.
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(Progress, WindowPostsArePacedUnlessComplete) {
    DialogsAllowed dialogs(1);
    FakeHost host;
    host.clock = second;
    host.reportProgress(100);
    host.clock += 64000000; // 64 ms later
    host.reportProgress(200);
    host.reportProgress(1000);
    host.reportProgress(1200);
    // The posts of 1000 went out early but still restarted the 65 ms wait, otherwise 300 would be
    // posted here.
    host.clock += 65000000; // exactly at the due time: still too early
    host.reportProgress(300);
    host.clock += 1;
    host.reportProgress(400);
    EXPECT_EQ(host.posts, (std::vector<int>{100, 1000, 1000, 400}));
}

TEST(Progress, NoWindowPostsWithoutDialogs) {
    DialogsAllowed dialogs(0);
    FakeHost host;
    host.clock = second;
    // Pacing lets 1000 through at any time, so only the dialog switch can hold this post back.
    host.reportProgress(1000);
    EXPECT_TRUE(host.posts.empty());
}
