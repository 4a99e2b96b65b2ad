#include "cli/commands.h"

#include "cli/command_line_node.h"
#include "cli/demo_terrain.h"
#include "cli/outputs.h"
#include "cli/parameter_text.h"
#include "cli/progress_bar.h"
#include "host/log.h"
#include "io/datafile.h"
#include "io/export.h"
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

// ---- Ctrl-C ----
// The handler only stores into lock-free atomics: the run stops at its next
// test of abortRequested. A second Ctrl-C ends the program at once.
volatile std::sig_atomic_t interrupted = 0;
std::atomic<Erosion*> activeErosion{nullptr};
static_assert(std::atomic<Erosion*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
    interrupted = 1;
    if (Erosion* e = activeErosion.load())
        e->abortRequested.store(true);
}

class InterruptHandler {
public:
    explicit InterruptHandler(Erosion& erosion) {
        interrupted = 0;
        activeErosion = &erosion;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &action, &previous);
    }
    ~InterruptHandler() {
        sigaction(SIGINT, &previous, nullptr);
        activeErosion = nullptr;
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous {};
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

    const bool terminal = isatty(STDERR_FILENO) == 1;
    const bool showBar = terminal && !o.quiet;
    // The bar plays the part of the progress window.
    trDoDlgBoxes = showBar ? 1 : 0;
    ProgressBar bar(stderr, showBar);
    LogRouting routing(bar, o.quiet);

    // The output folder: refuse to mix with an earlier run's files.
    const fs::path dir(o.outDir);
    std::error_code ec;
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

    Heightmap maskMap;
    const bool masking = erosion.maskingMode >= 1 && erosion.maskingMode <= 3;
    if (masking && !node.parameters.mask_shader.empty()) {
        std::string error;
        if (!readHeightmap(node.parameters.mask_shader, HeightRange{0, 1}, maskMap, error)) {
            printError(error);
            return exitFailure;
        }
    }

    // The folder is made once the inputs have been read.
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        printError(o.outDir + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
        return exitFailure;
    }
    if (access(o.outDir.c_str(), W_OK) != 0) {
        printError(o.outDir + ": the folder is not writable");
        return exitFailure;
    }

    std::printf("seed %d\n", int(node.parameters.seed));
    std::fflush(stdout);

    // Ctrl-C aborts sampling and erosion; once the run is over it ends the
    // program as usual (every output is written to a temporary name first).
    std::optional<InterruptHandler> interruptHandler;
    interruptHandler.emplace(erosion);

    // Sampling: the input read at the centre of every cell.
    bar.startPhase("sampling", 65000000);
    trOutMsg("Vantrel: sampling started...");
    erosion.abortRequested = interrupted != 0;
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
    sampled = sampled && !interrupted;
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
    completed = completed && !interrupted;
    logFinished("eroding", bar);
    bar.closeWindow();
    if (!completed) {
        trOutMsg("Vantrel: eroding aborted");
        node.rivers = false;
        return exitAborted;
    }
    node.rivers = erosion.riversMode;
    interruptHandler.reset();

    // Outputs; old ones go only now, so that an aborted run leaves them.
    if (o.force)
        for (const std::string& old : existingOutputs(o.outDir))
            if (!fs::remove(old, ec) && ec) {
                printError(old + ": cannot remove: " + ec.message());
                return exitFailure;
            }
    const std::string prefix = (dir / "").string();
    // The outputs are separate files that only read the layer: the map images
    // and the two pictures compress on threads of their own.
    bool mapsWritten = false, picturesWritten = false;
    std::string pictureError;
    bool dataWritten = false, rawWritten = false, tifWritten = true;
    std::string rawError, tifError;
    const bool tifMaps = o.mapsFormat == "tif";
    const Georeference* georeference =
        raster && raster->gridGeoreference ? &*raster->gridGeoreference : nullptr;
    {
        std::jthread maps([&] {
            mapsWritten = tifMaps ? exportMapsGeoTiff(erosion, node.rivers, prefix + mapsTifPattern,
                                                      georeference)
                                  : exportMaps(erosion, node.rivers, prefix + mapsPattern);
        });
        std::jthread pictures([&] {
            picturesWritten = writeHeightPng(prefix + heightPngName, node.layer->height, range.lo,
                                             range.hi, pictureError) &&
                              writePreview(prefix + previewName, *node.layer, pictureError);
        });
        dataWritten = writeErosionData(node, prefix + dataFileName);
        rawWritten = writeRawGrid(prefix + heightRawName, node.layer->height, rawError);
        if (georeference)
            tifWritten = writeHeightGeoTiff(prefix + heightTifName, node.layer->height,
                                            *georeference, tifError);
    }
    if (!dataWritten)
        printError(prefix + dataFileName + ": cannot write the erosion data");
    if (!mapsWritten)
        printError(prefix + (tifMaps ? mapsTifPattern : mapsPattern) + ": cannot export the maps");
    if (!rawWritten)
        printError(rawError);
    if (!tifWritten)
        printError(tifError);
    if (!picturesWritten)
        printError(pictureError);
    if (!dataWritten || !mapsWritten || !rawWritten || !tifWritten || !picturesWritten)
        return exitFailure;
    if (!o.quiet)
        for (const std::string& file : existingOutputs(o.outDir))
            std::printf("wrote %s\n", file.c_str());
    return exitDone;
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
    // A data file keeps no georeference: GeoTIFF maps without one.
    if (mapsFormat == "tif" ? !exportMapsGeoTiff(node.erosion, node.rivers, pattern, nullptr)
                            : !exportMaps(node.erosion, node.rivers, pattern)) {
        printError(pattern + ": cannot export the maps");
        return exitFailure;
    }
    return exitDone;
}

int paramsCommand() {
    std::fputs(parameterListing().c_str(), stdout);
    return exitDone;
}

int runCommandLine(int argc, const char* const* argv) {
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
        ->check(CLI::PositiveNumber)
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
    app.add_subcommand("params", "List the node's parameters with kinds, defaults and ranges.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? exitDone : exitUsage;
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
        return paramsCommand();
    } catch (const std::bad_alloc&) {
        printError("not enough memory");
    } catch (const std::system_error& e) {
        printError(e.what());
    }
    return exitFailure;
}

} // namespace vantrel::cli
