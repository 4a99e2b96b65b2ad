// The local runner with stand-in tile jobs (small shell scripts): how many run
// at once, resuming, failures by index with their logs, and stopping.
#include "tiles/local_runner.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace vantrel::tiles {
namespace {

using test::readFile;
using test::ScratchFolder;
namespace fs = std::filesystem;

// A plan's worth of stand-in jobs: job i runs script with the tile's index
// as $1 in the scratch folder; its output is out/tile-I.
struct StandIn {
    ScratchFolder folder;
    std::string script;

    explicit StandIn(std::string body) : script(std::move(body)) {
        // The log folder must exist beforehand: a log path in a missing folder makes the tile
        // fail.
        fs::create_directories(folder.path / "out");
        fs::create_directories(folder.path / "logs");
    }
    std::string output(int i) const { return folder / ("out/tile-" + std::to_string(i)); }
    // The callbacks hold this, so the StandIn must outlive the returned LocalRun.
    LocalRun run(int tiles, int jobs) const {
        LocalRun r;
        r.tileCount = tiles;
        r.jobs = jobs;
        const std::string dir = folder.path.string();
        // After -c, sh takes the following words as $0, $1 and $2: here "sh", the scratch folder
        // and the tile's index. The scripts therefore read their index from $2, while $1 serves
        // the cd.
        r.command = [this, dir](int i) {
            return std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && " + script,
                                            "sh",      dir,  std::to_string(i)};
        };
        r.logPath = [this](int i) { return folder / ("logs/tile-" + std::to_string(i) + ".log"); };
        r.complete = [this](int i) { return fs::exists(output(i)); };
        return r;
    }
};

// A job marks itself with a running-I file, sleeps so that others can overlap, then appends the
// number of markers, its own included, to counts. Seven jobs leave seven lines, and the largest
// shows how many ran together. Standard output and standard error must land in the same log, in
// the order written.
TEST(LocalRunner, RunsEveryTileAtMostJobsAtOnceWithItsOwnLog) {
    // Each job counts the jobs that run beside it.
    StandIn jobs("i=$2; touch running-$i; sleep 0.3; ls | grep -c ^running- >> counts; "
                 "rm running-$i; echo \"tile $i said\"; echo \"tile $i warned\" >&2; "
                 "touch out/tile-$i");
    std::vector<LocalProgress> seen;
    LocalRun run = jobs.run(7, 3);
    run.progress = [&seen](const LocalProgress& p) { seen.push_back(p); };
    const LocalRunResult result = runLocally(run);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.counts.done, 7);
    EXPECT_EQ(result.counts.skipped, 0);
    std::istringstream counts(readFile(jobs.folder / "counts"));
    int most = 0, n = 0, lines = 0;
    while (counts >> n) {
        most = std::max(most, n);
        ++lines;
    }
    EXPECT_EQ(lines, 7);
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 2) << "the jobs ran one after another";
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(readFile(jobs.folder / ("logs/tile-" + std::to_string(i) + ".log")),
                  "tile " + std::to_string(i) + " said\ntile " + std::to_string(i) + " warned\n");
    // Progress has to be reported once more after the last job ends, or the final entry would
    // still show a running job.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().done, 7);
    EXPECT_EQ(seen.back().running, 0);
}

TEST(LocalRunner, SkipsCompleteTilesAndReportsFailuresByIndex) {
    // Tile 2 fails, tile 4 ends well without its output, tile 5 crashes;
    // tiles 0 and 3 are complete before the run.
    StandIn jobs("i=$2; echo \"ran $i\" >> ran; case $i in 2) echo broken >&2; exit 3;; "
                 "4) exit 0;; 5) kill -SEGV $$;; esac; touch out/tile-$i");
    // The complete callback only asks whether the output exists, so empty files make tiles 0 and 3
    // count as done before.
    test::writeFile(jobs.output(0), "");
    test::writeFile(jobs.output(3), "");
    const LocalRunResult result = runLocally(jobs.run(6, 2));
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.stopped);
    // The three counts exclude each other and add up to the six tiles: 0 and 3 skipped, 1 done, 2,
    // 4 and 5 failed. An exit status of 0 does not make tile 4 done, because complete is asked
    // again after the job.
    EXPECT_EQ(result.counts.skipped, 2);
    EXPECT_EQ(result.counts.done, 1);
    EXPECT_EQ(result.counts.failed, 3);
    std::string ran = readFile(jobs.folder / "ran");
    EXPECT_EQ(ran.find("ran 0"), std::string::npos);
    EXPECT_EQ(ran.find("ran 3"), std::string::npos);
    EXPECT_FALSE(fs::exists(jobs.folder / "logs/tile-0.log"));
    ASSERT_EQ(result.failed.size(), 3u);
    // Failures are listed by index, although with two jobs at once they may end in another order.
    EXPECT_EQ(result.failed[0].index, 2);
    EXPECT_EQ(result.failed[0].reason, "exit status 3");
    EXPECT_EQ(result.failed[0].log, jobs.folder / "logs/tile-2.log");
    EXPECT_EQ(readFile(result.failed[0].log), "broken\n");
    EXPECT_EQ(result.failed[1].index, 4);
    EXPECT_EQ(result.failed[1].reason, "it ended without a complete output");
    EXPECT_EQ(result.failed[2].index, 5);
    // rfind with position 0 tests for a prefix, so the reason may carry more text after the signal
    // number.
    EXPECT_EQ(result.failed[2].reason.rfind("killed by signal 11", 0), 0u)
        << result.failed[2].reason;

    // Run again: only the failed tiles run, and tile 1's job is not repeated.
    fs::remove(jobs.folder / "ran");
    // Tile 1 now has its output and joins 0 and 3, hence three skipped. The ran file was removed
    // first, since the jobs append to it and the first run's "ran 1" would still be found.
    const LocalRunResult again = runLocally(jobs.run(6, 2));
    EXPECT_EQ(again.counts.skipped, 3);
    EXPECT_EQ(readFile(jobs.folder / "ran").find("ran 1"), std::string::npos);
}

TEST(LocalRunner, JobsThatCannotStartFailWithTheReason) {
    StandIn jobs("touch out/tile-$2");
    LocalRun missingProgram = jobs.run(2, 2);
    missingProgram.command = [](int) {
        return std::vector<std::string>{"/nonexistent/vantrel", "tiles"};
    };
    LocalRunResult result = runLocally(missingProgram);
    ASSERT_EQ(result.failed.size(), 2u);
    EXPECT_NE(result.failed[1].reason.find("/nonexistent/vantrel: No such file or directory"),
              std::string::npos)
        << result.failed[1].reason;

    LocalRun noLogFolder = jobs.run(1, 1);
    // The command itself would work here; only its log cannot be opened. The missing output shows
    // that such a job is not started at all.
    noLogFolder.logPath = [&jobs](int) { return jobs.folder / "missing/tile.log"; };
    result = runLocally(noLogFolder);
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_NE(result.failed[0].reason.find("missing/tile.log"), std::string::npos);
    EXPECT_FALSE(fs::exists(jobs.output(0)));
}

TEST(LocalRunner, StopEndsTheRunningJobsAndStartsNoMore) {
    // The jobs would run for a minute; a stop ends them at once.
    StandIn jobs("echo started >> started; exec sleep 60");
    std::atomic<bool> stop{false};
    LocalRun run = jobs.run(6, 2);
    run.stop = &stop;
    // The stop is raised from inside runLocally, at the moment both job slots are filled, so the
    // test needs no timing of its own. The script uses exec so that sleep replaces the shell and a
    // signal to the job reaches sleep itself.
    run.progress = [&stop](const LocalProgress& p) {
        if (p.running == 2)
            stop = true;
    };
    const auto began = std::chrono::steady_clock::now();
    const LocalRunResult result = runLocally(run);
    // 30 seconds lies well below the 60 a job would sleep, so waiting for the jobs to finish would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.failed.empty()) << "a stopped tile is not a failed one";
    EXPECT_EQ(result.counts.done, 0);
    // Tiles 0 and 1 take the two slots, so tile 2 would be next; having no log shows it never
    // began.
    EXPECT_FALSE(fs::exists(jobs.folder / "logs/tile-2.log"));
}

} // namespace
} // namespace vantrel::tiles
