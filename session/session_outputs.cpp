// The outputs of a run, data files and map exports of a session.
#include "engine/worker_threads.h"
#include "host/app/project.h"
#include "host/parameter_text.h"
#include "host/written_results.h"
#include "io/envi.h"
#include "io/export.h"
#include "io/replacing_file.h"
#include "io/shared_threads.h"
#include "session/outputs.h"
#include "session/run_record.h"
#include "session/session_state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <tuple>

namespace vantrel::session {

namespace fs = std::filesystem;

namespace {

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

// The files of folder, by name.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::string paramText(trBase* node, const char* name) {
    return node->GetStringFromParam(node->FindParam(name));
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// What the staging folder of a run's outputs is given besides the data file.
struct StagedFiles {
    OutputSet& outputs;
    const Erosion& erosion; // the node's result, as its data file holds it once written
    const LandscapeLayer& layer;
    bool rivers;
    cli::HeightRange range;     // of height.png and height.r16
    const MapFormat* mapFormat; // null: the node's PNG maps
    const std::optional<Georeference>& georeference;
    std::string heightUnit;                 // of the GeoTIFF heights and maps
    std::vector<std::string> heightFormats; // as asked, or the default
    std::vector<std::string> maps;          // empty: the default maps
    const std::atomic<bool>* cancel;
    // Has the node write its data file, side by side with the maps and the
    // pictures; null when it is written already.
    std::function<bool()> dataFile;
};

enum class Staged { Written, Failed, Interrupted };

std::string heightText(double h) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", h);
    return text;
}

bool asked(const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The maps and the height pictures; each failure named in errors.
Staged writeStagedFiles(const StagedFiles& f, std::vector<std::string>& errors) {
    // A writer is given the threads its encoder may use.
    using Writer = std::function<bool(std::string&, int)>;
    // The ENVI header of a raw file of the heights.
    auto header = [&f](const char* name, EnviRaster envi) {
        envi.n = f.layer.height.resolution;
        envi.bandName = "height";
        envi.georeference = f.georeference ? &*f.georeference : nullptr;
        return Writer([&f, name, envi](std::string& reason, int) {
            return writeEnviHeader(f.outputs.stagingPath(name), envi, reason);
        });
    };
    EnviRaster float32;
    float32.description = "eroded heights, float32";
    EnviRaster raw16;
    raw16.sample = EnviRaster::Sample::UInt16;
    raw16.description = "eroded heights, 0 to 65535 from " + heightText(f.range.lo) + " to " +
                        heightText(f.range.hi);
    raw16.offset = f.range.lo;
    raw16.gain = (f.range.hi - f.range.lo) / 65535.0;
    // The maps and the height pictures, from the grids of the node's result,
    // compress side by side while the node writes its data file, all within
    // the run's threads. A picture's weight is its share of the threads
    // left over, by what it costs (the preview's colours about three times
    // height.png; the normals and their encoding about twice); 0: one thread.
    struct Picture {
        const char* format; // the height format or map that asks for it; "": always
        const char* name;
        int weight;
        Writer writer;
    };
    const Picture all[] = {
        {"r32", heightRawName, 0,
         [&](std::string& reason, int) {
             return writeRawGrid(f.outputs.stagingPath(heightRawName), f.layer.height, reason,
                                 f.cancel);
         }},
        {"r32", heightR32Header, 0, header(heightR32Header, float32)},
        {"png16", heightPngName, 1,
         [&](std::string& reason, int threads) {
             return writeHeightPng(f.outputs.stagingPath(heightPngName), f.layer.height, f.range.lo,
                                   f.range.hi, reason, f.cancel, threads);
         }},
        {"r16", heightR16Name, 0,
         [&](std::string& reason, int) {
             return writeRaw16Grid(f.outputs.stagingPath(heightR16Name), f.layer.height, f.range.lo,
                                   f.range.hi, reason, f.cancel);
         }},
        {"r16", heightR16Header, 0, header(heightR16Header, raw16)},
        {"exr", heightExrName, 0,
         [&](std::string& reason, int) {
             return writeHeightExr(f.outputs.stagingPath(heightExrName), f.layer.height, reason,
                                   f.cancel);
         }},
        {"tif", heightTifName, 0,
         [&](std::string& reason, int) {
             return writeHeightGeoTiff(f.outputs.stagingPath(heightTifName), f.layer.height,
                                       f.georeference ? &*f.georeference : nullptr, f.heightUnit,
                                       reason, f.cancel);
         }},
        {"", previewName, 3,
         [&](std::string& reason, int threads) {
             return writePreview(f.outputs.stagingPath(previewName), f.layer, reason, f.cancel,
                                 threads);
         }},
        {"normal", normalMapName, 2,
         [&](std::string& reason, int threads) {
             return writeNormalMap(f.outputs.stagingPath(normalMapName), f.layer.height,
                                   f.layer.cellSize, reason, f.cancel, threads);
         }},
    };
    std::vector<const Picture*> pictures;
    for (const Picture& picture : all)
        if (!*picture.format || asked(f.heightFormats, picture.format) ||
            (picture.format == std::string_view("normal") && asked(f.maps, "normal")))
            pictures.push_back(&picture);
    // The data file and the maps come first, each on one thread of the share
    // (the maps spread out on their own, as the node's export does).
    std::vector<int> weights{0, 0};
    for (const Picture* picture : pictures)
        weights.push_back(picture->weight);
    const WeightedShare share = shareThreadsByWeight(trSettings().threads, weights);
    // The maps of the export that were asked for.
    std::vector<std::string> exported;
    for (const std::string& map : f.maps)
        if (map != "normal")
            exported.push_back(map);
    const bool anyExported = f.maps.empty() || !exported.empty();
    if (asked(exported, "water_depth") && !f.rivers)
        trOutMsg("Vantrel: ...no water depth map: the result is not from river mode");
    std::vector<std::optional<std::string>> pictureFailures(pictures.size());
    bool dataFileWritten = true, mapsWritten = true;
    // The maps as the node's export makes them, from what they are made of
    // as it is now: the node refreshes its settings while it writes its data
    // file beside them.
    const MapSource maps = mapSource(f.erosion);
    std::vector<std::string> mapFailures;
    auto writeMapImages = [&] {
        if (!anyExported)
            return;
        MapExport report;
        mapsWritten = writeMaps(maps, f.rivers,
                                f.outputs.stagingPath(f.mapFormat ? mapsTifPattern : mapsPattern),
                                report, f.cancel, f.mapFormat, exported);
        for (const auto& [file, why] : report.failures)
            mapFailures.push_back(f.outputs.finalPath(fs::path(file).filename().string()) + ": " +
                                  why);
    };
    // The data file on the calling thread (the node's), the maps and the
    // pictures beside it.
    constexpr size_t first = 2; // jobs before the pictures
    const std::vector<char> shortOfMemory =
        runAtOnce(pictures.size() + first, share.atOnce, [&](size_t k) {
            if (k == 0) {
                dataFileWritten = !f.dataFile || f.dataFile();
                return;
            }
            if (k == 1) {
                mapFailures.clear();
                writeMapImages();
                return;
            }
            std::string reason;
            pictureFailures[k - first].reset();
            if (!pictures[k - first]->writer(reason, share.workers[k]))
                pictureFailures[k - first] = reason;
        });
    if (shortOfMemory[0] || shortOfMemory[1])
        throw std::bad_alloc();
    for (size_t k = 0; k < pictures.size(); ++k)
        if (shortOfMemory[k + first])
            pictureFailures[k] = "not enough memory";
    if (cancelled(f.cancel))
        return Staged::Interrupted;
    errors.insert(errors.end(), mapFailures.begin(), mapFailures.end());
    bool picturesWritten = true;
    for (size_t k = 0; k < pictures.size(); ++k)
        if (pictureFailures[k]) {
            errors.push_back(f.outputs.finalPath(pictures[k]->name) + ": " + *pictureFailures[k]);
            picturesWritten = false;
        }
    return dataFileWritten && mapsWritten && picturesWritten ? Staged::Written : Staged::Failed;
}

// The node's lines of the images it could not write are held while it lives.
class HoldingWriteFailures {
public:
    explicit HoldingWriteFailures(Session::State& s) : s(s) { hold(true); }
    ~HoldingWriteFailures() { hold(false); }
    HoldingWriteFailures(const HoldingWriteFailures&) = delete;
    HoldingWriteFailures& operator=(const HoldingWriteFailures&) = delete;

private:
    void hold(bool on) {
        std::lock_guard lock(s.routeMutex);
        s.holdingWriteFailures = on;
        if (on)
            s.heldWriteFailures.clear();
    }
    Session::State& s;
};

// The failures of a set's files ("FILE: reason", the node's images first),
// each reason once: on a full disk every file after the first fails with the
// same answer, which says nothing new.
void nameEachReasonOnce(Session::State& s, std::vector<std::string>& errors) {
    std::vector<std::string> all;
    {
        std::lock_guard lock(s.routeMutex);
        for (const auto& [file, reason] : s.heldWriteFailures)
            all.push_back(file + ": " + reason);
        s.heldWriteFailures.clear();
    }
    all.insert(all.end(), errors.begin(), errors.end());
    errors.clear();
    std::set<std::string> reasons;
    for (const std::string& error : all) {
        const size_t colon = error.rfind(": ");
        if (reasons.insert(colon == std::string::npos ? error : error.substr(colon + 2)).second)
            errors.push_back(error);
    }
}

} // namespace

Status Session::prepareOutputs(const OutputRequest& request) {
    State& s = *state;
    s.outputs = std::make_unique<OutputSet>(request.folder, "vantrel-erode", isOutputName,
                                            OutputSet::Mode::Replace);
    s.outputFolder = request.folder;
    s.outputsBegun = false;
    std::string error;
    // One run at a time per folder: the lock holds from here to the commit.
    if (!s.outputs->checkFolder(&error) || !s.outputs->lock(&error)) {
        s.outputs.reset();
        return Status::failure(error);
    }
    // What a killed run left is put right first; then refuse to mix with an
    // earlier run's files.
    clearExportsInStagingFolders(request.folder);
    s.outputs->recover();
    const std::vector<std::string> existing = session::existingOutputs(request.folder);
    if (!existing.empty() && !request.replace) {
        s.outputs.reset();
        return Status::failure(request.folder + " already holds the outputs of a run (" +
                               fs::path(existing.front()).filename().string() +
                               (existing.size() > 1 ? ", ..." : "") +
                               "); use --force to replace them");
    }
    return {};
}

Status Session::beginOutputs() {
    State& s = *state;
    if (!s.outputs)
        return Status::failure("no output folder was prepared");
    // The staging folder is made once the inputs have been read; the output
    // folder itself changes only when the new set is complete.
    std::error_code ec;
    if (fs::is_directory(s.outputFolder, ec) && access(s.outputFolder.c_str(), W_OK) != 0)
        return Status::failure(s.outputFolder + ": the folder is not writable");
    std::string error;
    if (!s.outputs->begin(&error))
        return Status::failure(error);
    s.outputsBegun = true;
    std::lock_guard lock(s.routeMutex);
    s.renames.clear();
    for (const char* name : {dataFileName, heightRawName, heightPngName, previewName, heightTifName,
                             runRecordName, heightR16Name, heightExrName, heightR32Header,
                             heightR16Header, normalMapName, waterDepthTifName})
        s.renames.emplace_back(s.outputs->stagingPath(name), s.outputs->finalPath(name));
    for (const char* pattern : {mapsPattern, mapsTifPattern})
        for (const char* map : {"flow", "deposition", "banks", "wear", "streamline"}) {
            const std::string file = mapFileName(pattern, map);
            s.renames.emplace_back(s.outputs->stagingPath(file), s.outputs->finalPath(file));
        }
    return {};
}

std::vector<std::string> Session::existingOutputs(const std::string& folder) const {
    return session::existingOutputs(folder);
}

// The outputs of a completed run, written into the staging folder of the set
// through the node's own paths (its data file and its map export), the
// height pictures from the result it wrote; the set takes the place of
// the earlier one only when every file is complete.
OutputResult Session::writeOutputs(const OutputRequest& request) {
    State& s = *state;
    OutputResult result;
    trBase* node = s.vantrel();
    if (!node) {
        result.errors.push_back("the network has no Vantrel node");
        return result;
    }
    if (!s.outputs || s.outputFolder != request.folder || !s.outputsBegun) {
        Status ready = prepareOutputs(request);
        if (ready)
            ready = beginOutputs();
        if (!ready) {
            result.errors.push_back(ready.error);
            return result;
        }
    }
    OutputSet& outputs = *s.outputs;
    CallRouting routing(s, {});
    const std::atomic<bool>* cancel = request.cancel;
    auto fail = [&] {
        outputs.discard();
        nameEachReasonOnce(s, result.errors);
        result.errors.push_back(request.folder + ": left as it was");
        s.outputs.reset();
        return result;
    };
    auto interrupted = [&] {
        outputs.discard();
        trOutMsg("Vantrel: writing aborted");
        result.interrupted = true;
        s.outputs.reset();
        return result;
    };

    // A georeferenced input gives height.tif, and the GeoTIFF maps its
    // georeference, over the grid the node erodes (short of memory it
    // erodes a grid of 1024: "Not enough RAM!").
    std::optional<Georeference> georeference;
    if (s.input.raster && s.input.raster->info.georeferenced)
        georeference = gridGeoreference(
            s.input.raster->info.georeference, s.input.raster->window,
            std::get<int32_t>(node->ParamValue(node->FindParam("heightmap_resolution"))));
    // Heights are in the input raster's declared unit, else in metres.
    const std::string heightUnit = s.input.raster && !s.input.raster->info.heightUnit.empty()
                                       ? s.input.raster->info.heightUnit
                                       : "m";
    std::optional<MapFormat> tifMaps;
    if (request.mapsFormat == "tif")
        tifMaps = geoTiffMapFormat(georeference, heightUnit);
    const MapFormat* mapFormat = tifMaps ? &*tifMaps : nullptr;
    std::vector<std::string> heightFormats = request.heightFormats;
    if (heightFormats.empty()) {
        heightFormats = {"r32", "png16"};
        if (georeference)
            heightFormats.push_back("tif");
    }

    // What made the outputs, as the node's parameters are before its data
    // file is written.
    const auto writingStart = std::chrono::steady_clock::now();
    RunRecord record = describeRun(s, node, cancel);
    record.mapsFormat = request.mapsFormat;
    record.heightFormats = request.heightFormats;
    record.maps = request.maps;
    if (cancelled(cancel))
        return interrupted();

    // The pictures come from the grids of the node's result as they are in
    // its memory, which the data file holds once written: the file is not
    // read back. A result of a completed run is on record before any file
    // holds it, and the node writes its data file while the pictures are
    // made from it; otherwise the file is written first.
    const std::string dataPath = outputs.stagingPath(dataFileName);
    std::string heldPath;
    ErosionDataOwner* held = trWrittenResult(node, heldPath);
    const LandscapeLayer* heldLayer =
        held && held->fullResolutionLayer() ? held->fullResolutionLayer().get() : nullptr;
    auto writeDataFile = [&] {
        node->SetParam("datafile", dataPath, trWhoUserIndirect);
        std::error_code ec;
        std::string writtenPath;
        ErosionDataOwner* written = trWrittenResult(node, writtenPath);
        return fs::is_regular_file(dataPath, ec) && written &&
               fs::equivalent(writtenPath, dataPath, ec) && written->fullResolutionLayer() &&
               (!heldLayer ||
                (written == held && written->fullResolutionLayer().get() == heldLayer));
    };
    if (!heldLayer) {
        const bool written = writeDataFile();
        if (cancelled(cancel))
            return interrupted();
        if (!written)
            return fail();
        held = trWrittenResult(node, heldPath);
        if (!held || !held->fullResolutionLayer())
            return fail();
    }
    auto holding = std::make_optional<HoldingWriteFailures>(s);
    const Staged staged = writeStagedFiles(
        {outputs, held->erosionState(), *held->fullResolutionLayer(), held->riversResult(),
         s.input.range, mapFormat, georeference, heightUnit, heightFormats, request.maps, cancel,
         heldLayer ? std::function<bool()>(writeDataFile) : nullptr},
        result.errors);
    holding.reset();
    if (staged == Staged::Interrupted)
        return interrupted();
    if (staged == Staged::Failed)
        return fail();
    if (cancelled(cancel))
        return interrupted();
    record.seconds.emplace_back(
        "writing",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - writingStart).count());
    if (std::string why;
        !writeTextFile(outputs.stagingPath(runRecordName), runRecordText(record), why)) {
        result.errors.push_back(outputs.finalPath(runRecordName) + ": " + why);
        return fail();
    }
    // The node's data file where it is about to lie, as a project names it.
    node->SetParam("datafile", fs::absolute(outputs.finalPath(dataFileName)).string(), trWhoSystem);
    ReplacingFile projectFile(request.project);
    if (!request.project.empty()) {
        const std::string text = host::projectText(*s.network, request.project);
        std::string why;
        if (!projectFile.open(&why) ||
            std::fwrite(text.data(), 1, text.size(), projectFile.stream()) != text.size()) {
            result.errors.push_back(request.project + ": " +
                                    (why.empty() ? std::string("write error") : why));
            return fail();
        }
    }
    std::string error;
    if (!outputs.commit(&error)) {
        result.errors.push_back(error);
        s.outputs.reset();
        return result;
    }
    for (const std::string& name : outputs.names())
        result.written.push_back(outputs.finalPath(name));
    if (!request.project.empty()) {
        if (std::string why; !projectFile.commit(&why))
            result.errors.push_back(request.project + ": " + why);
        else
            s.savedRevision = s.group.revision.load();
    }
    {
        std::lock_guard lock(s.routeMutex);
        s.renames.clear();
    }
    s.outputs.reset();
    return result;
}

// ---- data files

Status Session::openDataFile(const std::string& path, DataFileResult& result,
                             ErosionDataReport* report) {
    State& s = *state;
    s.network = std::make_unique<host::Network>(*s.classes);
    s.input = InputInfo{};
    std::string error;
    trBase* node = placeVantrelNode(*s.network, host::Network::Creation::NewByUser, error);
    if (!node)
        return Status::failure(error);
    s.adopt(node);
    node->SetParam("read_now", path, trWhoUserIndirect);
    bool read = false;
    {
        trMessageCapture quietRead; // the node has said what it found
        read = readErosionData(result, path, report);
    }
    if (!read)
        return Status::failure(path + ": the erosion data could not be read");
    s.savedRevision = s.group.revision.load();
    return {};
}

Status Session::readNodeResult(const std::string& id, DataFileResult& result,
                               ErosionDataReport* report) {
    trBase* node = state->find(id);
    if (!node)
        return Status::failure("no node " + quotedText(id) + " in the network", true);
    const std::string dataFile = paramText(node, "datafile");
    bool read = false;
    {
        trMessageCapture quietRead; // the node has said what it found
        read = !dataFile.empty() && readErosionData(result, dataFile, report);
    }
    if (!read)
        return Status::failure("the node " + id + " holds no result");
    return {};
}

Status Session::writeDataFile(const std::string& id) {
    trBase* node = state->find(id);
    if (!node)
        return Status::failure("no node " + quotedText(id) + " in the network", true);
    const std::string dataFile =
        node->FindParam("datafile") >= 0 ? paramText(node, "datafile") : "";
    if (dataFile.empty())
        return Status::failure("the node " + id + " names no data file", true);
    // Written through a replacing file: a new file takes the old one's place.
    std::error_code ec;
    const auto before = fs::last_write_time(dataFile, ec);
    const bool existed = !ec;
    node->SetParam("datafile", dataFile, trWhoUserIndirect);
    const auto after = fs::last_write_time(dataFile, ec);
    if (ec || (existed && after == before)) {
        Status failed = Status::failure(dataFile + ": the erosion data could not be written");
        failed.logged = true;
        return failed;
    }
    return {};
}

ExportResult Session::exportMaps(const std::string& pattern, const std::string& mapsFormat,
                                 const std::atomic<bool>* cancel, const DataFileResult* opened) {
    State& s = *state;
    ExportResult out;
    trBase* node = s.vantrel();
    if (!node) {
        out.status = Status::failure("the network has no Vantrel node");
        return out;
    }
    if (mapsFormat == "tif") {
        // The node exports PNG images: GeoTIFF maps come from the data file
        // as the node read it, which keeps no georeference.
        DataFileResult read;
        if (!opened) {
            if (Status status = readNodeResult(node->Name(), read); !status) {
                out.status = status;
                return out;
            }
            opened = &read;
        }
        MapExport report;
        const MapFormat tif = geoTiffMapFormat(std::nullopt, "m");
        const bool exported =
            vantrel::exportMaps(opened->erosion, opened->rivers, pattern, &report, cancel, &tif);
        if (!exported && cancelled(cancel)) {
            trOutMsg("Vantrel: export aborted");
            out.interrupted = true;
            out.status = Status::failure("interrupted");
            return out;
        }
        if (!exported) {
            out.status = Status::failure(pattern + ": cannot export the maps");
            return out;
        }
        // The free-name rule may have numbered them.
        out.written = report.written;
        return out;
    }
    // The node's export takes the first free name of each image; the names
    // it took are those that were free before.
    const bool rivers = opened ? opened->rivers : [&] {
        DataFileResult read;
        return readNodeResult(node->Name(), read) && read.rivers;
    }();
    const fs::path folder =
        fs::path(pattern).parent_path().empty() ? fs::path(".") : fs::path(pattern).parent_path();
    const std::set<std::string> before = filesIn(folder);
    // The node exports only for a full path (of more than ten characters).
    node->SetParam("export_maps", fs::absolute(pattern).string(), trWhoUserIndirect);
    const std::set<std::string> after = filesIn(folder);
    const std::string base = stripPngSuffix(pattern);
    for (const char* map : {"flow", rivers ? "banks" : "deposition", "wear", "streamline"}) {
        const std::string name = stripPngSuffix(mapFileName(base, map));
        for (int k = 1; k < 1000; ++k) {
            const std::string candidate =
                k == 1 ? name + ".png" : name + "." + std::to_string(k) + ".png";
            const std::string file = fs::path(candidate).filename().string();
            if (before.count(file))
                continue;
            if (after.count(file))
                out.written.push_back(candidate);
            break;
        }
    }
    if (cancelled(cancel)) {
        // Stopped: the images of this export go again.
        for (const std::string& name : out.written)
            std::remove(name.c_str());
        out.written.clear();
        trOutMsg("Vantrel: export aborted");
        out.interrupted = true;
        out.status = Status::failure("interrupted");
        return out;
    }
    if (out.written.size() != 4) {
        out.status = Status::failure(pattern + ": cannot export the maps");
        return out;
    }
    return out;
}

} // namespace vantrel::session
