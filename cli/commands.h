// The commands of `vantrel`: erode, info, export and params. Each returns the
// program's exit status; runCommandLine parses the arguments and dispatches.
#pragma once

#include "host/app/heightmap.h"
#include "session/raster_input.h"
#include "session/session.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cli {

constexpr int exitDone = 0;
constexpr int exitFailure = 1; // a bad input file, an unreadable or unwritable path
constexpr int exitUsage = 2;
constexpr int exitAborted = 130;

// The most worker threads a run takes.
constexpr int32_t maxThreads = 1024;

struct ErodeOptions {
    std::string input;           // empty: the demo terrain; "-": standard input
    std::string inputRecordedAs; // how run.json names the input when not by its file
    std::optional<HeightRange> heightRange;
    std::vector<std::string> assignments; // NAME=VALUE, in order
    int32_t threads = 0;                  // 0: the hardware threads
    std::string outDir = "vantrel-out";
    bool force = false;
    bool quiet = false;
    bool deterministic = false;     // the same result on any number of threads
    bool window = false;            // the progress window in place of the terminal bar
    session::RasterChoice raster;   // --crop, --region
    std::string mapsFormat = "png"; // --maps-format: png or tif
    std::string project;            // also save the session as this project; empty: none
    // --params: a run.json or a project whose settings this run repeats;
    // what the options below say was given explicitly wins.
    std::string params;
    struct Given {
        bool input = false, heightRange = false, choice = false, threads = false,
             deterministic = false, mapsFormat = false, heightFormats = false, maps = false;
    } given;
    std::vector<std::string> heightFormats; // --height-format; empty: the default
    std::vector<std::string> maps;          // --maps; empty: the default
};

int erodeCommand(const ErodeOptions& options);
// path: an erosion data file, a project or a raster; heightRange: the heights
// of black and white, for a PNG image only.
int infoCommand(const std::string& path, const std::optional<HeightRange>& heightRange = {});
int exportCommand(const std::string& path, const std::string& pattern,
                  const std::string& mapsFormat = "png", bool quiet = false);
int paramsCommand();

// Parses "LO:HI" (finite, LO below HI).
bool parseHeightRange(const std::string& text, HeightRange& range, std::string& error);

// Ctrl-C and SIGTERM, as runCommandLine handles them for the whole program:
// until stopWorkOnInterrupt a first signal ends the program at once (nothing
// has been made yet); from then on it sets interruptFlag, which the work
// polls, and a second one ends the program.
void stopWorkOnInterrupt();
const std::atomic<bool>* interruptFlag();

// A command's session options: the plug-in folder (empty: the default) and
// the update service and download page the program was given.
session::Options commandSessionOptions(const std::string& pluginFolder = {});

int runCommandLine(int argc, const char* const* argv);

} // namespace vantrel::cli
