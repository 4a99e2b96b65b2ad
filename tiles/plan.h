// A tiling plan: an area of size x size cells eroded as tiles of tile x tile
// cells, each with a halo of neighbouring cells around it. The coarse levels
// of the resolution pyramid run once on the whole area (the coarse pass);
// every tile then runs the finer levels on its own window of the area,
// starting from the coarse result, and writes its cells without the halo.
//
// The plan lives in plan.json of its folder; every path in it is relative to
// that folder, so that the folder may move or be mounted elsewhere (a
// cluster's shared file system).
#pragma once

#include "io/raster.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::tiles {

inline constexpr int32_t planVersion = 1;
inline constexpr const char* planFileName = "plan.json";

// A rectangle of cells of the area: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
// Row 0 is the area's first grid row (the smallest Z).
struct CellRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t width() const { return x1 - x0; }
    int32_t height() const { return y1 - y0; }
    bool contains(int32_t x, int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    bool operator==(const CellRect&) const = default;
};

struct TileSpec {
    int32_t index = 0;
    int32_t column = 0, row = 0; // place in the grid of tiles
    CellRect core;               // the tile's own cells
    CellRect halo;               // with its halo, cut to the area
    // The square of cells the tile job erodes: the halo rectangle widened to
    // whole coarse cells and, at the area's edges, moved inward so that it
    // stays square and inside the area.
    CellRect window;
    uint32_t seed = 0;  // the tile's own seed
    std::string output; // heights without the halo, relative to the plan's folder
};

// The coarse levels' result on the whole area: one float32 GeoTIFF per grid.
struct CoarseResult {
    int32_t level = 0;      // pyramid level of the result (its cells are 2^level area cells)
    int32_t resolution = 0; // size / 2^level
    std::string height, deposition, looseLayer, wear; // relative to the plan's folder
    // The run state the finer levels take over from the coarse ones.
    bool thermalFractionPending = true;
    float thermalLevelWeight = 1.0f;
    bool done = false; // the coarse pass has written the result
};

struct Plan {
    int32_t version = planVersion;
    int32_t size = 0, tile = 0, halo = 0;
    int32_t seed = 0; // "seed" of the parameters
    bool deterministic = false;
    // The input: empty for the demo terrain, else the area's heights at the
    // plan's size as a float32 GeoTIFF in the plan's folder.
    std::string source;
    // Every simulation parameter of the node, as text, after the plan's
    // assignments (heightmap_resolution is the area's size).
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<Georeference> georeference; // of the area's grid
    CoarseResult coarse;
    std::vector<TileSpec> tiles;

    std::string folder; // where plan.json lies (not stored)
};

// The tiles' layout of an area: tile and halo sizes checked, the coarse
// level chosen (the coarsest whose grid is no larger than one tile's window,
// so that the coarse pass needs no more memory than a tile job), windows
// placed. levels: the pyramid's levels below full resolution that the
// parameters give for the whole area. On failure error names the option.
bool layOutTiles(int32_t size, int32_t tile, int32_t halo, int32_t levels, int32_t seed, Plan& plan,
                 std::string& error);

// The tile's own seed, from the plan's seed and the tile's index.
uint32_t tileSeed(int32_t planSeed, int32_t index);

// plan.json of the folder, written beside its place and renamed.
bool writePlan(const Plan& plan, std::string& error);
// path: a plan.json or its folder.
bool readPlan(const std::string& path, Plan& plan, std::string& error);

// The absolute path of a file of the plan.
std::string planPath(const Plan& plan, const std::string& relative);

// Whether tile index's job has finished: its output exists (it is renamed
// into place only when complete). False for an index outside the plan.
bool tileComplete(const Plan& plan, int32_t index);

} // namespace vantrel::tiles
