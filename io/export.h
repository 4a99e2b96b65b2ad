// Export of the flow, deposition (or banks), wear and streamline maps as
// greyscale PNG images named from a pattern.
#pragma once

#include "engine/erosion.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// One map as the model holds it, for formats that store the values
// themselves: n x n floats, grid row 0 first.
struct MapValues {
    const char* map = nullptr; // "flow", "deposition", ...
    const float* values = nullptr;
    int32_t n = 0;
    bool inHeightUnits = false; // material or water, in the units of the heights
    const char* unit = "";      // otherwise the unit of the values ("passages"); "": none
    const char* about = "";     // what the values are
};

// How the map images are encoded: the extension of their names and the writer
// of one n x n image of the map from its buffer (grid row 0 first, 16-bit
// samples high byte first); called for several maps at once. The export's
// default is PNG. A format with encodeValues stores the maps' own values
// instead, and adds the water depth of river results ("water_depth").
struct MapFormat {
    std::string extension; // ".png", ".tif"
    std::function<bool(const std::string& path, const char* map, const uint8_t* buffer, int32_t n,
                       int bitDepth, std::string& reason, const std::atomic<bool>* cancel)>
        encode;
    std::function<bool(const std::string& path, const MapValues& map, std::string& reason,
                       const std::atomic<bool>* cancel)>
        encodeValues;
};

// What the maps are made from: the full-resolution layer and the settings of
// the erosion state that scale them, taken at once, so that they can be
// written while the state's settings are refreshed beside them.
struct MapSource {
    const LandscapeLayer* layer = nullptr;
    int32_t resolution = 0;
    double depositionScale = 0;
    double wearScale = 0;
    int threadCount = 0; // the images share these; 0: the hardware threads
};
MapSource mapSource(const Erosion& erosion);

// What an export did: the names its images took, or what failed.
struct MapExport {
    std::vector<std::string> written;                          // in the order of the maps
    std::vector<std::pair<std::string, std::string>> failures; // file name, reason
};

// Writes the images of the erosion state's full-resolution layer (the four
// maps, and the water depth of river results in a format of values), all or
// none: they are written beside their names first and take them only when all
// are complete. The names are chosen in the order of the maps; the images are
// encoded side by side, each from a buffer of its own. Existing files are
// never overwritten. Returns true when all were written; each failure is
// logged with its file name.
// When cancel becomes true the export stops and writes nothing.
bool exportMaps(const Erosion& erosion, bool riversResult, const std::string& pattern,
                MapExport* report = nullptr, const std::atomic<bool>* cancel = nullptr,
                const MapFormat* format = nullptr);

// As exportMaps, straight under the names, for a folder that is itself being
// staged (a failure leaves images behind there, to be discarded with it).
// Logs nothing: the failures are in the report. only names the maps to write
// ("deposition" and "banks" alike); empty: all of them.
bool writeMaps(const MapSource& source, bool riversResult, const std::string& pattern,
               MapExport& report, const std::atomic<bool>* cancel = nullptr,
               const MapFormat* format = nullptr, const std::vector<std::string>& only = {});

// The file name for one map: every "[map]" replaced by the map name, or the
// name appended after a dot when the pattern has none.
std::string mapFileName(std::string_view pattern, std::string_view mapName);

// The name without a trailing lower-case ".png".
std::string stripPngSuffix(std::string_view name);

// Writes one N x N grey image of 8 or 16 bits from rows of samples (16-bit
// samples high byte first), first buffer row at the bottom of the image, under
// the first free name. Returns the name written, or an empty string on
// failure (logged).
std::string writeMapImage(const std::string& fileName, const uint8_t* buffer, int32_t n,
                          int bitDepth);

} // namespace vantrel
