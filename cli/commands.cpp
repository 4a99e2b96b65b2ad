#include "cli/commands.h"

#include "cli/command_line_node.h"
#include "cli/host_commands.h"
#include "cli/input_sampling.h"
#include "cli/node_parameter_text.h"
#include "cli/outputs.h"
#include "cli/progress_bar.h"
#include "cli/update_options.h"
#include "host/demo_terrain.h"
#include "host/log.h"
#include "io/datafile.h"
#include "io/export.h"
#include "io/output_set.h"
#include "io/raster.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

namespace vantrel::cli {

namespace fs = std::filesystem;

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
std::atomic<Erosion*> activeErosion{nullptr};
static_assert(std::atomic<Phase>::is_always_lock_free);
static_assert(std::atomic<Erosion*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
    if (stopRequested.exchange(true) || phase.load() == Phase::Reading)
        _exit(exitAborted);
    if (Erosion* e = activeErosion.load())
        e->abortRequested.store(true);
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
        activeErosion = nullptr;
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    // The inputs are read: a first signal now stops the work instead.
    static void running(Erosion* erosion) {
        activeErosion = erosion;
        phase = Phase::Running;
    }
    static bool interrupted() { return stopRequested.load(); }
    static const std::atomic<bool>* flag() { return &stopRequested; }

private:
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};
};

// ---- messages ----

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

// Routes the log through the progress bar while it lives; quiet keeps only
// the information messages, which the user must see.
class LogRouting {
public:
    LogRouting(ProgressBar& bar, bool quiet) {
        previous = trSetMessageSink([&bar, quiet](trMessageKind kind, std::string_view text) {
            if (kind == trMessageKind::Information)
                bar.printLine("[info] " + std::string(text));
            else if (!quiet)
                bar.printLine(text);
        });
    }
    ~LogRouting() { trSetMessageSink(previous); }
    LogRouting(const LogRouting&) = delete;
    LogRouting& operator=(const LogRouting&) = delete;

private:
    trMessageSink previous;
};

// "Vantrel: ...eroding finished: 00:00:12.34", the phase's duration.
void logFinished(const char* phase, ProgressBar& bar) {
    ElapsedTime t =
        splitElapsed(double(bar.now() - bar.progressTimers().runStartTime.load()) / 1e9);
    char text[80];
    std::snprintf(text, sizeof text, "%s: ...%s finished: %02d:%02d:%05.2f", "Vantrel", phase,
                  t.hours, t.minutes, t.seconds);
    trOutMsg("%s", text);
}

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

// Reads a data file into a fresh node; false when the read did not complete.
bool readDataFile(CommandLineNode& node, const std::string& path, ErosionDataReport* report) {
    node.applyParameters();
    if (readErosionData(node, path, report))
        return true;
    printError(path + ": the erosion data could not be read");
    return false;
}

// The outputs of a completed run, written into the staging folder of the set
// and put in place of the earlier ones only when every file is complete.
// They are separate files that only read the layer: the map images and the
// two pictures compress on threads of their own.
//
// mapFormat: the maps in another format than PNG; georeference: also
// height.tif, over the ground of the input.
int writeOutputs(CommandLineNode& node, const HeightRange& range, OutputSet& outputs,
                 const std::string& outDir, bool quiet, const MapFormat* mapFormat,
                 const Georeference* georeference) {
    const std::atomic<bool>* cancel = InterruptHandler::flag();
    const LandscapeLayer& layer = *node.layer;
    MapExport maps;
    bool mapsWritten = false, picturesWritten = false, dataWritten = false, rawWritten = false;
    bool tifWritten = true;
    std::string pictureName = heightPngName, pictureReason, dataReason, rawReason, tifReason;
    {
        std::jthread mapsThread([&] {
            mapsWritten = writeMaps(node.erosion, node.rivers,
                                    outputs.stagingPath(mapFormat ? mapsTifPattern : mapsPattern),
                                    maps, cancel, mapFormat);
        });
        std::jthread picturesThread([&] {
            picturesWritten = writeHeightPng(outputs.stagingPath(heightPngName), layer.height,
                                             range.lo, range.hi, pictureReason, cancel);
            if (picturesWritten) {
                pictureName = previewName;
                picturesWritten =
                    writePreview(outputs.stagingPath(previewName), layer, pictureReason, cancel);
            }
        });
        dataWritten = writeErosionData(node, outputs.stagingPath(dataFileName), &dataReason,
                                       outputs.finalPath(dataFileName), cancel);
        rawWritten =
            writeRawGrid(outputs.stagingPath(heightRawName), layer.height, rawReason, cancel);
        if (georeference && rawWritten)
            tifWritten = writeHeightGeoTiff(outputs.stagingPath(heightTifName), layer.height,
                                            *georeference, tifReason, cancel);
    }
    if (InterruptHandler::interrupted()) {
        outputs.discard();
        trOutMsg("Vantrel: writing aborted");
        return exitAborted;
    }
    // Each failure names the file as it would have been called in the folder.
    auto report = [&outputs](const std::string& name, const std::string& reason) {
        printError(outputs.finalPath(fs::path(name).filename().string()) + ": " + reason);
    };
    if (!dataWritten)
        report(dataFileName, dataReason);
    for (const auto& [file, reason] : maps.failures)
        report(file, reason);
    if (!rawWritten)
        report(heightRawName, rawReason);
    if (!tifWritten)
        report(heightTifName, tifReason);
    if (!picturesWritten)
        report(pictureName, pictureReason);
    std::string error;
    if (!dataWritten || !mapsWritten || !rawWritten || !tifWritten || !picturesWritten) {
        outputs.discard();
        printError(outDir + ": left as it was");
        return exitFailure;
    }
    if (!outputs.commit(&error)) {
        printError(error);
        return exitFailure;
    }
    if (!quiet)
        for (const std::string& name : outputs.names())
            std::printf("wrote %s\n", outputs.finalPath(name).c_str());
    return exitDone;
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
    // Parameters as a user who places a new node sees them, then the --set
    // assignments in their order.
    ParameterValues values;
    applyNewNodeDefaults(values);
    values.seed = drawDefaultSeed();
    for (const std::string& assignment : o.assignments) {
        std::string error;
        if (!applyAssignment(values, assignment, error)) {
            printError("--set " + assignment + ": " + error);
            return exitUsage;
        }
    }

    if (o.input.empty() && (o.raster.crop || o.raster.region)) {
        printError("--crop and --region choose a square of an --input raster");
        return exitUsage;
    }

    // Dialog boxes only with --window on a display; otherwise, on a
    // terminal, the bar shows the progress.
    std::string noDisplay;
    if (o.window && !displayReachable(noDisplay)) {
        printError("--window: no X display was found (" + noDisplay + ")");
        return exitUsage;
    }
    trDoDlgBoxes = o.window ? 1 : 0;
    const bool showBar = !o.window && !o.quiet && isatty(STDERR_FILENO) == 1;
    ProgressBar bar(stderr, showBar, o.window ? &desktopProgressWindow() : nullptr);
    LogRouting routing(bar, o.quiet);

    // The output folder: what a killed run left is put right first; then
    // refuse to mix with an earlier run's files.
    OutputSet outputs(o.outDir, "vantrel-erode", isOutputName, OutputSet::Mode::Replace);
    {
        std::string error;
        if (!outputs.checkFolder(&error)) {
            printError(error);
            return exitFailure;
        }
    }
    outputs.recover();
    std::vector<std::string> existing = existingOutputs(o.outDir);
    if (!existing.empty() && !o.force) {
        printError(o.outDir + " already holds the outputs of a run (" +
                   fs::path(existing.front()).filename().string() +
                   (existing.size() > 1 ? ", ..." : "") + "); use --force to replace them");
        return exitFailure;
    }

    // The input terrain.
    HeightRange range = o.heightRange.value_or(HeightRange{});
    Heightmap map;
    std::optional<RasterInput> raster; // any other raster, through GDAL
    if (!o.input.empty()) {
        std::string error;
        bool read = false;
        if (!readsAsHeightmap(o.input)) {
            raster.emplace();
            read = openRasterInput(o.input, o.raster, o.assignments, values, *raster, error) &&
                   readRasterInput(*raster, values.heightmap_resolution, map, error);
        } else if (o.raster.crop || o.raster.region) {
            error = o.input + ": --crop and --region choose a square of a raster read through "
                              "GDAL, not of a PNG image or a .r32 file";
        } else {
            read = readHeightmap(o.input, range, map, error);
        }
        if (!read) {
            printError(error);
            return exitFailure;
        }
        // Raw heights are world units already; without a range of its own,
        // height.png spans the input's heights.
        if (!map.fromPng && !o.heightRange) {
            range = {map.minHeight, map.maxHeight};
            if (!(range.lo < range.hi))
                range.hi = range.lo + 1;
        }
    }

    CommandLineNode node(&bar, o.threads > 0 ? o.threads : hardwareThreads());
    node.parameters = values;
    node.applyParameters();
    Erosion& erosion = node.erosion;
    erosion.deterministicDroplets = o.deterministic;

    Heightmap maskMap;
    const bool masking = erosion.maskingMode >= 1 && erosion.maskingMode <= 3;
    if (masking && !node.parameters.mask_shader.empty()) {
        std::string error;
        if (!readHeightmap(node.parameters.mask_shader, HeightRange{0, 1}, maskMap, error)) {
            printError(error);
            return exitFailure;
        }
    }
    InterruptHandler::running(&erosion);

    // The staging folder is made once the inputs have been read; the output
    // folder itself changes only when the new set is complete.
    {
        std::error_code ec;
        if (fs::is_directory(o.outDir, ec) && access(o.outDir.c_str(), W_OK) != 0) {
            printError(o.outDir + ": the folder is not writable");
            return exitFailure;
        }
        std::string error;
        if (!outputs.begin(&error)) {
            printError(error);
            return exitFailure;
        }
    }

    std::printf("seed %d\n", int(node.parameters.seed));
    std::fflush(stdout);

    // The window's completion sets the abort flag; the window is gone
    // before the node is.
    struct WindowEnd {
        ProgressBar& bar;
        ~WindowEnd() { bar.endWindow(); }
    } windowEnd{bar};
    if (o.window && !bar.openWindow([&erosion] { erosion.abortRequested = true; }))
        printError("--window: the progress window could not be started");

    // Sampling: the input read at the centre of every cell.
    bar.startPhase("sampling", 65000000);
    trOutMsg("Vantrel: sampling started...");
    // An Abort in the window may already have come.
    if (InterruptHandler::interrupted())
        erosion.abortRequested = true;
    bool sampled = false;
    {
        WorkerPool pool(erosion.threadCount);
        DemoTerrain demo;
        std::unique_ptr<HeightSource> input;
        if (raster)
            input = std::make_unique<RasterSource>(map, erosion);
        else if (!o.input.empty())
            input = std::make_unique<HeightmapSource>(map, erosion);
        const HeightSource& source = input ? static_cast<const HeightSource&>(*input) : demo;
        sampled = sampleGrid(source, erosion, *node.layer->sourceHeight, pool);
        if (sampled && masking) {
            // Without a linked mask every mask value is 1.
            node.layer->mask = std::make_unique<Grid>(erosion.resolution, 1.0f);
            if (!maskMap.heights.empty()) {
                sampled = sampleGrid(HeightmapSource(maskMap, erosion), erosion, *node.layer->mask,
                                     pool, false);
                if (node.parameters.invert_mask)
                    for (size_t i = 0; i < node.layer->mask->size(); ++i)
                        node.layer->mask->data()[i] = 1.0f - node.layer->mask->data()[i];
            }
        }
    }
    map = Heightmap{}; // the input is no longer needed
    maskMap = Heightmap{};
    sampled = sampled && !InterruptHandler::interrupted();
    erosion.needsSampling = !sampled;
    logFinished("sampling", bar);
    if (!sampled) {
        bar.closeWindow();
        trOutMsg("Vantrel: sampling aborted");
        return exitAborted;
    }

    // Erosion.
    bar.startPhase("eroding", 100000000);
    trOutMsg("Vantrel: eroding started...");
    bool completed = erosion.runErosion();
    // A Ctrl-C before the run cleared its abort flag still ends the program.
    completed = completed && !InterruptHandler::interrupted();
    logFinished("eroding", bar);
    bar.closeWindow();
    if (!completed) {
        trOutMsg("Vantrel: eroding aborted");
        node.rivers = false;
        return exitAborted;
    }
    node.rivers = erosion.riversMode;
    activeErosion = nullptr;
    // A georeferenced input gives height.tif, and the GeoTIFF maps its
    // georeference.
    const std::optional<Georeference> georeference =
        raster ? raster->gridGeoreference : std::nullopt;
    std::optional<MapFormat> tifMaps;
    if (o.mapsFormat == "tif")
        tifMaps = geoTiffMapFormat(georeference);
    return writeOutputs(node, range, outputs, o.outDir, o.quiet, tifMaps ? &*tifMaps : nullptr,
                        georeference ? &*georeference : nullptr);
}

int infoCommand(const std::string& path) {
    // A raster input is described; a data file (or what GDAL cannot open) is
    // read as a data file.
    const bool dataFile = path.size() >= 4 && path.compare(path.size() - 4, 4, ".erd") == 0;
    RasterInfo raster;
    std::string error;
    bool notRaster = true;
    if (!dataFile) {
        if (describeRaster(path, raster, error, &notRaster, true)) {
            std::fputs(describeRasterInput(path, raster).c_str(), stdout);
            return exitDone;
        }
        if (!notRaster) {
            printError(error);
            return exitFailure;
        }
    }
    CommandLineNode node(nullptr, hardwareThreads());
    ErosionDataReport report;
    if (!readDataFile(node, path, &report))
        return exitFailure;
    const LandscapeLayer& layer = *node.layer;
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
    return exitDone;
}

int exportCommand(const std::string& path, const std::string& pattern,
                  const std::string& mapsFormat) {
    CommandLineNode node(nullptr, hardwareThreads());
    if (!readDataFile(node, path, nullptr))
        return exitFailure;
    InterruptHandler::running(nullptr);
    MapExport report;
    // A data file keeps no georeference: GeoTIFF maps without one.
    const MapFormat tif = geoTiffMapFormat(std::nullopt);
    const bool exported =
        exportMaps(node.erosion, node.rivers, pattern, &report, InterruptHandler::flag(),
                   mapsFormat == "tif" ? &tif : nullptr);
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

int paramsCommand() {
    // The panel of a new node, with the update notice when it has one.
    CommandLineNode node(nullptr, 1);
    std::fputs(parameterListing(node.updateAvailable).c_str(), stdout);
    return exitDone;
}

int runCommandLine(int argc, const char* const* argv) {
    InterruptHandler interrupts;
    CLI::App app{"Vantrel: terrain erosion with droplets, thermal erosion and rivers.", "vantrel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "vantrel 1.1.6");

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
    erodeCommandLine->add_flag("--window", erode.window,
                               "Show the progress in a window with an Abort button (needs an X "
                               "display).");

    std::string dataFile, pattern;
    CLI::App* info = app.add_subcommand(
        "info", "Show what an erosion data file holds, or describe a raster input.");
    info->add_option("file", dataFile, "Erosion data file (.erd) or raster.")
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
        return paramsCommand();
    } catch (const std::bad_alloc&) {
        printError("not enough memory");
    } catch (const std::system_error& e) {
        printError(e.what());
    }
    return exitFailure;
}

} // namespace vantrel::cli
