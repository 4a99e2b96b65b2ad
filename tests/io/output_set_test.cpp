// Sets of files that replace or join a folder as a whole: what the folder
// holds after a commit, a discard, a run killed before its commit, a run
// killed while moving its files in, and a name taken while a set was staged.
#include "io/output_set.h"

#include "io/datafile.h"
#include "io/export.h"
#include "io/png.h"
#include "io_test_support.h"

#include "host/log.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sys/wait.h>

namespace vantrel {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeFile;
using testing::fs::path;

// Files of the set end in ".set"; anything else belongs to the user.
bool isSetFile(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".set") == 0;
}

// Every entry under folder (recursively, names relative to it) with the
// content of the files.
std::map<std::string, std::string> contents(const path& folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = testing::fs::recursive_directory_iterator(folder, ec);
         it != testing::fs::recursive_directory_iterator(); ++it) {
        const std::string name = testing::fs::relative(it->path(), folder).string();
        found[name] = it->is_regular_file() ? readText(it->path().string()) : "(folder)";
    }
    return found;
}

void writeSet(OutputSet& set, const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files)
        writeFile(set.stagingPath(name), text);
}

TEST(OutputSet, ReplaceLeavesTheNewSetAndTheUserFiles) {
    struct Case {
        const char* name;
        bool folderExists;
        std::map<std::string, std::string> before; // in the folder
        std::map<std::string, std::string> after;
    };
    const std::map<std::string, std::string> fresh = {{"a.set", "new a"}, {"b.set", "new b"}};
    const Case cases[] = {
        {"folder missing", false, {}, fresh},
        {"empty folder", true, {}, fresh},
        {"earlier set, one file more", true, {{"a.set", "old a"}, {"c.set", "old c"}}, fresh},
        {"earlier set and a file of the user",
         true,
         {{"a.set", "old a"}, {"c.set", "old c"}, {"notes.txt", "mine"}},
         {{"a.set", "new a"}, {"b.set", "new b"}, {"notes.txt", "mine"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const path out = dir.path / "deeper" / "out";
        if (c.folderExists)
            testing::fs::create_directories(out);
        for (const auto& [name, text] : c.before)
            writeFile((out / name).string(), text);

        OutputSet set(out.string(), "test", isSetFile, OutputSet::Mode::Replace);
        std::string error;
        ASSERT_TRUE(set.begin(&error)) << error;
        writeSet(set, fresh);
        // Until the commit the folder is as it was, but for its lock file
        // (a missing folder is made for it) and a staging folder inside it
        // when it is shared with the user's files.
        std::map<std::string, std::string> now = contents(out);
        std::erase_if(now, [](const auto& entry) { return entry.first[0] == '.'; });
        EXPECT_EQ(now, c.before);
        ASSERT_TRUE(set.commit(&error)) << error;

        EXPECT_EQ(contents(out), c.after);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"deeper"});
        EXPECT_EQ(contents(dir.path / "deeper").size(), c.after.size() + 1); // no staging
        EXPECT_EQ(set.names(), (std::vector<std::string>{"a.set", "b.set"}));
        EXPECT_EQ(set.finalPath("a.set"), (out / "a.set").string());
    }
}

TEST(OutputSet, DiscardKeepsTheEarlierSet) {
    TempDir dir;
    const path out = dir.path / "out";
    testing::fs::create_directories(out);
    writeFile((out / "a.set").string(), "old a");
    for (bool explicitly : {true, false}) {
        SCOPED_TRACE(explicitly ? "discard" : "destructor");
        {
            OutputSet set(out.string(), "test", isSetFile, OutputSet::Mode::Replace);
            ASSERT_TRUE(set.begin(nullptr));
            writeSet(set, {{"a.set", "new a"}, {"b.set", "new b"}});
            if (explicitly)
                set.discard();
        }
        EXPECT_EQ(contents(dir.path), (std::map<std::string, std::string>{{"out", "(folder)"},
                                                                          {"out/a.set", "old a"}}));
    }
    // Folders made for a missing one go again.
    {
        OutputSet set((dir.path / "x" / "y" / "out").string(), "test", isSetFile,
                      OutputSet::Mode::Replace);
        ASSERT_TRUE(set.begin(nullptr));
        writeSet(set, {{"a.set", "new a"}});
    }
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out"});
}

// What a killed run leaves is cleared away or completed by the next one,
// which touches nothing of the user's and nothing of a run still going.
TEST(OutputSet, NextRunClearsWhatAKilledRunLeft) {
    TempDir dir;
    const path out = dir.path / "out";
    testing::fs::create_directories(out);
    writeFile((out / "a.set").string(), "old a");
    writeFile((out / "c.set").string(), "old c");
    auto stagingFolders = [&dir] {
        int found = 0;
        for (const auto& entry : testing::fs::recursive_directory_iterator(dir.path))
            found += entry.is_directory() &&
                     entry.path().filename().string().find("test-staging.") != std::string::npos;
        return found;
    };
    // Killed before the commit: once in a folder of its own, once beside a
    // file of the user (staged inside the folder).
    for (const char* userFile : {"", "notes.txt"}) {
        SCOPED_TRACE(*userFile ? "staged inside" : "staged beside");
        if (*userFile) {
            writeFile((out / userFile).string(), "mine");
            writeFile((out / ".test-staging.notes").string(), "mine"); // no staging folder
        }
        const pid_t child = fork();
        if (child == 0) {
            OutputSet set(out.string(), "test", isSetFile, OutputSet::Mode::Replace);
            bool begun = set.begin(nullptr);
            writeFile(set.stagingPath("a.set"), "killed a");
            writeFile(set.stagingPath("a.set.12.0.tmp"), "half");
            std::_Exit(begun ? 0 : 1); // no destructor: as if killed
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(stagingFolders(), 1); // the earlier one cleared by this run
    }
    // Killed while moving a complete set in: a.set is in, b.set not yet.
    const path moving = out / ".test-staging.99999.7";
    testing::fs::create_directories(moving);
    writeFile((out / "a.set").string(), "new a");
    writeFile((moving / "b.set").string(), "new b");
    writeFile((moving / ".complete").string(), "a.set\nb.set\n");

    // A run going on is left alone.
    auto going =
        std::make_unique<OutputSet>(out.string(), "test", isSetFile, OutputSet::Mode::Replace);
    ASSERT_TRUE(going->begin(nullptr));
    OutputSet next(out.string(), "test", isSetFile, OutputSet::Mode::Replace);
    next.recover();

    std::map<std::string, std::string> expected = {{"out", "(folder)"},
                                                   {"out/a.set", "new a"},
                                                   {"out/b.set", "new b"},
                                                   {"out/notes.txt", "mine"},
                                                   {"out/.test-staging.notes", "mine"}};
    std::map<std::string, std::string> found = contents(dir.path);
    ASSERT_TRUE(testing::fs::exists(going->stagingPath("")));
    found.erase(testing::fs::relative(path(going->stagingPath("")), dir.path).string());
    EXPECT_EQ(found.erase("out/.vantrel.lock"), 1u); // its lock
    EXPECT_EQ(found, expected);
    going.reset();
    EXPECT_EQ(contents(dir.path), expected);
}

// A set that joins a folder takes names that nobody holds: a name taken
// while the set was staged fails the whole set, and the file that took it
// stays as it is.
TEST(OutputSet, AddNeverTakesANameInUse) {
    TempDir dir;
    writeFile(dir.file("keep.set"), "theirs");
    {
        OutputSet set(dir.path.string(), "test", isSetFile, OutputSet::Mode::Add);
        std::string error;
        ASSERT_TRUE(set.begin(&error)) << error;
        writeSet(set, {{"a.set", "new a"}, {"b.set", "new b"}});
        ASSERT_TRUE(set.commit(&error)) << error;
    }
    OutputSet set(dir.path.string(), "test", isSetFile, OutputSet::Mode::Add);
    std::string error;
    ASSERT_TRUE(set.begin(&error)) << error;
    writeSet(set, {{"c.set", "new c"}, {"d.set", "new d"}});
    writeFile(dir.file("d.set"), "taken meanwhile");
    EXPECT_FALSE(set.commit(&error));
    EXPECT_EQ(error, dir.file("d.set") + ": File exists");
    set.discard();
    EXPECT_EQ(contents(dir.path), (std::map<std::string, std::string>{{"a.set", "new a"},
                                                                      {"b.set", "new b"},
                                                                      {"d.set", "taken meanwhile"},
                                                                      {"keep.set", "theirs"}}));
    // The folder must be there.
    OutputSet missing(dir.file("missing"), "test", isSetFile, OutputSet::Mode::Add);
    EXPECT_FALSE(missing.begin(&error));
    EXPECT_EQ(error, dir.file("missing") + ": No such file or directory");
}

// The writers stop at a cancel and leave nothing: the PNG writer, the data
// file and the map export.
TEST(OutputSet, CancelledWritesLeaveNothing) {
    TempDir dir;
    const std::atomic<bool> cancel{true};
    testing::TestOwner owner(8);
    trMessageCapture capture;
    std::string reason;
    const std::vector<uint8_t> rows(64, 7);
    EXPECT_FALSE(writePng(dir.file("a.png"), 8, 8, 8, 1, rows.data(), &reason, &cancel));
    EXPECT_EQ(reason, "interrupted");
    reason.clear();
    EXPECT_FALSE(writeErosionData(owner, dir.file("a.erd"), &reason, {}, &cancel));
    EXPECT_EQ(reason, "interrupted");
    MapExport report;
    EXPECT_FALSE(exportMaps(owner.erosion, false, dir.file("m.[map].png"), &report, &cancel));
    EXPECT_TRUE(report.written.empty());
    EXPECT_TRUE(dir.entries().empty());
    // The data file's start is logged; a cancel is no writing error.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Vantrel: writing erosion data to " +
                                                        dir.file("a.erd") + "..."});
}

} // namespace
} // namespace vantrel
