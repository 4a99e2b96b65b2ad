// The three steps of a tiled erosion: the plan with its coarse pass, one
// tile's job, and the merge of the tiles into one mosaic. Each step is a
// separate process in a cluster; nothing here keeps state between them but
// the files of the plan's folder.
#pragma once

#include "engine/progress.h"
#include "engine/settings.h"
#include "tiles/plan.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::tiles {

// How a step runs on this machine.
struct JobOptions {
    int32_t threads = 0;                     // worker threads; 0: every hardware thread
    ProgressHost* progress = nullptr;        // paced progress of the erosion; null: none
    const std::atomic<bool>* stop = nullptr; // asks the step to stop at its next check
};

struct PlanRequest {
    std::string input; // a raster GDAL reads (band 1); empty: the demo terrain
    int32_t size = 0, tile = 0, halo = 0;
    std::string folder;                   // where plan.json and the results go
    std::vector<std::string> assignments; // NAME=VALUE, as `vantrel erode --set`
    bool deterministic = false;           // the same result on any number of threads
};

// Writes the plan into the folder and runs the coarse pass, so that the plan
// is ready for its tile jobs. A folder that holds a plan already is refused.
// On failure error names the option, the parameter or the file.
bool makePlan(const PlanRequest& request, const JobOptions& options, Plan& plan,
              std::string& error);

// One tile's job: reads the coarse result under the tile's window, erodes
// the finer levels on the window with the tile's own seed and writes the
// tile's cells (heights and maps), each file renamed into place when
// complete, the heights last. Reads nothing that another tile writes.
bool runTile(const Plan& plan, int32_t index, const JobOptions& options, std::string& error);

// The node's parameters of the plan, as a run on the whole area takes them
// (heightmap_resolution is the plan's size).
bool planParameters(const Plan& plan, ParameterValues& values, std::string& error);

// The maps every tile writes beside its heights, in this order.
inline constexpr const char* tileMaps[] = {"deposition", "flow", "wear"};

struct MergeOptions {
    bool cog = false; // also one Cloud-Optimised GeoTIFF per layer
    const std::atomic<bool>* stop = nullptr;
};

// Blends the tiles across their seams and writes, in the plan's folder,
// merged/: the blended tiles, a VRT mosaic per layer (height.vrt and one
// per map) and, with cog, height.tif and one per map. Every tile must be
// complete; the first that is not is named.
bool mergeTiles(const Plan& plan, const MergeOptions& options, std::vector<std::string>& written,
                std::string& error);

} // namespace vantrel::tiles
