#include "cli/commands.h"

#include "cli/command_line.h"
#include "cli/host_commands.h"
#include "cli/output_options.h"
#include "cli/params_listing.h"
#include "cli/progress_bar.h"
#include "cli/render_command.h"
#include "cli/standard_input.h"
#include "cli/studio_command.h"
#include "cli/tiles_command.h"
#include "cli/update_options.h"
#include "host/app/display.h"
#include "host/app/heightmap.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "host/parameter_text.h"
#include "host/shader.h"
#include "io/checksum.h"
#include "io/export.h"
#include "io/output_set.h"
#include "io/raster.h"
#include "io/regular_file.h"
#include "session/outputs.h"
#include "session/session.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace vantrel::cli {

namespace fs = std::filesystem;
using session::Session;
using session::Status;

namespace {

// ---- Ctrl-C and SIGTERM ----
// A first signal asks the phase in progress to stop: sampling and erosion at
// their next test of abortRequested, the writers at their next row or
// section. While an input is read nothing has been made yet, so the program
// ends at once. A second signal ends the program at once in any phase: the
// outputs are staged beside their place, so the output folder holds no
// half-written file, and the next run clears the staging folder away. The
// handler only touches lock-free atomics before it ends the program.
enum class Phase { Reading, Running };
std::atomic<Phase> phase{Phase::Reading};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<Phase>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
    // While the node erodes its own handler comes first: the interrupt is
    // its Abort.
    if (stopRequested.exchange(true) || phase.load() == Phase::Reading) {
        OutputSet::removeLockNow();
        SpooledInput::removeNow();
        _exit(exitAborted);
    }
}

// In place for the whole of the program, from before its arguments are read.
class InterruptHandler {
public:
    InterruptHandler() {
        stopRequested = false;
        phase = Phase::Reading;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInterrupt);
        sigaction(SIGTERM, &action, &previousTerminate);
    }
    ~InterruptHandler() {
        sigaction(SIGINT, &previousInterrupt, nullptr);
        sigaction(SIGTERM, &previousTerminate, nullptr);
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    // The inputs are read: a first signal now stops the work instead.
    static void running() { phase = Phase::Running; }
    static bool interrupted() { return stopRequested.load(); }
    static const std::atomic<bool>* flag() { return &stopRequested; }

private:
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};
};

} // namespace

void stopWorkOnInterrupt() {
    InterruptHandler::running();
}

const std::atomic<bool>* interruptFlag() {
    return InterruptHandler::flag();
}

namespace {

// ---- messages ----

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", SpooledInput::shown(text).c_str());
}

// A failure of the session: said unless the log has said it already.
int failed(const Status& status, int exitStatus = exitFailure) {
    if (!status.logged && !status.error.empty())
        printError(status.error);
    return exitStatus;
}

// Routes the log through the progress bar while it lives; quiet keeps only
// the information messages, which the user must see. The node's phase lines
// start and end the bar's phases.
class LogRouting {
public:
    LogRouting(ProgressBar& bar, bool quiet) : bar(bar), quiet(quiet) {
        previous = trSetMessageSink(
            [this](trMessageKind kind, std::string_view text) { route(kind, std::string(text)); });
    }
    ~LogRouting() { trSetMessageSink(previous); }
    LogRouting(const LogRouting&) = delete;
    LogRouting& operator=(const LogRouting&) = delete;

private:
    void route(trMessageKind kind, std::string text) {
        text = SpooledInput::shown(std::move(text));
        if (kind == trMessageKind::Information) {
            bar.printLine("[info] " + text);
            return;
        }
        // The data file's reason, said as the program's own error.
        constexpr std::string_view cannotWrite = "Vantrel: ...cannot write erosion data \"";
        if (text.starts_with(cannotWrite)) {
            const size_t close = text.find("\": ", cannotWrite.size());
            if (close != std::string::npos) {
                bar.printLine(
                    "vantrel: " + text.substr(cannotWrite.size(), close - cannotWrite.size()) +
                    ": " + text.substr(close + 3));
                return;
            }
        }
        if (text.ends_with(": sampling started..."))
            bar.startPhase("sampling", 0);
        else if (text.ends_with(": eroding started..."))
            bar.startPhase("eroding", 0);
        else if (text.find(" finished: ") != std::string::npos)
            bar.closeWindow();
        if (!quiet)
            bar.printLine(text);
    }

    ProgressBar& bar;
    bool quiet;
    trMessageSink previous;
};

std::string floatText(float v) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

template <class Raster> std::string rangeText(const Raster& grid) {
    auto [lo, hi] = std::minmax_element(grid.data(), grid.data() + grid.size());
    if constexpr (std::is_same_v<typename Raster::value_type, float>)
        return "min " + floatText(*lo) + "  max " + floatText(*hi);
    else
        return "min " + std::to_string(*lo) + "  max " + std::to_string(*hi);
}

// A data file's section by the grid it holds.
std::string sectionName(char marker) {
    switch (marker) {
    case 'H':
        return "height";
    case 'S':
        return "source height";
    case 'F':
        return "flow";
    case 'D':
        return "deposition";
    case 'W':
        return "wear";
    case 'w':
        return "water surface";
    case 'L':
        return "streamline";
    default:
        return "unknown";
    }
}

// What `vantrel info` prints of a data file's result.
void printDataFile(const std::string& path, const session::DataFileResult& result,
                   const ErosionDataReport& report) {
    const LandscapeLayer& layer = *result.layer;
    std::printf("%s\n", path.c_str());
    std::printf("version %d, resolution %d\n", int(report.version), int(report.resolution));
    std::string sections;
    for (char marker : report.sections) {
        sections += sections.empty() ? "" : ", ";
        sections += sectionName(marker) + " (" + marker + ")";
    }
    std::printf("sections %s\n",
                sections.empty() ? "none marked: height, source height, flow, deposition and wear"
                                 : sections.c_str());
    // The unversioned layout holds its five grids without markers.
    std::string markers(report.sections.begin(), report.sections.end());
    if (markers.empty())
        markers = "HSFDW";
    auto found = [&markers](char m) { return markers.find(m) != std::string::npos; };
    if (found('H'))
        std::printf("height        %s\n", rangeText(layer.height).c_str());
    if (found('S') && layer.sourceHeight)
        std::printf("sourceHeight  %s\n", rangeText(*layer.sourceHeight).c_str());
    if (found('F'))
        std::printf("flow          %s\n", rangeText(layer.flow).c_str());
    if (found('D'))
        std::printf("deposition    %s\n", rangeText(layer.deposition).c_str());
    if (found('W'))
        std::printf("wear          %s\n", rangeText(layer.wear).c_str());
    if (found('w') && layer.waterSurface)
        std::printf("waterSurface  %s\n", rangeText(*layer.waterSurface).c_str());
    if (found('L') && layer.streamline)
        std::printf("streamline    %s\n", rangeText(*layer.streamline).c_str());
}

// A data file's heights that are not numbers, said as an error; false when
// there are some.
bool heightsFinite(const std::string& path, const session::DataFileResult& result) {
    const LandscapeLayer& layer = *result.layer;
    const size_t bad = layer.height.nonFiniteCells() +
                       (layer.sourceHeight ? layer.sourceHeight->nonFiniteCells() : 0);
    if (bad > 0)
        printError(path + ": " + std::to_string(bad) + " heights are not finite numbers");
    return bad == 0;
}

// A session with the run settings of a command; null when it cannot be had
// (the error is said).
std::unique_ptr<Session> openSession(const session::Options& options) {
    Status status;
    std::unique_ptr<Session> s = Session::create(options, status);
    if (!s)
        failed(status);
    return s;
}

session::Options sessionOptions(int32_t threads = 0, bool deterministic = false,
                                bool window = false) {
    session::Options options = commandSessionOptions();
    options.run.threads = threads;
    options.run.deterministic = deterministic;
    options.abortFlag = &stopRequested;
    options.progressWindow = window;
    return options;
}

// 1 to maxThreads; a short message for any other whole number (the
// conversion reports the rest).
CLI::Validator threadCountCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
            const bool whole =
                text.size() > sign && std::all_of(text.begin() + long(sign), text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
            if (!whole)
                return {};
            long long n = 0;
            auto result = std::from_chars(text.data(), text.data() + text.size(), n);
            if (result.ec == std::errc() && n >= 1 && n <= maxThreads)
                return {};
            return text + " is not between 1 and " + std::to_string(maxThreads);
        },
        "1.." + std::to_string(maxThreads));
}

// An assignment of the node's parameters, checked before anything runs: an
// unknown name, a value of the wrong kind or a menu value that is none of
// the items.
Status checkErodeAssignment(Session& s, const std::string& assignment) {
    // The node's files are the program's to name: every output of a run goes
    // into --out.
    const std::string name = assignment.substr(0, assignment.find('='));
    if (name == "datafile" || name == "read_now" || name == "export_maps")
        return Status::failure(
            "\"" + name +
            "\" is set by the program itself, which writes the data file and the maps into --out "
            "(vantrel export writes the maps of an existing data file)");
    Status checked = s.checkAssignment(assignment);
    // The node's parameters, as vantrel params lists them: not the host's
    // own switch of every shader.
    if (assignment.starts_with(std::string(trShaderEnableName) + "="))
        checked =
            Status::failure("unknown parameter " + std::string("\"") + trShaderEnableName + "\"");
    if (!checked && checked.error.starts_with("unknown parameter "))
        checked.error += " (vantrel params lists them)";
    return checked;
}

int checkErodeOptions(Session& s, const ErodeOptions& o) {
    for (const std::string& assignment : o.assignments)
        if (Status checked = checkErodeAssignment(s, assignment); !checked) {
            printError("--set " + assignment + ": " + checked.error);
            return exitUsage;
        }
    if (o.input.empty() && (o.raster.crop || o.raster.region)) {
        printError(std::string(o.raster.crop ? "--crop" : "--region") +
                   ": chooses a square of an --input raster; without --input the demo terrain is "
                   "eroded");
        return exitUsage;
    }
    return exitDone;
}

// The input, the node and its assignments, the staging folder of the
// outputs. A bad input file is named before anything runs.
int buildErodeNetwork(Session& s, const ErodeOptions& o) {
    session::InputTerrain input;
    input.file = o.input;
    input.recordedAs = o.inputRecordedAs;
    input.heightRange = o.heightRange;
    input.crop = o.raster.crop;
    input.region = o.raster.region;
    if (Status built = s.newNetwork(input, o.assignments); !built) {
        // A refused assignment is the user's; --set names it.
        if (built.usage)
            built.error = "--set " + built.error;
        return failed(built, built.usage ? exitUsage : exitFailure);
    }
    InterruptHandler::running();
    if (Status begun = s.beginOutputs(); !begun)
        return failed(begun);
    return exitDone;
}

// The settings of the run that --params names, under those given explicitly:
// the input, with its height range and square unless they or another input
// are given; the recorded parameters and seed before the --set ones, which
// win; --deterministic as recorded unless given; the thread count only for
// a run on one thread without --deterministic, the one count that decides
// its bytes (elsewhere it is the machine's). The session takes the run
// settings.
int applyRecordedRun(Session& s, ErodeOptions& o, std::optional<std::string>& inputSha256) {
    session::RecordedRun run;
    if (Status read = s.recordedRun(o.params, run); !read) {
        printError("--params " + read.error);
        return exitFailure;
    }
    for (const std::string& assignment : run.assignments)
        if (Status checked = checkErodeAssignment(s, assignment); !checked) {
            printError("--params " + o.params + ": " + assignment + ": " + checked.error);
            return exitFailure;
        }
    if (run.input && !o.given.input) {
        o.input = *run.input;
        // Compared once the input is there (standard input first spooled).
        inputSha256 = run.inputSha256;
        if (run.heightRange && !o.given.heightRange)
            o.heightRange = run.heightRange;
        if (run.choice && !o.given.choice)
            o.raster = *run.choice;
    }
    o.assignments.insert(o.assignments.begin(), run.assignments.begin(), run.assignments.end());
    if (run.deterministic && !o.given.deterministic)
        o.deterministic = *run.deterministic;
    if (run.threads && *run.threads == 1 && !o.deterministic && !o.given.threads)
        o.threads = 1;
    // The outputs asked for, checked as the options are.
    if (run.mapsFormat && !o.given.mapsFormat) {
        if (*run.mapsFormat != "png" && *run.mapsFormat != "tif") {
            printError("--params " + o.params + ": the maps format " + quotedText(*run.mapsFormat) +
                       " is neither png nor tif");
            return exitFailure;
        }
        o.mapsFormat = *run.mapsFormat;
    }
    auto list = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names)
            text += (text.empty() ? "" : ",") + name;
        return text;
    };
    OutputChoice recorded;
    if (run.heightFormats && !o.given.heightFormats)
        recorded.heightFormatText = list(*run.heightFormats);
    if (run.maps && !o.given.maps)
        recorded.mapsText = list(*run.maps);
    if (std::string error; !parseOutputChoice(recorded, o.mapsFormat, error)) {
        printError("--params " + o.params + ": " + error);
        return exitFailure;
    }
    if (!recorded.heightFormatText.empty())
        o.heightFormats = recorded.heightFormats;
    if (!recorded.mapsText.empty())
        o.maps = recorded.maps;
    session::RunSettings settings = s.runSettings();
    settings.threads = o.threads;
    settings.deterministic = o.deterministic;
    if (Status set = s.setRunSettings(settings); !set)
        return failed(set);
    return exitDone;
}

} // namespace

bool parseHeightRange(const std::string& text, HeightRange& range, std::string& error) {
    size_t colon = text.find(':');
    auto number = [](std::string_view s, double& v) {
        const char* end = s.data() + s.size();
        auto result = std::from_chars(s.data(), end, v);
        return !s.empty() && result.ec == std::errc() && result.ptr == end && std::isfinite(v);
    };
    HeightRange r;
    if (colon == std::string::npos || !number(std::string_view(text).substr(0, colon), r.lo) ||
        !number(std::string_view(text).substr(colon + 1), r.hi)) {
        error = "--height-range \"" + text + "\" is not LO:HI with two finite numbers";
        return false;
    }
    if (!(r.lo < r.hi)) {
        error = "--height-range \"" + text + "\": LO must lie below HI";
        return false;
    }
    range = r;
    return true;
}

int erodeCommand(const ErodeOptions& given) {
    std::unique_ptr<Session> s =
        openSession(sessionOptions(given.threads, given.deterministic, given.window));
    if (!s)
        return exitFailure;
    ErodeOptions o = given;
    std::optional<std::string> recordedSha256;
    if (!o.params.empty())
        if (int status = applyRecordedRun(*s, o, recordedSha256); status != exitDone)
            return status;
    // A heightmap on standard input (also as a recorded run's input), read
    // from a file of its own.
    SpooledInput spooled;
    if (o.input == "-") {
        if (!o.project.empty()) {
            printError("--project: a project names its input file, and standard input is "
                       "none; give --input a file");
            return exitUsage;
        }
        std::string error;
        if (!spooled.spool(STDIN_FILENO, SpooledInput::largestInput(), error)) {
            printError(error);
            return exitFailure;
        }
        o.input = spooled.path();
        o.inputRecordedAs = "-";
    }
    // Said, not refused: the user may have mended the file on purpose.
    if (std::string digest, reason;
        recordedSha256 && fileSha256(o.input, digest, reason) && digest != *recordedSha256)
        printError("--params " + o.params + ": " + o.input +
                   " has changed since that run (its SHA-256 differs), so the result will "
                   "differ");
    if (int status = checkErodeOptions(*s, o); status != exitDone)
        return status;
    // Dialog boxes only with --window on a display; otherwise, on a
    // terminal, the bar shows the progress.
    std::string noDisplay;
    if (o.window && !host::displayReachable(noDisplay)) {
        printError("--window: no X display was found (" + noDisplay + ")");
        return exitUsage;
    }
    const bool showBar = !o.window && !o.quiet && isatty(STDERR_FILENO) == 1;
    ProgressBar bar(stderr, showBar);
    LogRouting routing(bar, o.quiet);

    const session::OutputRequest outputs{o.outDir,  o.force,         o.mapsFormat, interruptFlag(),
                                         o.project, o.heightFormats, o.maps};
    if (Status prepared = s->prepareOutputs(outputs); !prepared)
        return failed(prepared);
    std::error_code ec;
    if (!o.project.empty() && fs::exists(o.project, ec) && !o.force) {
        printError(o.project + " exists; use --force to replace it");
        return exitFailure;
    }
    if (int status = buildErodeNetwork(*s, o); status != exitDone)
        return status;
    std::printf("seed %s\n", s->parameter("Vantrel", "seed").value_or("").c_str());
    std::fflush(stdout);

    // The Erode button; the node samples, erodes and logs its phases. An
    // interrupt of the process is its Abort.
    const session::RunResult run =
        s->erode({[&bar](const session::Progress& p) { bar.postProgress(p.permille); }, nullptr});
    bar.closeWindow();
    if (run.outcome == session::RunOutcome::Aborted || InterruptHandler::interrupted())
        return exitAborted;
    if (run.outcome == session::RunOutcome::Failed)
        return failed(Status::failure(run.message));
    const session::OutputResult written = s->writeOutputs(outputs);
    for (const std::string& error : written.errors)
        printError(error);
    if (written.interrupted)
        return exitAborted;
    if (!written.ok())
        return exitFailure;
    if (!o.quiet)
        for (const std::string& name : written.written)
            std::printf("wrote %s\n", name.c_str());
    // The session as a project, written with the outputs: the input with its
    // file, the node with the data file where it now lies.
    if (!o.quiet && !o.project.empty())
        std::printf("wrote %s\n", o.project.c_str());
    return exitDone;
}

namespace {

// A project holds JSON; a data file begins with its binary header.
bool looksLikeProject(const std::string& path) {
    std::string reason;
    FILE* f = openRegularFile(path, reason);
    if (!f)
        return false;
    int c = 0;
    while ((c = std::fgetc(f)) != EOF && std::isspace(c))
        ;
    std::fclose(f);
    return c == '{';
}

// A project: its Vantrel nodes read their data files at the first render
// preparation; each is shown as a data file is, with its parameters that
// differ from a new node's.
int projectInfo(const std::string& path) {
    std::unique_ptr<Session> s = openSession(sessionOptions());
    if (!s)
        return exitFailure;
    if (Status loaded = s->loadProject(path); !loaded)
        return failed(loaded);
    // A node that cannot be prepared (a heightfield image that cannot be
    // read, a damaged data file) fails the command, as it fails `project`
    // and `render`.
    int status = exitDone;
    if (!s->prepare(trRenderContext::Inspect)) {
        printError(path + ": a node could not be prepared (see above)");
        status = exitFailure;
    }
    bool any = false;
    for (const session::NodeInfo& node : s->nodes()) {
        if (!node.isVantrel)
            continue;
        any = true;
        session::DataFileResult result;
        ErosionDataReport report;
        if (Status read = s->readNodeResult(node.id, result, &report); !read) {
            printError(path + ": " + read.error);
            status = exitFailure;
            continue;
        }
        std::printf("node %s\n", node.id.c_str());
        const std::string dataFile = s->parameter(node.id, "datafile").value_or("");
        printDataFile(dataFile, result, report);
        if (!heightsFinite(dataFile, result))
            status = exitFailure;
        std::printf("parameters that differ from a new node's:\n");
        for (const auto& [name, value] : s->differingFromNewNode(node.id))
            std::printf("  %s = %s\n", name.c_str(), value.c_str());
    }
    if (!any) {
        printError(path + ": the project holds no Vantrel node");
        return exitFailure;
    }
    return status;
}

} // namespace

namespace {

std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The bits of a PNG image's samples, from its header: 1, 2, 4, 8 or 16 (8
// when the header cannot be read).
int pngBitDepth(const std::string& path) {
    std::string reason;
    FILE* f = openRegularFile(path, reason);
    unsigned char header[25] = {};
    const bool read = f && std::fread(header, 1, sizeof header, f) == sizeof header;
    if (f)
        std::fclose(f);
    const int depth = header[24];
    return read && std::memcmp(header + 12, "IHDR", 4) == 0 &&
                   (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)
               ? depth
               : 8;
}

// The lines of `vantrel info` for a PNG image: its samples are grey levels,
// which a height range makes heights; with one given, the heights as erode
// reads them (of the largest centred square, when the image is not square).
std::string pngDescription(const std::string& path, const RasterInfo& raster,
                           const std::optional<HeightRange>& range) {
    std::string text = session::describeRasterInput(path, raster);
    const size_t line = text.find("\nheights ");
    if (line == std::string::npos || !raster.heights)
        return text;
    const size_t end = text.find('\n', line + 1);
    const bool approximate = text.substr(line, end - line).ends_with(" (approximate)");
    const int white = (1 << pngBitDepth(path)) - 1;
    std::string levels = "grey levels " + numberText((*raster.heights)[0]) + " to " +
                         numberText((*raster.heights)[1]) + " of 0 to " + std::to_string(white) +
                         (approximate ? " (approximate)" : "");
    if (!range) {
        levels += "; heights only with --height-range LO:HI, the heights of black and white "
                  "(erode takes 0:1000 without it)";
    } else {
        Heightmap map;
        std::string error;
        const auto centred = [](int64_t width, int64_t height, RasterWindow& window, std::string&) {
            window = centredSquare(width, height);
            return true;
        };
        if (readHeightmap(path, *range, map, error, centred))
            levels += "\nheights " + numberText(map.minHeight) + " to " +
                      numberText(map.maxHeight) + " (black " + numberText(range->lo) + ", white " +
                      numberText(range->hi) + ")" +
                      (raster.width != raster.height ? " of the largest centred square" : "");
        else
            levels += "\nheights unknown: " + error;
    }
    return text.replace(line + 1, end - line - 1, levels);
}

} // namespace

int infoCommand(const std::string& path, const std::optional<HeightRange>& heightRange) {
    if (heightRange && (path.ends_with(".r32") || !readsAsHeightmap(path))) {
        printError("--height-range: only for a PNG image, whose grey levels it turns into "
                   "heights; " +
                   path + " is no PNG image");
        return exitUsage;
    }
    if (looksLikeProject(path))
        return projectInfo(path);
    std::unique_ptr<Session> s = openSession(sessionOptions());
    if (!s)
        return exitFailure;
    // A raster input is described; a data file (or what GDAL cannot open) is
    // read as a data file.
    const bool dataFile = path.size() >= 4 && path.compare(path.size() - 4, 4, ".erd") == 0;
    std::string notRasterError;
    if (!dataFile && path.ends_with(".r32")) {
        // A raw heightmap, which GDAL does not know, as erode reads it.
        cli::Heightmap map;
        std::string error;
        if (!cli::readHeightmap(path, cli::HeightRange{}, map, error)) {
            printError(error);
            return exitFailure;
        }
        std::printf("%s\nraw float32 heightmap, %d x %d heights\nheights min %g  max %g\n",
                    path.c_str(), int(map.side), int(map.side), double(map.minHeight),
                    double(map.maxHeight));
        return exitDone;
    }
    if (!dataFile) {
        RasterInfo raster;
        std::string error;
        bool notRaster = true;
        if (describeRaster(path, raster, error, &notRaster, true)) {
            std::fputs((raster.driver == "PNG" ? pngDescription(path, raster, heightRange)
                                               : session::describeRasterInput(path, raster))
                           .c_str(),
                       stdout);
            return exitDone;
        }
        if (!notRaster) {
            printError(error);
            return exitFailure;
        }
        notRasterError = error;
    }
    session::DataFileResult result;
    ErosionDataReport report;
    if (Status opened = s->openDataFile(path, result, &report); !opened) {
        // Neither: both are said.
        if (!notRasterError.empty() &&
            opened.error.ends_with(": the erosion data could not be read"))
            opened.error = notRasterError + "; nor is it an erosion data file";
        return failed(opened);
    }
    printDataFile(path, result, report);
    return heightsFinite(path, result) ? exitDone : exitFailure;
}

namespace {

// The eroded heights as a .r32 file on standard output: float32,
// little-endian, top row (the last grid row) first. A first Ctrl-C stops it
// at the next row.
int writeHeightsToStandardOutput(const Grid& heights) {
    const int32_t n = heights.resolution;
    for (int32_t y = n - 1; y >= 0; --y) {
        if (InterruptHandler::interrupted())
            return exitAborted;
        if (std::fwrite(heights.row(y), sizeof(float), size_t(n), stdout) != size_t(n))
            break;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        printError(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
        return exitFailure;
    }
    return exitDone;
}

} // namespace

int exportCommand(const std::string& path, const std::string& pattern,
                  const std::string& mapsFormat, bool quiet) {
    const bool heightsOut = pattern == "-";
    if (heightsOut && mapsFormat != "png") {
        printError("--maps-format " + mapsFormat +
                   ": the maps go into files; - writes the heights, as raw float32");
        return exitUsage;
    }
    if (heightsOut && isatty(STDOUT_FILENO) == 1) {
        printError("-: standard output is a terminal; send the heights into a file or a pipe");
        return exitUsage;
    }
    std::unique_ptr<Session> s = openSession(sessionOptions());
    if (!s)
        return exitFailure;
    session::DataFileResult result;
    if (Status opened = s->openDataFile(path, result); !opened)
        return failed(opened);
    if (!heightsFinite(path, result))
        return exitFailure;
    InterruptHandler::running();
    if (heightsOut)
        return writeHeightsToStandardOutput(result.layer->height);
    const session::ExportResult exported =
        s->exportMaps(pattern, mapsFormat, interruptFlag(), &result);
    if (exported.interrupted)
        return exitAborted;
    if (!exported.status)
        return failed(exported.status);
    // The node's rule for a pattern without [map]: the map's name is added.
    const std::string base = stripPngSuffix(pattern);
    if (!quiet && !exported.written.empty() &&
        !(base.size() >= 5 && base.find("[map]") != std::string::npos))
        std::fprintf(stderr,
                     "vantrel: note: the pattern %s holds no [map], so each map's name was added "
                     "to it (%s); put [map] where the name should go\n",
                     pattern.c_str(), exported.written.front().c_str());
    if (!quiet)
        for (const std::string& name : exported.written)
            std::printf("wrote %s\n", name.c_str());
    return exitDone;
}

int paramsCommand() {
    // The panel of a new node, with the update notice when it has one.
    std::unique_ptr<Session> s = openSession(sessionOptions());
    if (!s)
        return exitFailure;
    std::string listing;
    if (Status listed = parameterListing(*s, listing); !listed)
        return failed(listed);
    std::fputs(listing.c_str(), stdout);
    return exitDone;
}

namespace {

// `vantrel erode`: its options, and the texts that are read after parsing.
class ErodeCommandLine {
public:
    explicit ErodeCommandLine(CLI::App& app) {
        command = app.add_subcommand(
            "erode", "Erode a heightmap, or the built-in demo terrain, and write the results.");
        command
            ->add_option(
                "--input", options.input,
                "Square heightmap: greyscale PNG (8 or 16 bits) or raw float32 .r32; or any "
                "raster GDAL reads (band 1); - reads a PNG or raw float32 heights from standard "
                "input. Without it, the demo terrain.")
            ->type_name("FILE");
        command
            ->add_option("--height-range", heightRangeText,
                         "Heights of black and white in a PNG, and of height.png (default 0:1000; "
                         "for a .r32 or raster input, its own range).")
            ->type_name("LO:HI");
        command->add_option("--set", options.assignments, "Sets a node parameter (vantrel params).")
            ->type_name("NAME=VALUE")
            ->allow_extra_args(false);
        command
            ->add_option("--params", options.params,
                         "Repeat the settings of a run.json or a project; --set and the other "
                         "options given win.")
            ->type_name("FILE");
        command->add_option("--threads", options.threads, "Worker threads (default: all).")
            ->check(threadCountCheck())
            ->type_name("N");
        command->add_option("--out", options.outDir, "Output folder (default vantrel-out).")
            ->type_name("DIR");
        CLI::Option* crop =
            command->add_flag("--crop", options.raster.crop,
                              "A raster that is not square: its largest centred square.");
        command
            ->add_option("--region", regionText,
                         "A raster that is not square: the square of SIZE pixels from column X0, "
                         "row Y0.")
            ->type_name("X0,Y0,SIZE")
            ->excludes(crop);
        command
            ->add_option("--maps-format", options.mapsFormat,
                         "The maps as png images (default) or tif (GeoTIFF, georeferenced as the "
                         "input).")
            ->check(CLI::IsMember({"png", "tif"}))
            ->type_name("png|tif");
        addOutputOptions(*command, outputChoice);
        command->add_flag("--force", options.force, "Replace the outputs of an earlier run.");
        addQuietFlag(*command, options.quiet);
        command->add_flag("--deterministic", options.deterministic,
                          "The same result on any number of threads.");
        command
            ->add_option("--project", options.project,
                         "Also save the session (the input and the node with its data file) as a "
                         "project.")
            ->type_name("FILE");
        command->add_flag("--window", options.window,
                          "Show the progress in a window with an Abort button (needs an X "
                          "display).");
    }
    CLI::App* command;

    int run() {
        if (!heightRangeText.empty()) {
            HeightRange range;
            std::string error;
            if (!parseHeightRange(heightRangeText, range, error)) {
                printError(error);
                return exitUsage;
            }
            options.heightRange = range;
        }
        if (!regionText.empty()) {
            RasterWindow region;
            std::string error;
            if (!session::parseRegion(regionText, region, error)) {
                printError(error);
                return exitUsage;
            }
            options.raster.region = region;
        }
        if (std::string error; !parseOutputChoice(outputChoice, options.mapsFormat, error)) {
            printError(error);
            return exitUsage;
        }
        options.heightFormats = outputChoice.heightFormats;
        options.maps = outputChoice.maps;
        auto given = [this](const char* name) { return command->count(name) > 0; };
        options.given = {given("--input"),
                         given("--height-range"),
                         given("--crop") || given("--region"),
                         given("--threads"),
                         given("--deterministic"),
                         given("--maps-format"),
                         given("--height-format"),
                         given("--maps")};
        return erodeCommand(options);
    }

private:
    ErodeOptions options;
    std::string heightRangeText, regionText;
    OutputChoice outputChoice;
};

// `vantrel info`, `export` and `params`.
class FileCommands {
public:
    explicit FileCommands(CLI::App& app) {
        info = app.add_subcommand(
            "info",
            "Show what an erosion data file, or a project's node, holds, or describe a raster "
            "input.");
        info->add_option("file", dataFile, "Erosion data file (.erd), project or raster.")
            ->required()
            ->type_name("FILE");
        info->add_option("--height-range", heightRangeText,
                         "A PNG image: the heights of black and white, to show its grey levels "
                         "as the heights erode reads.")
            ->type_name("LO:HI");
        exportMaps = app.add_subcommand(
            "export", "Export the maps of an erosion data file as PNG images (default) or "
                      "GeoTIFF images (--maps-format tif).");
        exportMaps->add_option("file", dataFile, "Erosion data file (.erd).")
            ->required()
            ->type_name("FILE");
        exportMaps
            ->add_option("pattern", pattern,
                         "File names; [map] is replaced by flow, deposition or banks, wear, "
                         "streamline (without it, each map's name is added). - writes the "
                         "eroded heights to standard output instead, as raw float32 (.r32).")
            ->required()
            ->type_name("PATTERN");
        exportMaps
            ->add_option("--maps-format", exportFormat,
                         "png: PNG images (default); tif: GeoTIFF images (float32 bands of the "
                         "same values).")
            ->check(CLI::IsMember({"png", "tif"}))
            ->type_name("png|tif");
        params = app.add_subcommand("params",
                                    "List the node's parameters with kinds, defaults and ranges.");
        for (CLI::App* command : {info, exportMaps, params})
            addQuietFlag(*command, quiet);
    }
    CLI::App *info, *exportMaps, *params;

    int run() const {
        const QuietLog log(quiet);
        if (*info) {
            std::optional<HeightRange> range;
            if (!heightRangeText.empty()) {
                std::string error;
                if (!parseHeightRange(heightRangeText, range.emplace(), error)) {
                    printError(error);
                    return exitUsage;
                }
            }
            return infoCommand(dataFile, range);
        }
        if (*exportMaps)
            return exportCommand(dataFile, pattern, exportFormat, quiet);
        return paramsCommand();
    }

private:
    std::string dataFile, pattern, exportFormat = "png", heightRangeText;
    bool quiet = false;
};

} // namespace

session::Options commandSessionOptions(const std::string& pluginFolder) {
    session::Options options;
    options.pluginFolder = pluginFolder;
    options.run.updateHost = trSettings().updateHost;
    options.run.downloadPage = trSettings().downloadPage;
    return options;
}

int runCommandLine(int argc, const char* const* argv) {
    InterruptHandler interrupts;
    CLI::App app{"Vantrel: terrain erosion with droplets, thermal erosion and rivers.", "vantrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "vantrel " VANTREL_VERSION);
    // Rasters stay local unless asked, for every command that reads one.
    bool networkRasters = false;
    app.add_flag("--allow-network-rasters", networkRasters,
                 "Let GDAL read rasters over the network (URLs, /vsicurl/, /vsis3/, WMS, ...), "
                 "each request within 30 s.");
    app.fallthrough();
    ErodeCommandLine erode(app);
    FileCommands files(app);
    // Every command that creates a node asks for a newer version.
    UpdateSettings update;
    for (CLI::App* command : {erode.command, files.info, files.exportMaps, files.params})
        addUpdateOptions(*command, update);
    const HostCommands hostCommands(app);
    const RenderCommand renderCommand(app);
    const StudioCommand studioCommand(app);
    addUpdateOptions(studioCommand.subcommand(), update);
    const TilesCommand tilesCommand(app);
    const HelpCommand help(app);
    followConventions(app);

    if (int status = checkCommandWord(app, argc, argv); status != exitDone)
        return status;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExcludesError&) {
        printError(excludedInOrder(app));
        return exitUsage;
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? exitDone : exitUsage;
    }

    setNetworkRasters(networkRasters);
    if (std::string error; !applyUpdateOptions(update, error)) {
        printError(error);
        return exitUsage;
    }

    try {
        if (help.chosen())
            return help.run();
        if (*erode.command)
            return erode.run();
        if (hostCommands.chosen())
            return hostCommands.run();
        if (renderCommand.chosen())
            return renderCommand.run();
        if (studioCommand.chosen())
            return studioCommand.run();
        if (tilesCommand.chosen())
            return tilesCommand.run();
        return files.run();
    } catch (const std::bad_alloc&) {
        printError("not enough memory");
    } catch (const std::system_error& e) {
        printError(e.what());
    }
    return exitFailure;
}

} // namespace vantrel::cli
