// `vantrel tiles run PLAN --all` as a user meets it: a failed tile is said by
// its index and log while the others finish, running again completes only
// what is missing, and Ctrl-C stops the tiles' jobs.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace vantrel::tiles {
namespace {

using test::Program;
using test::readFile;
using test::runProgram;
using test::ScratchFolder;
namespace fs = std::filesystem;

// A plan of four tiles of the demo terrain.
std::string smallPlan(const ScratchFolder& scratch) {
    const std::string plan = scratch / "plan";
    const test::RunResult made =
        runProgram({"tiles", "plan", "--demo", "--size", "512", "--tile", "256", "--halo", "32",
                    "--deterministic", "--quiet", "--out", plan},
                   scratch);
    EXPECT_EQ(made.status, 0) << made.err;
    return plan;
}

std::string tileOutput(const std::string& plan, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "tiles/tile-%04d.tif", i);
    return (fs::path(plan) / name).string();
}

TEST(TilesRunAll, AFailedTileIsSaidAndRunningAgainCompletesIt) {
    ScratchFolder scratch;
    const std::string plan = smallPlan(scratch);
    // A folder where tile 2's heights belong: its job cannot put them there.
    fs::create_directories(tileOutput(plan, 2));
    test::RunResult run = runProgram({"tiles", "run", plan, "--all", "--jobs", "2"}, scratch);
    EXPECT_EQ(run.status, 1);
    const std::string log = (fs::path(plan) / "logs/tile-0002.log").string();
    EXPECT_NE(run.err.find("vantrel: tile 2 failed: exit status 1; its log is " + log + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("1 of 4 tiles failed"), std::string::npos) << run.err;
    EXPECT_NE(readFile(log).find("tile-0002.tif"), std::string::npos) << readFile(log);
    for (int i : {0, 1, 3})
        EXPECT_TRUE(fs::is_regular_file(tileOutput(plan, i))) << i;

    const auto written = fs::last_write_time(tileOutput(plan, 0));
    fs::remove(tileOutput(plan, 2));
    run = runProgram({"tiles", "run", plan, "--all"}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "4 tiles complete (1 run, 3 complete before)\n");
    EXPECT_TRUE(fs::is_regular_file(tileOutput(plan, 2)));
    EXPECT_EQ(fs::last_write_time(tileOutput(plan, 0)), written) << "a complete tile ran again";
}

TEST(TilesRunAll, CtrlCStopsTheJobs) {
    ScratchFolder scratch;
    const std::string plan = smallPlan(scratch);
    Program program({"tiles", "run", plan, "--all", "--jobs", "1", "--threads", "1"}, scratch);
    // Once the first tile's job has begun.
    const fs::path firstLog = fs::path(plan) / "logs/tile-0000.log";
    for (int i = 0; i < 3000 && !fs::exists(firstLog); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(firstLog));
    program.signal(SIGINT);
    const test::RunResult run = program.wait(test::stopsWithin);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("tiles complete; run --all again to go on"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(tileOutput(plan, 3))) << "a tile started after the stop";
}

} // namespace
} // namespace vantrel::tiles
