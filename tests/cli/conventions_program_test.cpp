// The command line's conventions, driven as a user drives the program: help
// as a command, errors that begin with "vantrel:" and name options in the
// order given, --quiet on every command, standard input and output as "-",
// render's refusal of names it does not write, and what info and export say
// of grey levels, sections and patterns without [map].
#include "cli/standard_input.h"
#include "test_support.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

using namespace vantrel::test;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The eight bytes that open a PNG file. None of them is zero, so building the string from a
// literal keeps them all.
const std::string pngSignature = "\x89PNG\r\n\x1a\n";

// While it lives the program's temporary files go into a folder of the test,
// so that anything left behind shows.
class TemporaryFolder {
public:
    // Declare it after the ScratchFolder it is given: locals go in reverse order, so TMPDIR is put
    // back before that object is destroyed. The variable belongs to the whole process, so two of
    // these must not overlap unless they are nested.
    explicit TemporaryFolder(const ScratchFolder& scratch) : path(scratch / "tmp") {
        fs::create_directories(path);
        // The old value is copied into a string before setenv runs, since the pointer getenv
        // returns may no longer hold once the variable changes.
        const char* previous = std::getenv("TMPDIR");
        if (previous)
            before = previous;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    // Tells a variable that was not set from one that was: the first is removed again, the second
    // gets its old text back, even if that was empty.
    ~TemporaryFolder() {
        if (before)
            ::setenv("TMPDIR", before->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // True while the folder has no entry at all. is_empty throws if the folder itself is gone, so
    // a program that deleted it would fail the test too.
    bool empty() const { return fs::is_empty(path); }

    std::string path;

private:
    // Without a value when TMPDIR was not set at construction.
    std::optional<std::string> before;
};

} // namespace

// One small erosion makes the data file, the images and the project that the table and the blocks
// after it read. They share one folder, so each case that writes takes an output name of its own,
// and a case that overwrote the first run's files would disturb the later ones.
TEST(Conventions, OfTheProgram) {
    ScratchFolder scratch;
    const TemporaryFolder temporary(scratch);
    const std::string o = scratch / "o", project = scratch / "p.json";
    // An ASSERT, as nearly all that follows reads this run's files. The small grid keeps the run
    // short.
    ASSERT_EQ(runProgram({"erode", "--quiet", "--out", o, "--project", project, "--set",
                          "heightmap_resolution=64", "--set", "seed=3", "--threads", "1"},
                         scratch)
                  .status,
              0);
    const std::string erd = o + "/erosion.erd", png = o + "/height.png", r32 = o + "/height.r32";
    // Twelve bytes are three cells of four bytes, and three is not a square number, so no square
    // grid fits them.
    writeFile(scratch / "bad.r32", std::string(12, '\0'));
    // Sixteen samples for 4 x 4 pixels, the smallest 10 and the largest 200. With the range 0:255
    // one grey level is one unit of height, so info has to give 10 to 200 for both the levels and
    // the heights.
    ASSERT_TRUE(
        writeTestPng(scratch / "grey8.png", 4, 4, 8, PNG_COLOR_TYPE_GRAY,
                     {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 200}));
    // File names are joined to this with a plain +, so it has to end in a separator.
    const std::string at = scratch / "";

    // The cases fill these fields by position: one that needs a later field, such as quiet, has to
    // spell out those before it, and a field added in the middle would shift them all. The
    // defaults let the short cases stop early.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out = {}, err = {}; // parts each holds
        // Left empty, it is not looked for.
        std::string absent = {};                     // a part neither holds
        std::string input = "/dev/null";             // standard input
        bool quiet = false;                          // nothing on standard error
    };
    // Status 2 is a command line refused as it stands, 1 a run that failed on its input, 0
    // success. Several pairs give the same two options in both orders: with --maps-format jpg
    // before --threads 0 the error must name the format and not mention --threads, and the other
    // way round when they are swapped.
    const Case cases[] = {
        // Errors: "vantrel:" first, the help to read, options in the order given.
        {"no command", {}, 2, {}, {"vantrel: a command is required: erode, info,"}},
        {"unknown command", {"frob"}, 2, {}, {"vantrel: \"frob\" is no command; the commands"}},
        {"help of no command", {"help", "frob"}, 2, {}, {"vantrel: help: \"frob\" is no command"}},
        {"unknown command of tiles",
         {"tiles", "frob"},
         2,
         {},
         {"vantrel: \"frob\" is no tiles command; the tiles commands are plan, run"}},
        {"no command of tiles", {"tiles"}, 2, {}, {"vantrel: tiles: a command is required: plan"}},
        {"excluded in a command of tiles",
         {"tiles", "run", at + "plan", "--all", "--tile", "0"},
         2,
         {},
         {"vantrel: --all excludes --tile"}},
        {"the help of a command of tiles",
         {"tiles", "run", at + "plan", "--jobs", "2"},
         2,
         {},
         {"vantrel: --jobs requires --all (vantrel tiles run --help lists the options)"}},
        {"a plan's unknown parameter",
         {"tiles", "plan", "--demo", "--size", "256", "--tile", "128", "--halo", "8", "--out",
          at + "plan1", "--set", "bogus=1"},
         2,
         {},
         {"vantrel: --set bogus=1: unknown parameter \"bogus\" (vantrel params lists them)"}},
        {"a plan's tiles that do not divide its size",
         {"tiles", "plan", "--demo", "--size", "256", "--tile", "100", "--halo", "8", "--out",
          at + "plan2"},
         2,
         {},
         {"vantrel: --tile 100 must divide --size 256"}},
        {"unknown option",
         {"erode", "--nope"},
         2,
         {},
         {"vantrel: the following argument was not expected: --nope (vantrel help erode lists "
          "the options)"}},
        {"conversion",
         {"render", project, "--out", at + "x.png", "--samples", "many"},
         2,
         {},
         {"vantrel: ", "--samples", "vantrel help render"}},
        {"excluded, region first",
         {"erode", "--region", "0,0,8", "--crop"},
         2,
         {},
         {"vantrel: --region excludes --crop"}},
        {"excluded, crop first",
         {"erode", "--crop", "--region", "0,0,8"},
         2,
         {},
         {"vantrel: --crop excludes --region"}},
        {"first bad option: format",
         {"erode", "--maps-format", "jpg", "--threads", "0"},
         2,
         {},
         {"vantrel: --maps-format: jpg not in"},
         "--threads"},
        {"first bad option: threads",
         {"erode", "--threads", "0", "--maps-format", "jpg"},
         2,
         {},
         {"vantrel: --threads: 0 is not between 1 and 1024"},
         "--maps-format"},
        {"first option not for the top view",
         {"render", project, "--out", at + "x.png", "--view", "top", "--fov", "30", "--camera",
          "1,2,3"},
         2,
         {},
         {"vantrel: --fov: only for the perspective view"},
         "--camera"},
        {"camera on its target, target first",
         {"render", project, "--out", at + "x.png", "--target", "1,2,3", "--camera", "1,2,3"},
         2,
         {},
         {"vantrel: --target and --camera: the same point"}},
        {"crop without a raster",
         {"erode", "--crop"},
         2,
         {},
         {"vantrel: --crop: chooses a square"},
         "--region"},
        // render writes what its name says, or a PNG to standard output.
        {"render to an extension it does not write",
         {"render", project, "--out", at + "r.jpg"},
         2,
         {},
         {"vantrel: --out " + at +
          "r.jpg: render does not write .jpg images; render writes "
          ".png (PNG) and .exr (OpenEXR)"}},
        {"render to a name without extension",
         {"render", project, "--out", at + "image"},
         2,
         {},
         {"the name has no extension"}},
        {"render to standard output",
         {"render", project, "--out", "-", "--size", "32x24", "--quiet"},
         0,
         {pngSignature},
         {},
         "wrote",
         "/dev/null",
         true},
        // --quiet on every command; without it the reader's lines show.
        {"info", {"info", erd}, 0, {}, {"Vantrel: reading erosion data from"}},
        {"info, quiet", {"info", erd, "--quiet"}, 0, {"version 2"}, {}, "", "/dev/null", true},
        {"export, quiet",
         {"export", "--quiet", erd, at + "q.[map].png"},
         0,
         {},
         {},
         "wrote",
         "/dev/null",
         true},
        {"params, quiet",
         {"params", "--quiet"},
         0,
         {"heightmap_resolution"},
         {},
         "",
         "/dev/null",
         true},
        {"plugins, quiet", {"plugins", "--quiet"}, 0, {"Vantrel"}, {}, "", "/dev/null", true},
        {"project, quiet",
         {"project", project, "--quiet"},
         0,
         {"node \"Vantrel\""},
         {},
         "",
         "/dev/null",
         true},
        {"render, quiet",
         {"render", project, "--out", at + "quiet.png", "--size", "16x16", "--quiet"},
         0,
         {},
         {},
         "wrote",
         "/dev/null",
         true},
        // A heightmap on standard input; its faults name standard input.
        {"r32 on standard input, bad",
         {"erode", "--input", "-", "--out", at + "bad"},
         1,
         {},
         {"vantrel: standard input: 12 bytes are not a square number of four-byte cells"},
         "vantrel-stdin",
         scratch / "bad.r32"},
        {"nothing on standard input",
         {"erode", "--input", "-", "--out", at + "none"},
         1,
         {},
         {"vantrel: standard input is empty"}},
        {"standard input in a project",
         {"erode", "--input", "-", "--project", at + "x.json"},
         2,
         {},
         {"vantrel: --project: a project names its input file"}},
        // What info and export say.
        {"info on a PNG without a range",
         {"info", png},
         0,
         {"grey levels ", " of 0 to 65535; heights only with --height-range LO:HI"},
         {},
         "\nheights "},
        {"info on a PNG with a range",
         {"info", png, "--height-range", "0:1000"},
         0,
         {"grey levels ", "\nheights ", " (black 0, white 1000)\n"},
         {}},
        {"info on an 8-bit PNG with a range",
         {"info", scratch / "grey8.png", "--height-range", "0:255"},
         0,
         {"grey levels 10 to 200 of 0 to 255\n", "\nheights 10 to 200 (black 0, white 255)\n"},
         {}},
        {"info range on a data file",
         {"info", erd, "--height-range", "0:1"},
         2,
         {},
         {"vantrel: --height-range: only for a PNG image"}},
        {"info names the sections",
         {"info", erd},
         0,
         {"sections height (H), source height (S), flow (F), deposition (D), wear (W), "
          "streamline (L)\n"},
         {}},
        {"export without [map]",
         {"export", erd, at + "t.png"},
         0,
         {"wrote " + at + "t.flow.png\n"},
         {"vantrel: note: the pattern " + at +
          "t.png holds no [map], so each map's name was "
          "added to it (" +
          at + "t.flow.png)"}},
        {"export with [map]",
         {"export", erd, at + "m.[map].png"},
         0,
         {"wrote " + at + "m.flow.png"},
         {},
         "note"},
        {"export of the heights as GeoTIFF maps",
         {"export", erd, "-", "--maps-format", "tif"},
         2,
         {},
         {"vantrel: --maps-format tif: the maps go into files"}},
        {"export's help", {"export", "--help"}, 0, {"PNG images", "GeoTIFF images"}, {}},
    };
    for (const Case& c : cases) {
        // Names the case in each failure below, since all of them report from the same lines.
        SCOPED_TRACE(c.what);
        const RunResult r = runProgram(c.args, scratch, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& part : c.out)
            EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
        for (const std::string& part : c.err)
            EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.err;
        // The guard is needed: find reports an empty part as present in any text, so without it
        // each case that leaves absent out would fail.
        if (!c.absent.empty()) {
            EXPECT_FALSE(contains(r.out, c.absent)) << r.out;
            EXPECT_FALSE(contains(r.err, c.absent)) << r.err;
        }
        if (c.quiet) {
            EXPECT_EQ(r.err, "");
        }
        // A usage error is the program's alone: each of its lines says so.
        if (c.status == 2) {
            // A blank line fails here as well. No line at all would pass, but each case with
            // status 2 also lists a part that standard error must hold.
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.starts_with("vantrel: ")) << line;
        }
        // Checked after each case, so that a leftover is charged to the command that made it,
        // failed runs included.
        EXPECT_TRUE(temporary.empty());
    }
    // The two refused render commands must not have created the files they were asked for.
    EXPECT_FALSE(fs::exists(scratch / "r.jpg"));
    EXPECT_FALSE(fs::exists(scratch / "image"));

    // A short pattern relative to the working folder exports as a long one.
    {
        // The working folder belongs to the whole process, so it is put back straight after the
        // run, before the checks. The data file's path has to hold from the other folder too.
        const fs::path before = fs::current_path();
        fs::current_path(scratch.path);
        const RunResult r = runProgram({"export", erd, "a.png"}, scratch);
        fs::current_path(before);
        EXPECT_EQ(r.status, 0) << r.err;
        // The pattern has no [map], so the map's name goes in before the extension: a.png becomes
        // a.flow.png, printed as given, with no folder in front.
        EXPECT_TRUE(contains(r.out, "wrote a.flow.png\n")) << r.out;
        EXPECT_TRUE(fs::exists(scratch / "a.streamline.png"));
    }

    // export's "-" writes the heights as erode's height.r32 holds them.
    {
        const RunResult r = runProgram({"export", erd, "-", "--quiet"}, scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Compared byte for byte, zero bytes included, so a single line of text mixed into
        // standard output would fail it.
        EXPECT_EQ(r.out, readFile(r32));
    }

    // help prints what --help prints.
    for (std::string command : {"", "erode", "info", "export", "render", "studio", "help"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> help = {"help"}, flag = {"--help"};
        // Builds the two spellings: for erode, "help erode" against "erode --help". The empty
        // entry leaves both lists alone and so compares "help" with "--help".
        if (!command.empty()) {
            help.push_back(command);
            flag.insert(flag.begin(), command);
        }
        const RunResult byCommand = runProgram(help, scratch);
        const RunResult byFlag = runProgram(flag, scratch);
        EXPECT_EQ(byCommand.status, 0);
        EXPECT_EQ(byCommand.out, byFlag.out);
        EXPECT_TRUE(contains(byCommand.out, "Usage: vantrel")) << byCommand.out;
    }

    // A heightmap on standard input erodes as the same file named: a PNG
    // image and raw heights, told apart by their content.
    for (const std::string& input : {png, r32}) {
        SCOPED_TRACE(input);
        // Shared by both runs, which then differ only in --input and --out. The height range is
        // there for the PNG, whose grey levels give heights only with one.
        const std::vector<std::string> run = {
            "erode",     "--quiet", "--set",          "seed=9", "--set", "heightmap_resolution=64",
            "--threads", "1",       "--height-range", "0:1000"};
        std::vector<std::string> named = run, piped = run;
        named.insert(named.end(), {"--input", input, "--out", scratch / "named"});
        piped.insert(piped.end(), {"--input", "-", "--out", scratch / "piped"});
        ASSERT_EQ(runProgram(named, scratch).status, 0);
        const RunResult r = runProgram(piped, scratch, input);
        ASSERT_EQ(r.status, 0) << r.err;
        // --quiet still leaves the seed on standard output, and nothing else.
        EXPECT_EQ(r.out, "seed 9\n");
        EXPECT_EQ(readFile(scratch / "piped/height.r32"), readFile(scratch / "named/height.r32"));
        // Its record names standard input, and repeats the run from it.
        EXPECT_TRUE(contains(readFile(scratch / "piped/run.json"), "\"file\": \"-\""));
        // The options come from the record, but the stream has to be supplied again, as the record
        // holds only "-" for it. The same bytes must give the same data file and no remark on
        // standard error.
        const RunResult again = runProgram({"erode", "--quiet", "--params",
                                            scratch / "piped/run.json", "--out", scratch / "again"},
                                           scratch, input);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(readFile(scratch / "again/erosion.erd"), readFile(scratch / "piped/erosion.erd"));
        // The next run writes to this folder again, and a run refuses a folder that already holds
        // outputs unless --force is given.
        fs::remove_all(scratch / "again");
        // Other bytes on standard input are said to differ from the record's.
        const RunResult other = runProgram({"erode", "--quiet", "--params",
                                            scratch / "piped/run.json", "--out", scratch / "again"},
                                           scratch, input == png ? r32 : png);
        // Changed input is only remarked on: the run goes on and succeeds, and the remark shows in
        // spite of --quiet.
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_TRUE(contains(other.err, "standard input has changed since that run")) << other.err;
        fs::remove_all(scratch / "again");
        EXPECT_TRUE(temporary.empty());
        // The second input uses the same folder names, so they have to be gone before the loop
        // comes round.
        fs::remove_all(scratch / "named");
        fs::remove_all(scratch / "piped");
    }
}

// The spool of standard input stops at its limit and leaves nothing behind;
// within it, the file holds the stream and is named by what it holds.
TEST(Conventions, StandardInputIsSpooledWithinItsLimit) {
    ScratchFolder scratch;
    // SpooledInput runs inside the test process here, so it is this process's own TMPDIR that has
    // to point to the test's folder.
    const TemporaryFolder temporary(scratch);
    // The limit is in bytes and may be reached but not passed. The ending is looked at only where
    // the stream is spooled.
    struct Case {
        std::string bytes;
        uint64_t limit;
        bool spooled;
        const char* ending;
    };
    // The first stream is 8 + 100 = 108 bytes, exactly its limit, and begins as a PNG does. Then
    // 64 bytes against 64 pass and 65 against 64 do not. The last, 3145728 bytes against 2097152,
    // passes its limit by far more than one byte.
    const Case cases[] = {
        {pngSignature + std::string(100, 'x'), 108, true, ".png"},
        {std::string(64, '\0'), 64, true, ".r32"},
        {std::string(65, '\0'), 64, false, ""},
        {std::string(3 << 20, '\0'), 2 << 20, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // Written beside the temporary folder, not in it, so that it does not count as something
        // left behind.
        writeFile(scratch / "stream", c.bytes);
        const int fd = ::open((scratch / "stream").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string error, path;
        {
            // The inner block ends the object's life before the folder is checked: its file has to
            // exist while it is read here and be gone afterwards. The descriptor is closed by the
            // test, after the object.
            vantrel::cli::SpooledInput spooled;
            EXPECT_EQ(spooled.spool(fd, c.limit, error), c.spooled) << error;
            path = spooled.path();
            if (c.spooled) {
                EXPECT_TRUE(path.ends_with(c.ending)) << path;
                EXPECT_EQ(readFile(path), c.bytes);
                // Exactly read and write for the owner: the spooled input must not be open to
                // other users of a shared temporary folder. The mask keeps only the nine
                // permission bits.
                EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
            } else {
                EXPECT_TRUE(contains(error, "standard input: more than ")) << error;
            }
        }
        ::close(fd);
        // Covers both ends: the file of a stream that was spooled is removed with its object, and
        // one cut off at the limit leaves no partial file.
        EXPECT_TRUE(temporary.empty());
    }
}
