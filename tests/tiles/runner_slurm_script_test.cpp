// The Slurm scripts, run by a real shell with stand-ins for the program and
// sbatch: every path arrives as one unchanged word whatever it holds, and
// the submission passes the array's id to the merge's dependency.
#include "tiles/slurm.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::tiles {
namespace {

using test::readFile;
using test::ScratchFolder;
using test::writeFile;
namespace fs = std::filesystem;

// Runs a shell command line; its exit status.
int shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The NUL-separated words a stand-in wrote.
std::vector<std::string> words(const std::string& bytes) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        v.push_back(bytes.substr(start, end - start));
    return v;
}

// A folder whose name holds what a shell would act on.
const std::string awkwardName = "we ird 'q' \"d\" $(touch pwned) `touch pwned2` ;&|<>*?~#%a\\b\nc";

TEST(SlurmScripts, ShellQuotingKeepsEveryTextOneWord) {
    ScratchFolder folder;
    for (const std::string& text :
         {std::string("plain"), std::string(""), std::string("it's"), std::string("''"),
          awkwardName, std::string("-n"), std::string("tab\there")}) {
        const std::string out = folder / "out";
        ASSERT_EQ(shell("cd " + shellQuoted(folder.path.string()) + " && printf '%s' " +
                        shellQuoted(text) + " > out"),
                  0);
        EXPECT_EQ(readFile(out), text);
    }
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST(SlurmScripts, ArrayRangesAndJobIds) {
    const struct {
        std::vector<int> ids;
        const char* ranges;
    } cases[] = {
        {{0, 1, 2, 3}, "0-3"},
        {{9, 0, 1, 3, 5, 7, 8, 3}, "0-1,3,5,7-9"},
        {{4}, "4"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(arrayRanges(c.ids), c.ranges);
    EXPECT_EQ(parsableJobId("123\n"), "123");
    EXPECT_EQ(parsableJobId("123;cluster\n"), "123");
    EXPECT_EQ(parsableJobId(""), "");
    EXPECT_EQ(parsableJobId("sbatch: error\n"), "");
}

TEST(SlurmScripts, SbatchValuesCannotAddLines) {
    for (const char* fine : {"debug", "1-02:30:00", "4G", "gpu,cpu", "a.b_c+d@e/f=g"})
        EXPECT_EQ(checkSbatchValue(fine), "") << fine;
    for (const char* bad : {"", "a b", "x\n#SBATCH --uid=0", "$(x)", "'q'", "a#b"})
        EXPECT_NE(checkSbatchValue(bad), "") << bad;
    EXPECT_EQ(checkSbatchOption("--qos=high"), "");
    EXPECT_NE(checkSbatchOption("qos=high"), "");
    EXPECT_NE(checkSbatchOption("--qos=high\nrm -rf /"), "");
}

// The scripts of a plan in an awkwardly named folder, with a stand-in program
// and sbatch that write the words they were given.
class SlurmScriptsRun : public ::testing::Test {
protected:
    void SetUp() override {
        base = folder.path / awkwardName;
        fs::create_directories(base / "logs");
        fs::create_directories(folder.path / "bin");
        program = (base / "vant rel").string();
        writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$WORDS\"\n");
        fs::permissions(program, fs::perms::owner_all);
        // The fake sbatch: its words after a "call" mark; the first call
        // gives a clustered id, the next a plain one, as sbatch --parsable
        // does.
        writeFile(folder / "bin/sbatch",
                  "#!/bin/sh\n"
                  "printf 'call\\0' >> \"$WORDS\"; printf '%s\\0' \"$@\" \"$(pwd)\" >> \"$WORDS\"\n"
                  "if [ -n \"$SBATCH_FAILS\" ]; then echo 'sbatch: error: invalid partition' >&2; "
                  "exit 1; fi\n"
                  "if [ -e \"$WORDS.1\" ]; then echo 42; else touch \"$WORDS.1\"; echo "
                  "'41;cluster'; fi\n");
        fs::permissions(folder / "bin/sbatch", fs::perms::owner_all);
        jobs.program = program;
        jobs.plan = (base / "plan.json").string();
        jobs.logFolder = (base / "logs").string();
        jobs.tiles = {0, 1, 2, 3};
        jobs.cpusPerTask = 4;
        jobs.partition = "debug";
        jobs.time = "0:10:00";
        jobs.memory = "2G";
        jobs.mergeTime = "1:00:00";
        jobs.maxRunning = 2;
        jobs.extra = {"--qos=high"};
        jobs.cog = true;
        ASSERT_TRUE(writeSlurmScripts(jobs, (base / "slurm").string(), scripts, error)) << error;
        wordsFile = folder / "words";
    }

    // The shell line that runs with the stand-ins.
    std::string withStandIns(const std::string& line) const {
        return "cd " + shellQuoted(folder.path.string()) +
               " && PATH=" + shellQuoted((folder.path / "bin").string()) +
               ":\"$PATH\" WORDS=" + shellQuoted(wordsFile) + " " + line;
    }

    ScratchFolder folder;
    fs::path base;
    std::string program, wordsFile, error;
    SlurmJobs jobs;
    SlurmScripts scripts;
};

TEST_F(SlurmScriptsRun, TheTaskAndTheMergeRunTheProgramWithThePlan) {
    // The options of each job, one #SBATCH line each; the merge has its own
    // time and the tiles' memory, and no CPUs of the tiles.
    const std::string tiles = readFile(scripts.tiles), merge = readFile(scripts.merge);
    for (const char* line : {"--array=0-3%2", "--output=tile-%4a.log", "--partition=debug",
                             "--time=0:10:00", "--mem=2G", "--cpus-per-task=4", "--qos=high"})
        EXPECT_NE(tiles.find("\n#SBATCH " + std::string(line) + "\n"), std::string::npos) << line;
    for (const char* line :
         {"--output=merge.log", "--partition=debug", "--time=1:00:00", "--mem=2G", "--qos=high"})
        EXPECT_NE(merge.find("\n#SBATCH " + std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_EQ(merge.find("--cpus-per-task"), std::string::npos);
    ASSERT_EQ(shell(withStandIns("SLURM_ARRAY_TASK_ID=3 sh " + shellQuoted(scripts.tiles))), 0);
    EXPECT_EQ(
        words(readFile(wordsFile)),
        (std::vector<std::string>{"tiles", "run", jobs.plan, "--tile", "3", "--threads", "4"}));
    ASSERT_EQ(shell(withStandIns("sh " + shellQuoted(scripts.merge))), 0);
    EXPECT_EQ(words(readFile(wordsFile)),
              (std::vector<std::string>{"tiles", "merge", jobs.plan, "--cog"}));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned2"));
}

TEST_F(SlurmScriptsRun, SubmittingPassesTheArraysIdToTheMerge) {
    const std::vector<std::string> expected{
        "call",
        "--parsable",
        "--chdir=" + jobs.logFolder,
        scripts.tiles,
        folder.path.string(),
        "call",
        "--parsable",
        "--chdir=" + jobs.logFolder,
        "--dependency=afterok:41",
        "--kill-on-invalid-dep=yes",
        scripts.merge,
        folder.path.string(),
    };
    // As the script beside them does it...
    ASSERT_EQ(shell(withStandIns("sh " + shellQuoted(scripts.submit) + " > said")), 0);
    EXPECT_EQ(readFile(folder / "said"), "tiles job 41\nmerge job 42\n");
    EXPECT_EQ(words(readFile(wordsFile)), expected);

    // ...and as the program does.
    fs::remove(wordsFile);
    fs::remove(wordsFile + ".1");
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((folder.path / "bin").string() + ":" + path).c_str(), 1);
    setenv("WORDS", wordsFile.c_str(), 1);
    const Submitted submitted = submitSlurmJobs(jobs, scripts);
    EXPECT_EQ(submitted.error, "");
    EXPECT_EQ(submitted.tilesJob, "41");
    EXPECT_EQ(submitted.mergeJob, "42");
    // The program's sbatch runs in its own folder, not the logs'.
    std::vector<std::string> programWords = expected;
    programWords[4] = programWords[11] = fs::current_path().string();
    EXPECT_EQ(words(readFile(wordsFile)), programWords);

    setenv("SBATCH_FAILS", "1", 1);
    const Submitted refused = submitSlurmJobs(jobs, scripts);
    unsetenv("SBATCH_FAILS");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(refused.tilesJob, "");
    EXPECT_EQ(refused.error,
              "sbatch refused the tiles' job array (exit status 1): sbatch: error: invalid "
              "partition");
}

TEST_F(SlurmScriptsRun, WithEveryTileCompleteOnlyTheMergeIsSubmitted) {
    jobs.tiles.clear();
    ASSERT_TRUE(writeSlurmScripts(jobs, (base / "slurm").string(), scripts, error)) << error;
    EXPECT_FALSE(fs::exists(base / "slurm/tiles.sbatch")) << "the earlier array's script is left";
    ASSERT_EQ(shell(withStandIns("sh " + shellQuoted(scripts.submit) + " > said")), 0);
    EXPECT_EQ(readFile(folder / "said"), "merge job 41\n");
    const std::vector<std::string> w = words(readFile(wordsFile));
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[3], scripts.merge);
}

} // namespace
} // namespace vantrel::tiles
