// run.json: what made the outputs of a run, beside them in its output folder,
// and read back to run the same settings again.
//
//     {
//       "format": "vantrel run", "version": 1,
//       "program": "vantrel 1.1.6",
//       "input": {"file": "/data/dem.tif", "sha256": "9f86d0..."},
//       "crop": false, "region": [0, 0, 512],
//       "height_range": [0, 1000],
//       "area": {"position": [0, 0], "size": 10000},
//       "resolution": 512,
//       "seed": 4711,
//       "parameters": {"talus_angle": "40", "mask_shader": "/data/mask.png"},
//       "threads": 15, "deterministic": true,
//       "outputs": {"maps_format": "png", "height_formats": [], "maps": []},
//       "seconds": {"reading": 0.02, "sampling": 0.01, "eroding": 1.3, "writing": 0.14}
//     }
//
// "input" is null for the demo terrain, its "sha256" null when the file
// could not be read again (a raster read over the network); "region" is null
// unless a square was chosen by pixels. "height_range" is the range of
// height.png (for a PNG input the heights of black and white). "parameters"
// holds, as text that --set takes, the node's saved parameters that differ
// from a new node's: not the seed, which has its own entry, nor the files
// that the program names itself; the mask image by its file. "threads" is
// the count of worker threads the run had, "outputs" the outputs asked for
// (an empty list: the default ones), "seconds" the wall time of each
// phase: reading the input, sampling, eroding, writing the outputs (up to
// this file, not the moment they take their place).
#pragma once

#include "host/app/heightmap.h"
#include "session/raster_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::session {

struct RunRecord {
    std::string program;
    std::string input; // absolute; empty: the demo terrain
    std::optional<std::string> inputSha256;
    RasterChoice choice;
    cli::HeightRange heightRange;
    double areaX = 0, areaZ = 0, areaSize = 0;
    int32_t resolution = 0;
    int32_t seed = 0;
    std::vector<std::pair<std::string, std::string>> parameters;
    int32_t threads = 0;
    bool deterministic = false;
    // The outputs asked for (--maps-format, --height-format, --maps; an
    // empty list: the default); unset in a record that does not say.
    std::optional<std::string> mapsFormat;
    std::optional<std::vector<std::string>> heightFormats, maps;
    std::vector<std::pair<std::string, double>> seconds; // phase, wall seconds
};

std::string runRecordText(const RunRecord& record);

// Whether text is meant as a run record (its "format" says so), to tell it
// from a project.
bool looksLikeRunRecord(std::string_view text);

// The record held in text; fileName names it in errors, which also name the
// entry that is missing or of the wrong kind.
bool parseRunRecord(std::string_view text, const std::string& fileName, RunRecord& record,
                    std::string& error);

// The largest run record read.
inline constexpr size_t largestRunRecordBytes = 1u << 20;

} // namespace vantrel::session
