#include "cli/commands.h"

#include "cli/host_commands.h"
#include "cli/node_parameter_text.h"
#include "cli/progress_bar.h"
#include "cli/render_command.h"
#include "cli/update_options.h"
#include "host/app/display.h"
#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "host/worker_threads.h"
#include "io/datafile.h"
#include "io/export.h"
#include "io/output_set.h"
#include "io/raster.h"
#include "io/regular_file.h"
#include "io/replacing_file.h"
#include "node/update_check.h"
#include "session/classes.h"
#include "session/outputs.h"

#include <CLI/CLI.hpp>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace vantrel::cli {

namespace fs = std::filesystem;
using namespace vantrel::session;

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
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

// Routes the log through the progress bar while it lives; quiet keeps only
// the information messages, which the user must see. The node names its
// files by where it writes them, in the staging folder of the outputs: the
// log names them where they will be. The node's phase lines start and end
// the bar's phases; its abort lines say that the run was aborted.
class LogRouting {
public:
    LogRouting(ProgressBar& bar, bool quiet) : bar(bar), quiet(quiet) {
        previous = trSetMessageSink(
            [this](trMessageKind kind, std::string_view text) { route(kind, std::string(text)); });
    }
    ~LogRouting() { trSetMessageSink(previous); }
    LogRouting(const LogRouting&) = delete;
    LogRouting& operator=(const LogRouting&) = delete;

    // Lines that name staged get final in its place.
    void rename(const std::string& staged, const std::string& final) {
        std::lock_guard lock(mutex);
        renames.emplace_back(staged, final);
    }
    bool abortLogged() const { return aborted.load(); }

private:
    void route(trMessageKind kind, std::string text) {
        {
            std::lock_guard lock(mutex);
            for (const auto& [staged, final] : renames)
                for (size_t at = text.find(staged); at != std::string::npos;
                     at = text.find(staged, at + final.size()))
                    text.replace(at, staged.size(), final);
        }
        if (kind == trMessageKind::Information) {
            bar.printLine("[info] " + text);
            return;
        }
        if (text == "Vantrel: sampling aborted" || text == "Vantrel: eroding aborted")
            aborted = true;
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
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> renames;
    std::atomic<bool> aborted{false};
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

// What `vantrel info` prints of a data file's result.
void printDataFile(const std::string& path, const DataFileResult& result,
                   const ErosionDataReport& report) {
    const LandscapeLayer& layer = *result.layer;
    std::printf("%s\n", path.c_str());
    std::printf("version %d, resolution %d\n", int(report.version), int(report.resolution));
    std::string sections;
    for (char marker : report.sections) {
        sections += sections.empty() ? "" : " ";
        sections += marker;
    }
    std::printf("sections %s\n", sections.empty() ? "(unmarked)" : sections.c_str());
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
bool heightsFinite(const std::string& path, const DataFileResult& result) {
    const LandscapeLayer& layer = *result.layer;
    const size_t bad = layer.height.nonFiniteCells() +
                       (layer.sourceHeight ? layer.sourceHeight->nonFiniteCells() : 0);
    if (bad > 0)
        printError(path + ": " + std::to_string(bad) + " heights are not finite numbers");
    return bad == 0;
}

std::string paramText(trBase* node, const char* name) {
    return node->GetStringFromParam(node->FindParam(name));
}

// The outputs of a completed run, written into the staging folder of the set
// through the node's own paths (its data file and its map export), the
// height pictures from the data file it wrote; the set takes the place of
// the earlier one only when every file is complete.
//
// mapFormat: the maps in another format than the node's PNG images, written
// from the data file; georeference: also height.tif, over the ground of the
// input; stageMore: what else is to be ready before the set takes its place
// (false: it said why).
int writeOutputs(trBase* node, const HeightRange& range, OutputSet& outputs,
                 const std::string& outDir, bool quiet, const MapFormat* mapFormat,
                 const Georeference* georeference, const std::function<bool()>& stageMore) {
    const std::atomic<bool>* cancel = InterruptHandler::flag();
    auto fail = [&outputs, &outDir] {
        outputs.discard();
        printError(outDir + ": left as it was");
        return exitFailure;
    };
    auto interrupted = [&outputs] {
        outputs.discard();
        trOutMsg("Vantrel: writing aborted");
        return exitAborted;
    };
    const std::string dataPath = outputs.stagingPath(dataFileName);
    std::error_code ec;
    node->SetParam("datafile", dataPath, trWhoUserIndirect);
    if (InterruptHandler::interrupted())
        return interrupted();
    if (!fs::is_regular_file(dataPath, ec))
        return fail();
    DataFileResult result;
    {
        trMessageCapture quietRead; // the node has said all there is about this file
        if (!readErosionData(result, dataPath))
            return fail();
    }

    // The height pictures, from the data file the node wrote, compress side by
    // side, each on a thread of its own, while the maps are exported.
    const std::vector<std::pair<const char*, std::function<bool(std::string&)>>> pictures{
        {heightRawName,
         [&](std::string& reason) {
             return writeRawGrid(outputs.stagingPath(heightRawName), result.layer->height, reason,
                                 cancel);
         }},
        {heightPngName,
         [&](std::string& reason) {
             return writeHeightPng(outputs.stagingPath(heightPngName), result.layer->height,
                                   range.lo, range.hi, reason, cancel);
         }},
        {previewName,
         [&](std::string& reason) {
             return writePreview(outputs.stagingPath(previewName), *result.layer, reason, cancel);
         }},
        {heightTifName,
         [&](std::string& reason) {
             return !georeference ||
                    writeHeightGeoTiff(outputs.stagingPath(heightTifName), result.layer->height,
                                       *georeference, reason, cancel);
         }},
    };
    std::vector<std::optional<std::string>> pictureFailures(pictures.size());
    bool mapsWritten = true;
    auto writeMapImages = [&] {
        if (!mapFormat) {
            node->SetParam("export_maps", outputs.stagingPath(mapsPattern), trWhoUserIndirect);
            for (const char* map : {"flow", "wear", "streamline"})
                mapsWritten =
                    mapsWritten &&
                    fs::is_regular_file(outputs.stagingPath(mapFileName(mapsPattern, map)), ec);
        } else {
            MapExport maps;
            mapsWritten = writeMaps(result.erosion, result.rivers,
                                    outputs.stagingPath(mapsTifPattern), maps, cancel, mapFormat);
            if (!InterruptHandler::interrupted())
                for (const auto& [file, why] : maps.failures)
                    printError(outputs.finalPath(fs::path(file).filename().string()) + ": " + why);
        }
    };
    // The maps on this thread (their export spreads out on its own), each
    // picture beside them.
    const std::vector<char> shortOfMemory = runSideBySide(pictures.size() + 1, [&](size_t k) {
        if (k == 0) {
            writeMapImages();
            return;
        }
        std::string reason;
        pictureFailures[k - 1].reset();
        if (!pictures[k - 1].second(reason))
            pictureFailures[k - 1] = reason;
    });
    if (shortOfMemory[0])
        throw std::bad_alloc();
    for (size_t k = 0; k < pictures.size(); ++k)
        if (shortOfMemory[k + 1])
            pictureFailures[k] = "not enough memory";
    if (InterruptHandler::interrupted())
        return interrupted();
    bool picturesWritten = true;
    for (size_t k = 0; k < pictures.size(); ++k)
        if (pictureFailures[k]) {
            printError(outputs.finalPath(pictures[k].first) + ": " + *pictureFailures[k]);
            picturesWritten = false;
        }
    if (!mapsWritten || !picturesWritten)
        return fail();
    if (InterruptHandler::interrupted())
        return interrupted();
    if (!stageMore())
        return fail();
    std::string error;
    if (!outputs.commit(&error)) {
        printError(error);
        return exitFailure;
    }
    if (!quiet)
        for (const std::string& name : outputs.names())
            std::printf("wrote %s\n", outputs.finalPath(name).c_str());
    return exitDone;
}

// The node's map export stages its images in a folder of its own inside the
// staging folder of the outputs; a run killed during the export leaves that
// folder there. Cleared first, so that the outputs' own clearing finds only
// files of the set.
void clearExportsInStagingFolders(const std::string& outDir) {
    const fs::path dir = fs::absolute(outDir).lexically_normal();
    const fs::path folder = dir.filename().empty() ? dir.parent_path() : dir;
    const std::string beside = "." + folder.filename().string() + ".vantrel-erode-staging.";
    const std::string inside = ".vantrel-erode-staging.";
    std::error_code ec;
    for (const auto& [parent, prefix] :
         {std::pair{folder.parent_path(), beside}, std::pair{folder, inside}})
        for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec))
            if (entry.path().filename().string().starts_with(prefix) && entry.is_directory(ec))
                OutputSet(
                    entry.path().string(), "vantrel-export",
                    [](const std::string& name) { return name.ends_with(".png"); },
                    OutputSet::Mode::Add)
                    .recover();
}

// Runs the session on count of the hardware threads the process may use:
// the node makes one worker per hardware thread it is given.
void useHardwareThreads(int32_t count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (count <= 0 || sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) <= count)
        return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    sched_setaffinity(0, sizeof chosen, &chosen);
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

int erodeCommand(const ErodeOptions& o) {
    // The assignments are checked before anything runs: an unknown name, a
    // value of the wrong kind or a menu value that is none of the items. The
    // values, as a new node holds them after the assignments, give the
    // resolution and the area a raster is read for.
    ParameterValues values;
    applyNewNodeDefaults(values);
    for (const std::string& assignment : o.assignments) {
        std::string error;
        if (!applyAssignment(values, assignment, error)) {
            printError("--set " + assignment + ": " + error);
            return exitUsage;
        }
    }
    if (std::string error; !areaIsErodible(values, error)) {
        printError("--set " + error);
        return exitUsage;
    }

    if (o.input.empty() && (o.raster.crop || o.raster.region)) {
        printError("--crop and --region choose a square of an --input raster");
        return exitUsage;
    }

    // Dialog boxes only with --window on a display; otherwise, on a
    // terminal, the bar shows the progress.
    std::string noDisplay;
    if (o.window && !host::displayReachable(noDisplay)) {
        printError("--window: no X display was found (" + noDisplay + ")");
        return exitUsage;
    }
    trDoDlgBoxes = o.window ? 1 : 0;
    const bool showBar = !o.window && !o.quiet && isatty(STDERR_FILENO) == 1;
    ProgressBar bar(stderr, showBar);
    LogRouting routing(bar, o.quiet);

    // The output folder: what a killed run left is put right first; then
    // refuse to mix with an earlier run's files.
    // One run at a time per folder: the lock holds from here to the commit.
    OutputSet outputs(o.outDir, "vantrel-erode", isOutputName, OutputSet::Mode::Replace);
    {
        std::string error;
        if (!outputs.checkFolder(&error) || !outputs.lock(&error)) {
            printError(error);
            return exitFailure;
        }
    }
    clearExportsInStagingFolders(o.outDir);
    outputs.recover();
    std::vector<std::string> existing = existingOutputs(o.outDir);
    if (!existing.empty() && !o.force) {
        printError(o.outDir + " already holds the outputs of a run (" +
                   fs::path(existing.front()).filename().string() +
                   (existing.size() > 1 ? ", ..." : "") + "); use --force to replace them");
        return exitFailure;
    }
    std::error_code ec;
    if (!o.project.empty() && fs::exists(o.project, ec) && !o.force) {
        printError(o.project + " exists; use --force to replace it");
        return exitFailure;
    }

    // The input terrain and the mask image, read once here so that a bad
    // file is named before anything runs; the session's shaders read them
    // again when the network is prepared.
    HeightRange range = o.heightRange.value_or(HeightRange{});
    std::string maskFile;
    for (const std::string& assignment : o.assignments)
        if (assignment.starts_with("mask_shader="))
            maskFile = assignment.substr(std::string_view("mask_shader=").size());
    // Any other raster is read here through GDAL, cut to its square at the
    // grid's resolution; the session's input shader is given its heights.
    auto rasterMap = std::make_shared<Heightmap>();
    std::optional<RasterInput> raster;
    {
        Heightmap map;
        if (!o.input.empty()) {
            std::string error;
            bool read = false;
            if (!readsAsHeightmap(o.input)) {
                raster.emplace();
                read = openRasterInput(o.input, o.raster, o.assignments, values, *raster, error) &&
                       readRasterInput(*raster, values.heightmap_resolution, *rasterMap, error);
                map.fromPng = false;
                map.minHeight = rasterMap->minHeight;
                map.maxHeight = rasterMap->maxHeight;
            } else if (o.raster.crop || o.raster.region) {
                error = o.input + ": --crop and --region choose a square of a raster read "
                                  "through GDAL, not of a PNG image or a .r32 file";
            } else {
                read = readHeightmap(o.input, range, map, error);
            }
            if (!read) {
                printError(error);
                return exitFailure;
            }
            // Raw heights are world units already; without a range of its
            // own, height.png spans the input's heights.
            if (!map.fromPng && !o.heightRange) {
                range = {map.minHeight, map.maxHeight};
                if (!(range.lo < range.hi))
                    range.hi = range.lo + 1;
            }
        }
        if (!maskFile.empty()) {
            Heightmap mask;
            std::string error;
            if (!readHeightmap(maskFile, HeightRange{0, 1}, mask, error)) {
                printError(error);
                return exitFailure;
            }
        }
    }
    useHardwareThreads(o.threads);

    // The session, as a user builds it: the input terrain, a new Vantrel
    // node after it (the new-node defaults apply), the mask image linked
    // when one is named, then every --set as the user's edit.
    // The group outlives the network's nodes.
    SessionGroup group([&bar](trBase*, int permille) { bar.postProgress(permille); });
    host::Network network(sessionClasses());
    std::string error;
    trBase* input =
        network.create(o.input.empty() ? host::demoTerrainClass : host::heightfieldImageClass,
                       "terrain", host::Network::Creation::NewByUser, error);
    trBase* node =
        input ? placeVantrelNode(network, host::Network::Creation::NewByUser, error) : nullptr;
    if (!node) {
        printError(error);
        return exitFailure;
    }
    node->SetParent(&group);
    if (!network.setInput(node, input, error)) {
        printError(error);
        return exitFailure;
    }
    for (const std::string& assignment : o.assignments) {
        const size_t equals = assignment.find('=');
        const std::string name = assignment.substr(0, equals),
                          value = assignment.substr(equals + 1);
        if (name == "mask_shader") {
            trBase* mask = network.find("mask");
            if (!value.empty() && !mask) {
                mask = network.create(host::imageColourClass, "mask",
                                      host::Network::Creation::NewByUser, error);
                if (!mask || !network.link(node, "mask_shader", mask, trWhoUser, error)) {
                    printError(error);
                    return exitFailure;
                }
            }
            if (mask)
                mask->SetParam("file", value.empty() ? value : fs::absolute(value).string(),
                               trWhoUser);
            if (value.empty() && mask)
                node->SetParamFromString("mask_shader", "", trWhoUser);
            continue;
        }
        if (!node->SetParamFromString(name, value, trWhoUser, &error)) {
            printError("--set " + assignment + ": " + error);
            return exitUsage;
        }
    }
    // A georeferenced raster gives the node's area unless the user set it.
    if (raster && raster->info.georeferenced) {
        node->SetParam("heightmap_size", values.heightmap_size, trWhoUser);
        node->SetParam("heightmap_position",
                       tr2Vector{values.heightmap_position.x, values.heightmap_position.z},
                       trWhoUser);
    }
    // The input shaders lie over the node's square area.
    const tr2Vector centre{
        node->Request_double_from_vector(node->FindParam("heightmap_position"), 0),
        node->Request_double_from_vector(node->FindParam("heightmap_position"), 1)};
    const double size = std::get<double>(node->ParamValue(node->FindParam("heightmap_size")));
    for (trBase* area : {input, network.find("mask")})
        if (area && area->FindParam("size") >= 0) {
            area->SetParam("position", centre, trWhoUser);
            area->SetParam("size", size, trWhoUser);
        }
    if (!o.input.empty()) {
        input->SetParam("file", fs::absolute(o.input).string(), trWhoUser);
        input->SetParam("height_range", tr2Vector{range.lo, range.hi}, trWhoUser);
        if (raster)
            dynamic_cast<host::HeightfieldImage&>(*input).useHeights(std::move(rasterMap));
    }
    trSettings().deterministicDroplets = o.deterministic;
    trSettings().stopRequested = InterruptHandler::flag();
    // Short of memory the node erodes a grid of 1024 ("Not enough RAM!"):
    // height.tif lies over the grid it erodes.
    const auto resolution =
        std::get<int32_t>(node->ParamValue(node->FindParam("heightmap_resolution")));
    if (raster && raster->gridGeoreference && resolution != values.heightmap_resolution)
        raster->gridGeoreference =
            gridGeoreference(raster->info.georeference, raster->window, resolution);
    // The images are read when the network is prepared; looking at it starts
    // no work in the node.
    if (!network.prepareRender(trRenderContext::Inspect))
        return exitFailure;
    InterruptHandler::running();

    // The staging folder is made once the inputs have been read; the output
    // folder itself changes only when the new set is complete.
    {
        if (fs::is_directory(o.outDir, ec) && access(o.outDir.c_str(), W_OK) != 0) {
            printError(o.outDir + ": the folder is not writable");
            return exitFailure;
        }
        if (!outputs.begin(&error)) {
            printError(error);
            return exitFailure;
        }
    }
    for (const char* name :
         {dataFileName, heightRawName, heightPngName, previewName, heightTifName})
        routing.rename(outputs.stagingPath(name), outputs.finalPath(name));
    for (const char* pattern : {mapsPattern, mapsTifPattern})
        for (const char* map : {"flow", "deposition", "banks", "wear", "streamline"}) {
            const std::string file = mapFileName(pattern, map);
            routing.rename(outputs.stagingPath(file), outputs.finalPath(file));
        }

    std::printf("seed %s\n", paramText(node, "seed").c_str());
    std::fflush(stdout);

    // The Erode button; the node samples, erodes and logs its phases. An
    // interrupt of the process is its Abort.
    if (!InterruptHandler::interrupted())
        node->PressButton("erode");
    bar.closeWindow();
    if (routing.abortLogged() || InterruptHandler::interrupted())
        return exitAborted;
    // A georeferenced input gives height.tif, and the GeoTIFF maps its
    // georeference.
    const std::optional<Georeference> georeference =
        raster ? raster->gridGeoreference : std::nullopt;
    std::optional<MapFormat> tifMaps;
    if (o.mapsFormat == "tif")
        tifMaps = geoTiffMapFormat(georeference);
    // The session as a project: the input with its file, the node with the
    // data file where it is about to lie. Written beside its place before the
    // outputs take theirs, so that a project that cannot be written replaces
    // nothing, and moved over it right after them.
    ReplacingFile projectFile(o.project);
    auto stageProject = [&] {
        if (o.project.empty())
            return true;
        node->SetParam("datafile", fs::absolute(outputs.finalPath(dataFileName)).string(),
                       trWhoSystem);
        const std::string text = host::projectText(network);
        std::string why;
        if (!projectFile.open(&why) ||
            std::fwrite(text.data(), 1, text.size(), projectFile.stream()) != text.size()) {
            printError(o.project + ": " + (why.empty() ? std::string("write error") : why));
            return false;
        }
        return true;
    };
    const int status =
        writeOutputs(node, range, outputs, o.outDir, o.quiet, tifMaps ? &*tifMaps : nullptr,
                     georeference ? &*georeference : nullptr, stageProject);
    if (status != exitDone || o.project.empty())
        return status;
    if (std::string why; !projectFile.commit(&why)) {
        printError(o.project + ": " + why);
        return exitFailure;
    }
    if (!o.quiet)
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
    host::Network network(sessionClasses());
    std::string error;
    if (!host::loadProject(path, network, error)) {
        printError(error);
        return exitFailure;
    }
    // A node that cannot be prepared (a heightfield image that cannot be
    // read) fails the command, as it fails `project` and `render`.
    int status = exitDone;
    if (!network.prepareRender(trRenderContext::Inspect)) {
        printError(path + ": a node could not be prepared (see above)");
        status = exitFailure;
    }
    host::Network fresh(sessionClasses());
    trBase* newNode = nullptr;
    bool any = false;
    for (trBase* node : network.nodes()) {
        if (network.className(node) != "Vantrel")
            continue;
        any = true;
        DataFileResult result;
        ErosionDataReport report;
        const std::string dataFile = paramText(node, "datafile");
        bool read = false;
        {
            trMessageCapture quietRead; // the node has said what it found
            read = !dataFile.empty() && readErosionData(result, dataFile, &report);
        }
        if (!read) {
            printError(path + ": the node " + node->Name() + " holds no result");
            status = exitFailure;
            continue;
        }
        std::printf("node %s\n", node->Name());
        printDataFile(dataFile, result, report);
        if (!heightsFinite(dataFile, result))
            status = exitFailure;
        if (!newNode &&
            !(newNode = placeVantrelNode(fresh, host::Network::Creation::NewByUser, error))) {
            printError(error);
            return exitFailure;
        }
        std::printf("parameters that differ from a new node's:\n");
        for (int i = 0; i < node->ParamCount(); ++i) {
            const trParamInfo& p = node->ParamInfo(i);
            if (p.name.empty() || !p.shouldBeSaved)
                continue;
            const std::string value = node->GetStringFromParam(i);
            if (value != newNode->GetStringFromParam(newNode->FindParam(p.name.c_str())))
                std::printf("  %s = %s\n", p.name.c_str(), value.c_str());
        }
    }
    if (!any) {
        printError(path + ": the project holds no Vantrel node");
        return exitFailure;
    }
    return status;
}

// A node placed for a command on a data file, as a user places one, which
// reads the file through its "read_now" (the reader's messages are the
// node's). The program reads the file once more, without messages, for what
// it shows: the result as the node now holds it.
trBase* nodeReadingFile(host::Network& network, const std::string& path, DataFileResult& result,
                        ErosionDataReport* report) {
    std::string error;
    trBase* node = placeVantrelNode(network, host::Network::Creation::NewByUser, error);
    if (!node) {
        printError(error);
        return nullptr;
    }
    node->SetParam("read_now", path, trWhoUserIndirect);
    bool read = false;
    {
        trMessageCapture quietRead;
        read = readErosionData(result, path, report);
    }
    if (!read) {
        printError(path + ": the erosion data could not be read");
        return nullptr;
    }
    return node;
}

// The files of folder, by name.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

int infoCommand(const std::string& path) {
    if (looksLikeProject(path))
        return projectInfo(path);
    // A raster input is described; a data file (or what GDAL cannot open) is
    // read as a data file.
    const bool dataFile = path.size() >= 4 && path.compare(path.size() - 4, 4, ".erd") == 0;
    if (!dataFile) {
        RasterInfo raster;
        std::string error;
        bool notRaster = true;
        if (describeRaster(path, raster, error, &notRaster, true)) {
            std::fputs(describeRasterInput(path, raster).c_str(), stdout);
            return exitDone;
        }
        if (!notRaster) {
            printError(error);
            return exitFailure;
        }
    }
    host::Network network(sessionClasses());
    DataFileResult result;
    ErosionDataReport report;
    if (!nodeReadingFile(network, path, result, &report))
        return exitFailure;
    printDataFile(path, result, report);
    return heightsFinite(path, result) ? exitDone : exitFailure;
}

int exportCommand(const std::string& path, const std::string& pattern,
                  const std::string& mapsFormat) {
    host::Network network(sessionClasses());
    DataFileResult result;
    trBase* node = nodeReadingFile(network, path, result, nullptr);
    if (!node || !heightsFinite(path, result))
        return exitFailure;
    InterruptHandler::running();
    if (mapsFormat == "tif") {
        // The node exports PNG images: GeoTIFF maps come from the data file
        // as the node read it, which keeps no georeference.
        MapExport report;
        const MapFormat tif = geoTiffMapFormat(std::nullopt);
        const bool exported = exportMaps(result.erosion, result.rivers, pattern, &report,
                                         InterruptHandler::flag(), &tif);
        if (!exported && InterruptHandler::interrupted()) {
            trOutMsg("Vantrel: export aborted");
            return exitAborted;
        }
        if (!exported) {
            printError(pattern + ": cannot export the maps");
            return exitFailure;
        }
        // The free-name rule may have numbered them.
        for (const std::string& name : report.written)
            std::printf("wrote %s\n", name.c_str());
        return exitDone;
    }
    // The node's export takes the first free name of each image; the names
    // it took are those that were free before.
    const fs::path folder =
        fs::path(pattern).parent_path().empty() ? fs::path(".") : fs::path(pattern).parent_path();
    const std::set<std::string> before = filesIn(folder);
    node->SetParam("export_maps", pattern, trWhoUserIndirect);
    const std::set<std::string> after = filesIn(folder);
    std::vector<std::string> written;
    const std::string base = stripPngSuffix(pattern);
    for (const char* map : {"flow", result.rivers ? "banks" : "deposition", "wear", "streamline"}) {
        const std::string name = stripPngSuffix(mapFileName(base, map));
        for (int k = 1; k < 1000; ++k) {
            const std::string candidate =
                k == 1 ? name + ".png" : name + "." + std::to_string(k) + ".png";
            const std::string file = fs::path(candidate).filename().string();
            if (before.count(file))
                continue;
            if (after.count(file))
                written.push_back(candidate);
            break;
        }
    }
    if (InterruptHandler::interrupted()) {
        // Stopped: the images of this export go again.
        for (const std::string& name : written)
            std::remove(name.c_str());
        trOutMsg("Vantrel: export aborted");
        return exitAborted;
    }
    if (written.size() != 4) {
        printError(pattern + ": cannot export the maps");
        return exitFailure;
    }
    for (const std::string& name : written)
        std::printf("wrote %s\n", name.c_str());
    return exitDone;
}

int paramsCommand() {
    // The panel of a new node, with the update notice when it has one.
    std::fputs(parameterListing(checkForUpdate(trSettings().updateHost)).c_str(), stdout);
    return exitDone;
}

int runCommandLine(int argc, const char* const* argv) {
    InterruptHandler interrupts;
    CLI::App app{"Vantrel: terrain erosion with droplets, thermal erosion and rivers.", "vantrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "vantrel " VANTREL_VERSION);

    ErodeOptions erode;
    std::string heightRangeText;
    CLI::App* erodeCommandLine = app.add_subcommand(
        "erode", "Erode a heightmap, or the built-in demo terrain, and write the results.");
    erodeCommandLine
        ->add_option("--input", erode.input,
                     "Square heightmap: greyscale PNG (8 or 16 bits) or raw float32 .r32; or any "
                     "raster GDAL reads (band 1). Without it, the demo terrain.")
        ->type_name("FILE");
    erodeCommandLine
        ->add_option("--height-range", heightRangeText,
                     "Heights of black and white in a PNG, and of height.png (default 0:1000; "
                     "for a .r32 or raster input, its own range).")
        ->type_name("LO:HI");
    erodeCommandLine
        ->add_option("--set", erode.assignments, "Sets a node parameter (vantrel params).")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    erodeCommandLine->add_option("--threads", erode.threads, "Worker threads (default: all).")
        ->check(threadCountCheck())
        ->type_name("N");
    erodeCommandLine->add_option("--out", erode.outDir, "Output folder (default vantrel-out).")
        ->type_name("DIR");
    std::string regionText;
    CLI::Option* crop = erodeCommandLine->add_flag(
        "--crop", erode.raster.crop, "A raster that is not square: its largest centred square.");
    erodeCommandLine
        ->add_option("--region", regionText,
                     "A raster that is not square: the square of SIZE pixels from column X0, "
                     "row Y0.")
        ->type_name("X0,Y0,SIZE")
        ->excludes(crop);
    erodeCommandLine
        ->add_option("--maps-format", erode.mapsFormat,
                     "The maps as png images (default) or tif (GeoTIFF, georeferenced as the "
                     "input).")
        ->check(CLI::IsMember({"png", "tif"}))
        ->type_name("png|tif");
    erodeCommandLine->add_flag("--force", erode.force, "Replace the outputs of an earlier run.");
    erodeCommandLine->add_flag("--quiet", erode.quiet, "Only errors on standard error.");
    erodeCommandLine->add_flag("--deterministic", erode.deterministic,
                               "The same result on any number of threads.");
    erodeCommandLine
        ->add_option("--project", erode.project,
                     "Also save the session (the input and the node with its data file) as a "
                     "project.")
        ->type_name("FILE");
    erodeCommandLine->add_flag("--window", erode.window,
                               "Show the progress in a window with an Abort button (needs an X "
                               "display).");

    std::string dataFile, pattern;
    CLI::App* info = app.add_subcommand(
        "info", "Show what an erosion data file, or a project's node, holds, or describe a raster "
                "input.");
    info->add_option("file", dataFile, "Erosion data file (.erd), project or raster.")
        ->required()
        ->type_name("FILE");
    CLI::App* exportMapsCommand =
        app.add_subcommand("export", "Export the maps of an erosion data file as PNG images.");
    exportMapsCommand->add_option("file", dataFile, "Erosion data file (.erd).")
        ->required()
        ->type_name("FILE");
    exportMapsCommand
        ->add_option("pattern", pattern,
                     "File names; [map] is replaced by flow, deposition or banks, wear, "
                     "streamline.")
        ->required()
        ->type_name("PATTERN");
    std::string exportFormat = "png";
    exportMapsCommand
        ->add_option("--maps-format", exportFormat, "png images (default) or tif (GeoTIFF).")
        ->check(CLI::IsMember({"png", "tif"}))
        ->type_name("png|tif");
    CLI::App* params =
        app.add_subcommand("params", "List the node's parameters with kinds, defaults and ranges.");
    // Every command that creates a node asks for a newer version.
    UpdateSettings update;
    for (CLI::App* command : {erodeCommandLine, info, exportMapsCommand, params})
        addUpdateOptions(*command, update);
    const HostCommands hostCommands(app);
    const RenderCommand renderCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? exitDone : exitUsage;
    }

    if (std::string error; !applyUpdateOptions(update, error)) {
        printError(error);
        return exitUsage;
    }

    try {
        if (*erodeCommandLine) {
            if (!heightRangeText.empty()) {
                HeightRange range;
                std::string error;
                if (!parseHeightRange(heightRangeText, range, error)) {
                    printError(error);
                    return exitUsage;
                }
                erode.heightRange = range;
            }
            if (!regionText.empty()) {
                RasterWindow region;
                std::string error;
                if (!parseRegion(regionText, region, error)) {
                    printError(error);
                    return exitUsage;
                }
                erode.raster.region = region;
            }
            return erodeCommand(erode);
        }
        if (*info)
            return infoCommand(dataFile);
        if (*exportMapsCommand)
            return exportCommand(dataFile, pattern, exportFormat);
        if (hostCommands.chosen())
            return hostCommands.run();
        if (renderCommand.chosen())
            return renderCommand.run();
        return paramsCommand();
    } catch (const std::bad_alloc&) {
        printError("not enough memory");
    } catch (const std::system_error& e) {
        printError(e.what());
    }
    return exitFailure;
}

} // namespace vantrel::cli
