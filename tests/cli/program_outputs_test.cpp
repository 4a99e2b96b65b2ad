// The built program's outputs as a whole: a run killed or interrupted at any
// moment over an earlier set, and runs that find no room on the disk, leave
// the folder with one whole set, the earlier or the new one, and nothing of
// theirs that a later run does not clear.
#include "test_support.h"

#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <thread>

using namespace vantrel::test;

namespace {

using Files = std::map<std::string, std::string>; // name, content

// Every entry of the folder that a user sees, with the content of the files:
// not the hidden ones (a run's lock file and staging folder, which
// stagingLeftovers looks at). The wall times that end run.json, which no
// two runs share, are left out.
Files snapshot(const fs::path& folder) {
    Files files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string()[0] != '.') {
            std::string content =
                entry.is_regular_file() ? readFile(entry.path().string()) : "(not a file)";
            if (entry.path().filename() == "run.json")
                content = content.substr(0, content.find("\"seconds\""));
            files[entry.path().filename().string()] = content;
        }
    return files;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Which set each file of the folder belongs to, for a failure message.
std::string describe(const Files& now, const Files& earlier, const Files& later) {
    std::string text;
    for (const auto& [name, content] : now) {
        auto in = [&](const Files& set) {
            auto it = set.find(name);
            return it != set.end() && it->second == content;
        };
        text += "\n  " + name + ": " +
                (in(earlier) ? "earlier"
                 : in(later) ? "new"
                             : "neither (" + std::to_string(content.size()) + " bytes)");
    }
    return text;
}

// One thread, so that a seed gives the same bytes every time.
std::vector<std::string> run(const std::string& out, int seed) {
    return {"erode",
            "--out",
            out,
            "--set",
            "heightmap_resolution=64",
            "--set",
            "seed=" + std::to_string(seed),
            "--threads",
            "1"};
}

// Names of the entries of folder that a run of the program leaves when it is
// killed: its staging folders, beside the output folder or inside it.
std::vector<std::string> stagingLeftovers(const fs::path& folder) {
    // The running program may remove a folder while it is listed: list again
    // until one listing goes through.
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 100; ++attempt) {
        found.clear();
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            if (contains(it->path().filename().string(), "-staging."))
                found.push_back(it->path().string());
        if (!ec)
            break;
    }
    return found;
}

} // namespace

// Signals at random moments (of a fixed seed) of a --force run over an
// earlier set, half of them while the outputs are written, in a folder of
// outputs only and in one that also holds a file of the user. In the first
// the folder is one whole set at every moment; in the second, once a reader
// of the folder (info) has looked at it.
TEST(ProgramOutputs, KilledOrInterruptedRunLeavesOneWholeSet) {
    ScratchFolder scratch;
    const std::string out = scratch / "out", fresh = scratch / "fresh";
    ASSERT_EQ(runProgram(run(out, 1), scratch).status, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runProgram(run(fresh, 2), scratch).status, 0);
    const auto duration = std::chrono::steady_clock::now() - started;
    Files earlier = snapshot(out), later = snapshot(fresh);
    ASSERT_EQ(earlier.size(), 10u);
    ASSERT_NE(earlier, later);

    std::mt19937 random(20261219);
    int replaced = 0, kept = 0;
    // SIGINT once, SIGKILL, and SIGINT twice (the second ends the program at
    // once), at a random moment of the run or of its writing.
    for (int trial = 0; trial < 84; ++trial) {
        const int kind = trial % 3;
        const int signal = kind == 1 ? SIGKILL : SIGINT;
        const bool whileWriting = trial / 3 % 2 == 1;
        const bool shared = trial >= 42;
        if (trial == 42) {
            writeFile(out + "/notes.txt", "mine");
            earlier["notes.txt"] = later["notes.txt"] = "mine";
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial
                                        << (kind == 0   ? " SIGINT"
                                            : kind == 1 ? " SIGKILL"
                                                        : " SIGINT twice")
                                        << (whileWriting ? " while writing" : "")
                                        << (shared ? " beside a file of the user" : ""));
        Program program(cat(run(out, 2), {"--force"}), scratch);
        if (whileWriting) {
            for (int i = 0; i < 20000 && !contains(program.errSoFar(), "eroding finished"); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
        } else {
            std::this_thread::sleep_for(
                std::uniform_int_distribution<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count())(
                    random) *
                std::chrono::microseconds(1));
        }
        const std::vector<std::string> leftBefore = stagingLeftovers(scratch.path);
        program.signal(signal);
        if (kind == 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            program.signal(SIGINT);
        }
        const RunResult r = program.wait(stopsWithin);

        if (!shared) {
            const Files before = snapshot(out);
            EXPECT_TRUE(before == earlier || before == later) << describe(before, earlier, later);
        }
        // A reader completes a move that the run left unfinished.
        runProgram({"info", out + "/erosion.erd"}, scratch);
        const Files now = snapshot(out);
        EXPECT_TRUE(now == earlier || now == later) << describe(now, earlier, later);
        if (r.status == 130 && kind == 0) {
            EXPECT_TRUE(now == earlier) << "an aborted run replaced the outputs";
        } else if (r.status == 0) {
            EXPECT_TRUE(now == later) << describe(now, earlier, later);
        } else if (r.status != 130) {
            // Killed, or interrupted before the program could set up its
            // handler (the earliest moments of the process).
            EXPECT_EQ(r.status, -signal) << r.err;
        }
        // A run interrupted once leaves nothing of its own.
        if (kind == 0) {
            for (const std::string& leftover : stagingLeftovers(scratch.path)) {
                EXPECT_NE(std::find(leftBefore.begin(), leftBefore.end(), leftover),
                          leftBefore.end())
                    << leftover;
            }
        }
        if (now == later) {
            ++replaced;
            for (const auto& [name, content] : earlier)
                writeFile(out + "/" + name, content);
        } else {
            ++kept;
        }
    }
    // What killed runs left, the next run clears away.
    ASSERT_EQ(runProgram(cat(run(out, 2), {"--force", "--quiet"}), scratch).status, 0);
    EXPECT_TRUE(snapshot(out) == later);
    EXPECT_EQ(stagingLeftovers(scratch.path), std::vector<std::string>{});
    // Both outcomes occur in most runs; record how often.
    RecordProperty("replaced", replaced);
    RecordProperty("kept", kept);
}

namespace {

// A folder with little room: a small tmpfs where the tests may mount one,
// else a limit on the size of every file that the program writes.
class CrampedFolder {
public:
    CrampedFolder(const ScratchFolder& scratch, const char* size, rlim_t fileLimit)
        : path(scratch / "cramped"), limit(fileLimit) {
        fs::create_directories(path);
        mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0,
                                          (std::string("size=") + size).c_str()) == 0;
    }
    ~CrampedFolder() {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    CrampedFolder(const CrampedFolder&) = delete;
    CrampedFolder& operator=(const CrampedFolder&) = delete;

    // The program run with the limit when there is no tmpfs.
    RunResult run(const std::vector<std::string>& args, const ScratchFolder& scratch) const {
        if (mounted)
            return runProgram(args, scratch);
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit cramped = before;
        cramped.rlim_cur = limit;
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN); // inherited: a write fails
        setrlimit(RLIMIT_FSIZE, &cramped);
        Program program(args, scratch);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
        return program.wait();
    }
    const char* reason() const { return mounted ? "No space left on device" : "File too large"; }

    std::string path;
    bool mounted = false;

private:
    rlim_t limit;
};

} // namespace

// erode without and with --force: the earlier set survives, the message names
// the file and the reason, and nothing else is left.
TEST(ProgramOutputs, NoRoomKeepsTheEarlierSet) {
    ScratchFolder scratch;
    // The earlier set takes about 150 kB, of which the data file 78 kB.
    CrampedFolder cramped(scratch, "200k", 20000);
    const std::string out = cramped.path + "/out";
    ASSERT_EQ(runProgram(cat(run(out, 1), {"--quiet"}), scratch).status, 0);
    const Files earlier = snapshot(out);
    for (bool force : {true, false}) {
        SCOPED_TRACE(force ? "--force" : "new folder");
        const std::string target = force ? out : cramped.path + "/other";
        std::vector<std::string> args = run(target, 2);
        if (force)
            args.push_back("--force");
        RunResult r = cramped.run(args, scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Vantrel: ...writing error!\nvantrel: " + target +
                                        "/erosion.erd: " + cramped.reason() + "\n"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "vantrel: " + target + ": left as it was\n")) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos);
        EXPECT_TRUE(snapshot(out) == earlier);
        EXPECT_FALSE(fs::exists(cramped.path + "/other"));
        EXPECT_EQ(stagingLeftovers(cramped.path), std::vector<std::string>{});
    }
}

// A disk that fills after the data file (where the tests may mount a tmpfs)
// fails the pictures and maps alike: one line names a file and the system's
// answer, once, then the folder is left as it was.
TEST(ProgramOutputs, NoRoomIsSaidOnce) {
    ScratchFolder scratch;
    CrampedFolder cramped(scratch, "100k", 1000);
    const std::string out = cramped.path + "/out";
    const RunResult r = cramped.run(run(out, 1), scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(occurrences(r.err, cramped.reason()), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, std::string(": ") + cramped.reason() + "\nvantrel: " + out +
                                    ": left as it was\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// export: all four images or none, whichever image runs out of room.
TEST(ProgramOutputs, NoRoomExportsNothing) {
    ScratchFolder scratch;
    const std::string source = scratch / "source";
    ASSERT_EQ(runProgram(cat(run(source, 1), {"--quiet"}), scratch).status, 0);
    // The four images take about 17 kB; the flow image about 3 kB.
    CrampedFolder cramped(scratch, "8k", 2000);
    writeFile(cramped.path + "/x.wear.png", "mine");
    RunResult r =
        cramped.run({"export", source + "/erosion.erd", cramped.path + "/x.[map].png"}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Vantrel: ...cannot write map image \"" + cramped.path + "/x."))
        << r.err;
    EXPECT_TRUE(contains(r.err, std::string(".png\": ") + cramped.reason() + "\n")) << r.err;
    EXPECT_EQ(occurrences(r.err, cramped.reason()), 1u) << r.err; // the images fail alike
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(cramped.path), (Files{{"x.wear.png", "mine"}}));
}

// Two runs into one folder started together, without --force: one writes its
// set, the other is refused at once naming the folder, whether the folder is
// new or empty.
TEST(ProgramOutputs, TwoRunsStartedTogetherLeaveOneWholeSet) {
    ScratchFolder scratch;
    const Files one = (runProgram(run(scratch / "one", 1), scratch), snapshot(scratch / "one"));
    const Files two = (runProgram(run(scratch / "two", 2), scratch), snapshot(scratch / "two"));
    ASSERT_EQ(one.size(), 10u);
    for (bool folderExists : {false, true}) {
        SCOPED_TRACE(folderExists ? "empty folder" : "new folder");
        const std::string out = scratch / (folderExists ? "empty" : "new");
        if (folderExists)
            fs::create_directories(out);
        // Each run with its own standard output and error.
        const ScratchFolder logs1(scratch.path / "logs1"), logs2(scratch.path / "logs2");
        std::vector<Program> programs;
        programs.emplace_back(run(out, 1), logs1);
        programs.emplace_back(run(out, 2), logs2);
        std::vector<RunResult> results;
        for (Program& program : programs)
            results.push_back(program.wait(stopsWithin));
        const int done = (results[0].status == 0) + (results[1].status == 0);
        EXPECT_EQ(done, 1) << results[0].err << results[1].err;
        for (const RunResult& r : results)
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(contains(r.err, "vantrel: " + out +
                                                ": another run is writing into "
                                                "this folder\n") ||
                            contains(r.err, out + " already holds the outputs of a run"))
                    << r.err;
            }
        const Files now = snapshot(out);
        EXPECT_TRUE(now == (results[0].status == 0 ? one : two)) << describe(now, one, two);
    }
}

// Files replaced by --force keep their permissions: the outputs, the project
// and a rendered picture.
TEST(ProgramOutputs, ReplacedFilesKeepTheirMode) {
    ScratchFolder scratch;
    const std::string out = scratch / "out", project = scratch / "p.json",
                      image = scratch / "p.png";
    std::vector<std::string> erode = cat(run(out, 1), {"--project", project, "--quiet"});
    ASSERT_EQ(runProgram(erode, scratch).status, 0);
    ASSERT_EQ(runProgram({"render", project, "--out", image, "--size", "8x8"}, scratch).status, 0);
    const std::pair<std::string, fs::perms> files[] = {
        {out + "/erosion.erd", fs::perms(0600)},
        {out + "/preview.png", fs::perms(0640)},
        {project, fs::perms(0600)},
        {image, fs::perms(0604)},
    };
    for (const auto& [file, mode] : files)
        fs::permissions(file, mode);
    ASSERT_EQ(runProgram(cat(erode, {"--force"}), scratch).status, 0);
    ASSERT_EQ(
        runProgram({"render", project, "--out", image, "--size", "8x8", "--force"}, scratch).status,
        0);
    for (const auto& [file, mode] : files)
        EXPECT_EQ(fs::status(file).permissions(), mode) << file;
}

// --force --project onto a path that cannot take the project fails before
// any output is replaced.
TEST(ProgramOutputs, AProjectThatCannotBeWrittenReplacesNothing) {
    ScratchFolder scratch;
    const std::string out = scratch / "out";
    ASSERT_EQ(runProgram(cat(run(out, 1), {"--quiet"}), scratch).status, 0);
    const Files earlier = snapshot(out);
    fs::create_directories(scratch / "folder.json");
    for (const std::string& project : {scratch / "folder.json", scratch / "missing/p.json"}) {
        SCOPED_TRACE(project);
        const RunResult r =
            runProgram(cat(run(out, 2), {"--force", "--project", project}), scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "vantrel: " + project + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, "vantrel: " + out + ": left as it was\n")) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
        EXPECT_TRUE(snapshot(out) == earlier);
        EXPECT_EQ(stagingLeftovers(scratch.path), std::vector<std::string>{});
    }
}
