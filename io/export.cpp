// Export of four maps of the full-resolution layer as greyscale PNG images:
// flow counts and streamline bytes as they are, deposition (or banks) and wear
// scaled so that the largest value of the map becomes 65520; or, in a format
// that stores values, the maps' own values and the water depth of rivers. The image is seen
// from above with the largest Z at the top, so its first row is the last grid
// row.
#include "io/export.h"

#include "engine/messages.h"
#include "engine/worker_threads.h"
#include "io/output_set.h"
#include "io/png.h"
#include "io/shared_threads.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

constexpr int lastNumberedName = 999;

// Low 16 bits of trunc(c * 65520 * scale): the product c * 65520 in single
// precision, then times the scale in double. A map whose largest value is 0
// has an infinite scale; its cells (0 * infinity) are stored as 0.
uint16_t scaledSample(float c, double scale) {
    const double v = double(c * 65520.0f) * scale;
    if (!std::isfinite(v))
        return 0;
    // Where the truncated value fits a 64-bit integer, its low 16 bits are
    // the integer's (the conversion truncates); fmod gives the same, slowly.
    if (std::abs(v) < 9.0e18)
        return uint16_t(int64_t(v));
    double low = std::fmod(std::trunc(v), 65536.0);
    if (low < 0)
        low += 65536.0;
    return uint16_t(low);
}

template <class Sample> void fill16(std::vector<uint8_t>& buffer, size_t count, Sample sample) {
    uint8_t* out = buffer.data();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = sample(i);
        out[2 * i] = uint8_t(v >> 8); // PNG stores the high byte first
        out[2 * i + 1] = uint8_t(v & 0xFF);
    }
}

bool nameTaken(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
}

} // namespace

std::string stripPngSuffix(std::string_view name) {
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".png")
        name.remove_suffix(4);
    return std::string(name);
}

std::string mapFileName(std::string_view pattern, std::string_view mapName) {
    static constexpr std::string_view placeholder = "[map]";
    std::string name(pattern);
    if (name.size() >= 5 && name.find(placeholder) != std::string::npos) {
        for (size_t at = name.find(placeholder); at != std::string::npos;
             at = name.find(placeholder))
            name.replace(at, placeholder.size(), mapName);
        return name;
    }
    name += '.';
    name += mapName;
    return name;
}

namespace {

// The name without a trailing extension.
std::string stripSuffix(std::string_view name, std::string_view extension) {
    if (name.size() >= extension.size() && name.substr(name.size() - extension.size()) == extension)
        name.remove_suffix(extension.size());
    return std::string(name);
}

// The name of an image without its extension: ".png", and the format's when
// it has another.
std::string imageBase(std::string_view name, const std::string& extension) {
    const std::string base = stripPngSuffix(name);
    return extension == ".png" ? base : stripSuffix(base, extension);
}

// The first free name for the image: the file name with the extension, or a
// numbered one. Empty, with the reason, when the numbering runs out.
std::string freeImageName(const std::string& fileName, const std::string& extension,
                          std::string& reason) {
    const std::string base = imageBase(fileName, extension);
    std::string target = base + extension;
    for (int k = 1; nameTaken(target);) {
        if (++k > lastNumberedName) {
            reason = "no free file name up to \"" + base + "." + std::to_string(lastNumberedName) +
                     extension + "\"";
            return {};
        }
        target = base + "." + std::to_string(k) + extension;
    }
    return target;
}

bool encodeMapImage(const std::string& path, const uint8_t* buffer, int32_t n, int bitDepth,
                    std::string& reason, const std::atomic<bool>* cancel, int threads) {
    if (n <= 0 || !buffer) {
        reason = "no image";
        return false;
    }
    const size_t rowBytes = size_t(n) * size_t(bitDepth / 8);
    std::vector<const uint8_t*> rows(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        rows[size_t(i)] = buffer + size_t(n - 1 - i) * rowBytes;
    return writePngRows(path, n, n, bitDepth, 1, rows.data(), &reason, cancel, threads);
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// One of the maps of the export: its name in the file name, its bit depth,
// how its samples are filled into an image buffer, and its own values for the
// formats that store them.
struct MapImage {
    const char* map;
    int depth;
    std::function<void(std::vector<uint8_t>&)> fill;
    // The values: the float grid itself, or filled into the buffer given.
    std::function<const float*(std::vector<float>&)> values;
    bool inHeightUnits = false;
    const char* unit = "";
    const char* about = "";
};

// The four maps in the order of the export; with values, the water depth of
// river results after them.
std::vector<MapImage> mapImages(const MapSource& source, bool riversResult, bool withValues) {
    const LandscapeLayer* layer = source.layer;
    const size_t count = size_t(source.resolution) * size_t(source.resolution);
    const uint16_t* flow = layer->flow.data();
    const float* deposition = layer->deposition.data();
    const double depositionScale = riversResult ? 0.001 : source.depositionScale;
    const float* wear = layer->wear.data();
    const double wearScale = source.wearScale;
    const uint8_t* streamline = layer->streamline->data();
    auto copied = [count](const auto* cells) {
        return [=](std::vector<float>& v) {
            v.resize(count);
            for (size_t i = 0; i < count; ++i)
                v[i] = float(cells[i]);
            return static_cast<const float*>(v.data());
        };
    };
    auto itself = [](const float* cells) { return [=](std::vector<float>&) { return cells; }; };
    std::vector<MapImage> maps{
        {"flow", 16,
         [=](std::vector<uint8_t>& b) { fill16(b, count, [flow](size_t i) { return flow[i]; }); },
         copied(flow), false, "passages",
         riversResult ? "droplet passages through the cell; lake cells hold 30000"
                      : "droplet passages through the cell"},
        {riversResult ? "banks" : "deposition", 16,
         [=](std::vector<uint8_t>& b) {
             fill16(b, count,
                    [=](size_t i) { return scaledSample(deposition[i], depositionScale); });
         },
         itself(deposition), !riversResult, "",
         riversResult ? "river banks, 0 to 1000"
                      : "deposited material, in the units of the heights"},
        {"wear", 16,
         [=](std::vector<uint8_t>& b) {
             fill16(b, count, [=](size_t i) { return scaledSample(wear[i], wearScale); });
         },
         itself(wear), true, "", "material removed, in the units of the heights"},
        {"streamline", 8,
         [=](std::vector<uint8_t>& b) { std::copy_n(streamline, count, b.data()); },
         copied(streamline), false, "", "droplet streamlines, 0 to 255"},
    };
    if (withValues && riversResult && layer->waterSurface) {
        const float* surface = layer->waterSurface->data();
        const float* height = layer->height.data();
        maps.push_back({"water_depth", 32, nullptr,
                        [=](std::vector<float>& v) {
                            v.resize(count);
                            for (size_t i = 0; i < count; ++i)
                                v[i] = std::max(surface[i] - height[i], 0.0f);
                            return static_cast<const float*>(v.data());
                        },
                        true, "", "water depth, in the units of the heights; 0 where dry"});
    }
    return maps;
}

// How the maps share the threads. Each map in flight holds its samples (2
// or 4 bytes a cell) and its compressed rows, so no more are filled at
// once than keep the samples within 128 MB together: the images of a
// large grid then stay below the erosion's own peak of memory (at 4096
// cells, two at a time instead of all), the threads going to fewer
// images, each encoded on more of them.
SideBySide mapThreads(const MapSource& source, size_t maps) {
    const size_t cells = size_t(source.resolution) * size_t(source.resolution);
    const size_t fit = std::max<size_t>(1, (size_t(128) << 20) / std::max<size_t>(4 * cells, 1));
    return shareThreads(source.threadCount, std::min(maps, fit));
}

// Fills and encodes the maps that have a path side by side, each with a
// buffer of its own, as many at once as the source's threads allow;
// an empty path skips its map. For each map in order: nothing when it was
// written or skipped, else why it failed.
std::vector<std::optional<std::string>> encodeMaps(const MapSource& source,
                                                   const std::vector<MapImage>& maps,
                                                   const std::vector<std::string>& paths,
                                                   const MapFormat& format,
                                                   const std::atomic<bool>* cancel) {
    const int32_t n = source.resolution;
    std::vector<std::optional<std::string>> failures(maps.size());
    const std::vector<char> shortOfMemory =
        runAtOnce(maps.size(), mapThreads(source, maps.size()).atOnce, [&](size_t k) {
            failures[k].reset();
            if (paths[k].empty())
                return;
            std::string reason;
            bool encoded = false;
            if (format.encodeValues) {
                std::vector<float> buffer;
                const float* values = maps[k].values(buffer);
                encoded = format.encodeValues(
                    paths[k],
                    {maps[k].map, values, n, maps[k].inHeightUnits, maps[k].unit, maps[k].about},
                    reason, cancel);
            } else {
                std::vector<uint8_t> buffer(2 * size_t(n) * size_t(n));
                maps[k].fill(buffer);
                encoded = format.encode(paths[k], maps[k].map, buffer.data(), n, maps[k].depth,
                                        reason, cancel);
            }
            if (!encoded)
                failures[k] = reason;
        });
    for (size_t k = 0; k < maps.size(); ++k)
        if (shortOfMemory[k])
            failures[k] = "not enough memory for the image";
    return failures;
}

bool hasMaps(const MapSource& source) {
    const LandscapeLayer* layer = source.layer;
    const int32_t n = source.resolution;
    return layer && layer->resolution == n && n > 0 && layer->streamline;
}

// PNG, as the node exports its maps, each image on workers threads.
MapFormat pngFormat(int workers) {
    return {".png",
            [workers](const std::string& path, const char*, const uint8_t* buffer, int32_t n,
                      int bitDepth, std::string& reason, const std::atomic<bool>* cancel) {
                return encodeMapImage(path, buffer, n, bitDepth, reason, cancel, workers);
            },
            nullptr};
}

} // namespace

MapSource mapSource(const Erosion& erosion) {
    return {erosion.layer, erosion.resolution, erosion.depositionScale, erosion.wearScale,
            erosion.threadCount};
}

std::string writeMapImage(const std::string& fileName, const uint8_t* buffer, int32_t n,
                          int bitDepth) {
    std::string reason;
    std::string target = freeImageName(fileName, ".png", reason);
    if (target.empty()) {
        logOutput("Vantrel: ...cannot write map image \"%s.png\": %s",
                  stripPngSuffix(fileName).c_str(), reason.c_str());
        return {};
    }
    if (!encodeMapImage(target, buffer, n, bitDepth, reason, nullptr, 0)) {
        logOutput("Vantrel: ...cannot write map image \"%s\": %s", target.c_str(), reason.c_str());
        return {};
    }
    return target;
}

bool writeMaps(const MapSource& source, bool riversResult, const std::string& pattern,
               MapExport& report, const std::atomic<bool>* cancel, const MapFormat* format,
               const std::vector<std::string>& only) {
    if (!hasMaps(source)) {
        report.failures.emplace_back(pattern, "no maps to export");
        return false;
    }
    std::vector<MapImage> maps =
        mapImages(source, riversResult, format && bool(format->encodeValues));
    const auto unwanted = [&only](const MapImage& m) {
        const std::string name = m.map == std::string_view("banks") ? "deposition" : m.map;
        return !only.empty() && std::find(only.begin(), only.end(), name) == only.end();
    };
    maps.erase(std::remove_if(maps.begin(), maps.end(), unwanted), maps.end());
    const MapFormat png = pngFormat(mapThreads(source, maps.size()).workers);
    const MapFormat& f = format ? *format : png;
    const std::string p = imageBase(pattern, f.extension);
    std::vector<std::string> paths(maps.size());
    std::vector<std::pair<std::string, std::string>> failures(maps.size());
    for (size_t k = 0; k < maps.size(); ++k) {
        const std::string fileName = mapFileName(p, maps[k].map);
        std::string reason;
        paths[k] = freeImageName(fileName, f.extension, reason);
        if (paths[k].empty())
            failures[k] = {imageBase(fileName, f.extension) + f.extension, reason};
    }
    const std::vector<std::optional<std::string>> encoded =
        encodeMaps(source, maps, paths, f, cancel);
    for (size_t k = 0; k < maps.size(); ++k) {
        if (paths[k].empty())
            report.failures.push_back(failures[k]);
        else if (!encoded[k])
            report.written.push_back(paths[k]);
        else
            report.failures.emplace_back(paths[k], *encoded[k]);
    }
    return report.failures.empty() && !cancelled(cancel);
}

bool exportMaps(const Erosion& erosion, bool riversResult, const std::string& pattern,
                MapExport* report, const std::atomic<bool>* cancel, const MapFormat* format) {
    MapExport local;
    MapExport& r = report ? *report : local;
    const MapSource source = mapSource(erosion);
    if (!hasMaps(source)) {
        logOutput("Vantrel: ...no maps to export");
        return false;
    }
    const std::vector<MapImage> maps =
        mapImages(source, riversResult, format && bool(format->encodeValues));
    const MapFormat png = pngFormat(mapThreads(source, maps.size()).workers);
    const MapFormat& f = format ? *format : png;
    const auto isImageName = [extension = f.extension](const std::string& name) {
        return name.size() > extension.size() &&
               name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
    };
    // The images join the folders of their names as one set per folder
    // (usually one): staged first, then linked under names that must still be
    // free.
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::unique_ptr<OutputSet>>> sets;
    auto setFor = [&](const std::string& folder, std::string& reason) -> OutputSet* {
        for (auto& [name, set] : sets)
            if (name == folder)
                return set.get();
        auto set = std::make_unique<OutputSet>(folder, "vantrel-export", isImageName,
                                               OutputSet::Mode::Add);
        if (!set->begin(&reason))
            return nullptr;
        sets.emplace_back(folder, std::move(set));
        return sets.back().second.get();
    };
    const std::string p = imageBase(pattern, f.extension);
    // Each map's name is chosen, and its folder staged, in the order of the
    // maps; then they are encoded side by side.
    struct Placement {
        std::string target; // the name it takes
        OutputSet* set = nullptr;
        std::string name;   // its name in the set
        std::string reason; // why it has no place
    };
    std::vector<Placement> places(maps.size());
    std::vector<std::string> stagingPaths(maps.size());
    for (size_t k = 0; k < maps.size(); ++k) {
        Placement& place = places[k];
        const std::string fileName = mapFileName(p, maps[k].map);
        place.target = freeImageName(fileName, f.extension, place.reason);
        if (place.target.empty()) {
            place.target = imageBase(fileName, f.extension) + f.extension;
            continue;
        }
        const fs::path path(place.target);
        place.set = setFor(path.parent_path().string(), place.reason);
        place.name = path.filename().string();
        if (!place.set) {
            // The folder's own failure says why, for the image's name.
            const size_t colon = place.reason.rfind(": ");
            if (colon != std::string::npos)
                place.reason = place.reason.substr(colon + 2);
        } else {
            stagingPaths[k] = place.set->stagingPath(place.name);
        }
    }
    const std::vector<std::optional<std::string>> encoded =
        encodeMaps(source, maps, stagingPaths, f, cancel);
    for (size_t k = 0; k < maps.size(); ++k) {
        if (stagingPaths[k].empty())
            r.failures.emplace_back(places[k].target, places[k].reason);
        else if (encoded[k])
            r.failures.emplace_back(places[k].target, *encoded[k]);
    }
    bool complete = r.failures.empty() && !cancelled(cancel);
    for (auto& [folder, set] : sets) {
        std::string reason;
        if (complete && !set->commit(&reason)) {
            const size_t colon = reason.rfind(": ");
            r.failures.emplace_back(reason.substr(0, colon), reason.substr(colon + 2));
            complete = false;
        }
    }
    // A cancelled export is no failure of a file. Each reason is said once,
    // with the first image it failed: on a full disk the others fail alike.
    std::set<std::string> said;
    for (const auto& [file, reason] : r.failures)
        if (!cancelled(cancel) && said.insert(reason).second)
            logOutput("Vantrel: ...cannot write map image \"%s\": %s", file.c_str(),
                      reason.c_str());
    if (complete)
        for (const Placement& place : places)
            r.written.push_back(place.set->finalPath(place.name));
    return complete;
}

} // namespace vantrel
