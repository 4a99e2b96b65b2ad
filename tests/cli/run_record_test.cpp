// run.json beside the outputs of `vantrel erode`, and `erode --params` with
// a run.json or a project: the same settings again, the options given
// winning.
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdio>
#include <string>

using namespace vantrel::test;
using Json = nlohmann::json;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Callers check the exit status first: a missing run.json is read as an empty string, which
// Json::parse rejects by throwing.
Json record(const std::string& out) {
    return Json::parse(readFile(out + "/run.json"));
}

// What the system's own tool says of the file.
std::string sha256sum(const std::string& path) {
    // A SHA-256 digest is 32 bytes, printed as 64 hex digits at the start of the tool's line, so
    // reading exactly 64 characters leaves out the file name that follows.
    std::string digest(64, '\0');
    // The single quotes keep a path with spaces as one shell word; the path itself must hold no
    // single quote.
    FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    // A pipe that did not open or a short read gives an empty digest, so the comparison with the
    // recorded hash fails instead of seeing a half-filled string.
    if (!pipe || std::fread(digest.data(), 1, digest.size(), pipe) != digest.size())
        digest.clear();
    if (pipe)
        pclose(pipe);
    return digest;
}

// A 64 x 64 PNG input of hills and valleys: the height picture of a short
// run on the demo terrain.
std::string makeInput(const ScratchFolder& scratch) {
    // The folder stays for the rest of the test, which later takes demo/height.r32 and
    // demo/maps.flow.png from it as other inputs.
    const std::string out = scratch / "demo";
    const RunResult r = runProgram({"erode", "--quiet", "--out", out, "--set",
                                    "heightmap_resolution=64", "--set", "erosion_duration=0"},
                                   scratch);
    // An ASSERT would not compile here, since it returns without a value. If the run failed, the
    // copy below throws for want of height.png and ends the test there.
    EXPECT_EQ(r.status, 0) << r.err;
    // The input is a copy, so a test can overwrite it without touching the outputs in the demo
    // folder.
    fs::copy_file(out + "/height.png", scratch / "input.png");
    return scratch / "input.png";
}

} // namespace

// The record of a run says what made it; --params with it repeats the run in
// deterministic mode byte for byte, on another thread count; a later --set
// and explicit options win.
TEST(RunRecord, DescribesTheRunAndRepeatsIt) {
    ScratchFolder scratch;
    const std::string input = makeInput(scratch), first = scratch / "first";
    RunResult r = runProgram({"erode",
                              "--quiet",
                              "--deterministic",
                              "--threads",
                              "3",
                              "--input",
                              input,
                              "--height-range",
                              "100:900",
                              "--region",
                              "8,4,48",
                              "--out",
                              first,
                              "--set",
                              "heightmap_resolution=96",
                              "--set",
                              "talus_angle=40",
                              "--set",
                              "enable_thermal_erosion=true",
                              "--set",
                              "seed=321",
                              "--maps-format",
                              "tif",
                              "--height-format",
                              "r32,exr",
                              "--maps",
                              "flow,normal"},
                             scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = record(first);
    EXPECT_EQ(j["format"], "vantrel run");
    EXPECT_EQ(j["program"], "vantrel " VANTREL_VERSION);
    EXPECT_EQ(j["input"]["file"], input);
    // The expected hash comes from a separate tool, so the program's own hashing is not checked
    // against itself.
    EXPECT_EQ(j["input"]["sha256"], sha256sum(input));
    EXPECT_EQ(j["crop"], false);
    EXPECT_EQ(j["region"], Json::array({8, 4, 48}));
    EXPECT_EQ(j["height_range"], Json::array({100.0, 900.0}));
    // No option above sets the area, so this position and size are the defaults, recorded even
    // when not asked for.
    EXPECT_EQ(j["area"]["position"], Json::array({0.0, 0.0}));
    EXPECT_EQ(j["area"]["size"], 10000.0);
    EXPECT_EQ(j["resolution"], 96);
    EXPECT_EQ(j["seed"], 321);
    // Values are kept as text, just as --set gave them. The seed also came through --set but has a
    // field of its own, so it must not appear here a second time.
    EXPECT_EQ(j["parameters"], Json::parse(R"({"heightmap_resolution": "96",
        "enable_thermal_erosion": "true", "talus_angle": "40"})"));
    EXPECT_EQ(j["threads"], 3);
    EXPECT_EQ(j["deterministic"], true);
    EXPECT_EQ(j["outputs"], Json::parse(R"({"maps_format": "tif",
        "height_formats": ["r32", "exr"], "maps": ["flow", "normal"]})"));
    // Durations differ from run to run, so just their presence as numbers can be checked.
    for (const char* phase : {"reading", "sampling", "eroding", "writing"})
        EXPECT_TRUE(j["seconds"][phase].is_number()) << phase;

    // On every thread, the same bytes.
    const std::string again = scratch / "again";
    // No --threads is given: the first run used 3, but a deterministic run does not depend on the
    // count, so the repeat is free to use another.
    r = runProgram({"erode", "--quiet", "--params", first + "/run.json", "--out", again}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seed 321\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files into the test
    // log.
    EXPECT_TRUE(readFile(again + "/erosion.erd") == readFile(first + "/erosion.erd"));
    Json repeated = record(again), original = j;
    cpu_set_t cpus;
    // The affinity mask counts the processors this process may use, not those installed: on a
    // 16-processor machine limited to 4, the expected count is 4.
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    EXPECT_EQ(repeated["threads"], CPU_COUNT(&cpus)); // the machine's

    // Timings vary and the thread counts may differ (3 against the machine's), so both go before
    // the comparison. Everything else must match, including the input's path and hash. The erasing
    // works on copies, so j stays whole.
    for (Json* each : {&repeated, &original})
        each->erase("seconds"), each->erase("threads");
    EXPECT_EQ(repeated, original);
    EXPECT_TRUE(fs::exists(again + "/maps.flow.tif"));
    EXPECT_TRUE(fs::exists(again + "/height.exr"));

    // A later --set wins, and so do the options given.
    const std::string changed = scratch / "changed";
    // Two settings are overridden, talus_angle from 40 to 30 and the range from 100:900 to 0:1000.
    // The maps, the region and the seed are not mentioned, so they must still come from the
    // record.
    r = runProgram({"erode", "--quiet", "--params", first + "/run.json", "--set", "talus_angle=30",
                    "--height-range", "0:1000", "--out", changed},
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    Json c = record(changed);
    EXPECT_EQ(c["parameters"]["talus_angle"], "30");
    EXPECT_EQ(c["outputs"]["maps"], Json::array({"flow", "normal"}));
    EXPECT_EQ(c["height_range"], Json::array({0.0, 1000.0}));
    EXPECT_EQ(c["region"], Json::array({8, 4, 48}));
    EXPECT_EQ(c["seed"], 321);
    // The record alone could show the new angle without the run having used it; different erosion
    // data shows that the overrides reached the result.
    EXPECT_FALSE(readFile(changed + "/erosion.erd") == readFile(first + "/erosion.erd"));
    // Another input takes none of the first one's range or square.
    r = runProgram({"erode", "--quiet", "--params", first + "/run.json", "--input",
                    scratch / "demo/height.r32", "--out", scratch / "raw"},
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    c = record(scratch / "raw");
    EXPECT_EQ(c["input"]["file"], scratch / "demo/height.r32");
    // The square 8,4,48 was chosen for the first input, so it must not be carried over to this
    // one.
    EXPECT_EQ(c["region"], nullptr);
    EXPECT_NE(c["height_range"], Json::array({100.0, 900.0}));

    // An input changed since is said, and the run goes on.
    fs::copy_file(scratch / "demo/maps.flow.png", input, fs::copy_options::overwrite_existing);
    r = runProgram(
        {"erode", "--quiet", "--params", first + "/run.json", "--out", scratch / "changed-input"},
        scratch);
    // Not an ASSERT, so the warning is still checked, and the error output shown, if the status is
    // wrong.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "vantrel: --params " + first + "/run.json: " + input +
                                    " has changed since that run (its SHA-256 differs)"))
        << r.err;
}

// A run on one thread without --deterministic repeats only on one thread:
// --params takes that count; a project gives the input, the parameters, the
// mask image and the seed.
TEST(RunRecord, OneThreadAndProjectsRepeat) {
    ScratchFolder scratch;
    const std::string input = makeInput(scratch), first = scratch / "first";
    // One run leaves both files that are repeated below, run.json in its output folder and p.json
    // through --project. The input picture also serves as the mask, so its path must survive in
    // the parameters as well.
    RunResult r = runProgram({"erode", "--quiet", "--threads", "1", "--input", input, "--out",
                              first, "--project", scratch / "p.json", "--set",
                              "heightmap_resolution=384", "--set", "erosion_duration=0.05", "--set",
                              "mask_by_shader=true", "--set", "mask_shader=" + input},
                             scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(first)["parameters"]["mask_shader"], input);
    // No --threads here: the count of 1 has to come from the record, or the bytes compared below
    // could differ.
    r = runProgram(
        {"erode", "--quiet", "--params", first + "/run.json", "--out", scratch / "again"}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(scratch / "again")["threads"], 1);
    EXPECT_TRUE(readFile(scratch / "again/erosion.erd") == readFile(first + "/erosion.erd"));

    // Unlike the repeat from run.json, this one names the thread count itself, because without
    // --deterministic the match needs a single thread.
    r = runProgram({"erode", "--quiet", "--threads", "1", "--params", scratch / "p.json", "--out",
                    scratch / "from-project"},
                   scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    Json fromProject = record(scratch / "from-project"), original = record(first);
    EXPECT_TRUE(readFile(scratch / "from-project/erosion.erd") == readFile(first + "/erosion.erd"));
    // Just the timings are dropped. The thread count stays in the comparison, since both runs used
    // 1.
    for (Json* each : {&fromProject, &original})
        each->erase("seconds");
    EXPECT_EQ(fromProject, original);
}

// A file that cannot be repeated is named with what is wrong, and nothing
// runs.
TEST(RunRecord, BadParamsFilesRunNothing) {
    ScratchFolder scratch;
    const std::string good = scratch / "good";
    // An ASSERT, because the cases below are built from this run's record.
    ASSERT_EQ(
        runProgram({"erode", "--quiet", "--out", good, "--set", "heightmap_resolution=64"}, scratch)
            .status,
        0);
    const Json valid = record(good);
    // Returns the valid record with one key replaced, so that a refusal can be put down to that
    // key. In the braces passed as values, pairs that begin with a string become an object,
    // {{"droplets", "3"}} giving {"droplets": "3"}, while {5, 1} becomes an array.
    auto with = [&valid](const char* key, Json value) {
        Json j = valid;
        j[key] = value;
        return j.dump();
    };
    // Taking a key away needs a copy of its own, as the helper above can just set one.
    Json noSeed = valid;
    noSeed.erase("seed");
    const struct Case {
        const char* name;
        std::string content; // empty: no file
        const char* message;
    } cases[] = {
        {"missing", "", ": No such file or directory"},
        {"not JSON", "heights 1 2 3", "neither a run record (run.json) nor a project"},
        {"another format", R"({"format": "other"})", "neither a run record"},
        {"no seed", noSeed.dump(), ": the run record has no \"seed\""},
        {"seed of text", with("seed", "12"), "\"seed\" must be a whole number"},
        {"newer", with("version", 9), "run record version 9 is newer than this program reads"},
        {"unknown parameter", with("parameters", {{"droplets", "3"}}),
         ": droplets=3: unknown parameter \"droplets\""},
        {"own file", with("parameters", {{"datafile", "x.erd"}}),
         "\"datafile\" is set by the program itself"},
        {"bad value", with("parameters", {{"talus_angle", "steep"}}), "talus_angle=steep: "},
        {"bad range", with("height_range", {5, 1}), "LO must lie below HI"},
        {"unknown height format",
         with("outputs",
              {{"maps_format", "png"}, {"height_formats", {"r8"}}, {"maps", Json::array()}}),
         ": --height-format \"r8\" is not one of"},
        {"project without node", R"({"format": "vantrel project", "version": 1, "nodes": []})",
         "the project holds no Vantrel node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = scratch / "params.json";
        // The cases share one file name. Removing it first keeps an earlier case's content from
        // standing in for a file meant to be missing; removing a file that is not there is no
        // error.
        fs::remove(file);
        if (!c.content.empty())
            writeFile(file, c.content);
        const RunResult r =
            runProgram({"erode", "--quiet", "--params", file, "--out", scratch / "out"}, scratch);
        EXPECT_EQ(r.status, 1);
        // The message must name the option and the file, whatever is wrong inside; the next check
        // looks for the case's own reason.
        EXPECT_TRUE(contains(r.err, "vantrel: --params " + file)) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
        // The refusal has to come before the output folder is made. As the cases share this
        // folder, one that created it would make the later ones fail here too.
        EXPECT_FALSE(fs::exists(scratch / "out"));
    }
    // run.json is one of the outputs that --force must allow to replace.
    fs::create_directories(scratch / "only-record");
    // The record is the folder's sole file, so nothing else can cause the refusal.
    writeFile(scratch / "only-record/run.json", "{}");
    const RunResult r = runProgram({"erode", "--quiet", "--out", scratch / "only-record"}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "(run.json); use --force")) << r.err;
}
