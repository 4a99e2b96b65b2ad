/*
 * Lays out a square area as tiles, stores that layout as JSON, reads it back and tells which tiles
 * have an output. layOutTiles fills in the sizes, the coarse level and the tile list, and leaves
 * the other members of the plan to its caller; writePlan then saves it through planJson. readPlan
 * goes the other way through planFrom and checks version and layout before it sets the folder, on
 * which planPath and tileComplete depend. A tile's index is also its position in the tile list.
 */
#include "tiles/plan.h"

#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace vantrel::tiles {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Division cuts toward zero, so both helpers count on v being at least 0, as it is in layOutTiles.
// With step 8, 13 goes down to 8 and up to 16, while 16 stays 16 in both.
int32_t roundDown(int32_t v, int32_t step) {
    return v / step * step;
}
int32_t roundUp(int32_t v, int32_t step) {
    return (v + step - 1) / step * step;
}

json rectJson(const CellRect& r) {
    return json::array({r.x0, r.y0, r.x1, r.y1});
}
CellRect rectFrom(const json& j) {
    return {j.at(0).get<int32_t>(), j.at(1).get<int32_t>(), j.at(2).get<int32_t>(),
            j.at(3).get<int32_t>()};
}

json planJson(const Plan& plan) {
    // A JSON object here keeps its keys sorted, so the parameters come back in name order, and a
    // name given twice keeps only its last value.
    json parameters = json::object();
    for (const auto& [name, value] : plan.parameters)
        parameters[name] = value;
    json tiles = json::array();
    for (const TileSpec& t : plan.tiles)
        tiles.push_back({{"index", t.index},
                         {"column", t.column},
                         {"row", t.row},
                         {"cells", rectJson(t.core)},
                         {"cells_with_halo", rectJson(t.halo)},
                         {"window", rectJson(t.window)},
                         {"seed", t.seed},
                         {"output", t.output}});
    const CoarseResult& c = plan.coarse;
    json out = {{"version", plan.version},
                {"size", plan.size},
                {"tile", plan.tile},
                {"halo", plan.halo},
                {"seed", plan.seed},
                {"deterministic", plan.deterministic},
                {"source", plan.source},
                {"parameters", parameters},
                {"coarse",
                 {{"level", c.level},
                  {"resolution", c.resolution},
                  {"height", c.height},
                  {"deposition", c.deposition},
                  {"loose_layer", c.looseLayer},
                  {"wear", c.wear},
                  {"thermal_fraction_pending", c.thermalFractionPending},
                  {"thermal_level_weight", c.thermalLevelWeight},
                  {"done", c.done}}},
                {"tiles", tiles}};
    if (plan.georeference) {
        const Georeference& g = *plan.georeference;
        json geo = {{"transform", g.transform}, {"crs", g.crs}, {"geographic", g.geographic}};
        if (g.noData)
            geo["no_data"] = *g.noData;
        out["georeference"] = geo;
    } else {
        // planFrom requires this key, so an absent georeference is stored as null; only no_data
        // may be left out.
        out["georeference"] = nullptr;
    }
    return out;
}

// A missing key or a wrong type throws a json::exception, which readPlan catches. The members are
// overwritten one by one, so plan may then be part old and part new.
void planFrom(const json& j, Plan& plan) {
    plan.version = j.at("version").get<int32_t>();
    plan.size = j.at("size").get<int32_t>();
    plan.tile = j.at("tile").get<int32_t>();
    plan.halo = j.at("halo").get<int32_t>();
    plan.seed = j.at("seed").get<int32_t>();
    plan.deterministic = j.at("deterministic").get<bool>();
    plan.source = j.at("source").get<std::string>();
    plan.parameters.clear();
    for (const auto& [name, value] : j.at("parameters").items())
        plan.parameters.emplace_back(name, value.get<std::string>());
    const json& c = j.at("coarse");
    plan.coarse.level = c.at("level").get<int32_t>();
    plan.coarse.resolution = c.at("resolution").get<int32_t>();
    plan.coarse.height = c.at("height").get<std::string>();
    plan.coarse.deposition = c.at("deposition").get<std::string>();
    plan.coarse.looseLayer = c.at("loose_layer").get<std::string>();
    plan.coarse.wear = c.at("wear").get<std::string>();
    plan.coarse.thermalFractionPending = c.at("thermal_fraction_pending").get<bool>();
    plan.coarse.thermalLevelWeight = c.at("thermal_level_weight").get<float>();
    plan.coarse.done = c.at("done").get<bool>();
    plan.georeference.reset();
    if (const json& g = j.at("georeference"); !g.is_null()) {
        Georeference geo;
        geo.transform = g.at("transform").get<std::array<double, 6>>();
        geo.crs = g.at("crs").get<std::string>();
        geo.geographic = g.at("geographic").get<bool>();
        if (g.contains("no_data"))
            geo.noData = g.at("no_data").get<double>();
        plan.georeference = geo;
    }
    plan.tiles.clear();
    for (const json& t : j.at("tiles")) {
        TileSpec s;
        s.index = t.at("index").get<int32_t>();
        s.column = t.at("column").get<int32_t>();
        s.row = t.at("row").get<int32_t>();
        s.core = rectFrom(t.at("cells"));
        s.halo = rectFrom(t.at("cells_with_halo"));
        s.window = rectFrom(t.at("window"));
        s.seed = t.at("seed").get<uint32_t>();
        s.output = t.at("output").get<std::string>();
        plan.tiles.push_back(s);
    }
}

// The plan's layout must be one its own steps made: every tile in place,
// every window a square inside the area.
bool layoutIsSound(const Plan& plan) {
    if (plan.size <= 0 || plan.tile <= 0 || plan.size % plan.tile != 0)
        return false;
    const int32_t across = plan.size / plan.tile;
    // With size 1024 and tile 256 there are 4 tiles across and the list must hold 16. The product
    // is taken in size_t because it can exceed an int32_t.
    if (plan.tiles.size() != size_t(across) * size_t(across))
        return false;
    for (size_t i = 0; i < plan.tiles.size(); ++i) {
        const TileSpec& t = plan.tiles[i];
        const CellRect& w = t.window;
        // The index must equal the position in the list, since tileComplete looks tiles up by it.
        // The window must also enclose the tile's own cells.
        if (t.index != int32_t(i) || w.x0 < 0 || w.y0 < 0 || w.x1 > plan.size || w.y1 > plan.size ||
            w.width() != w.height() || w.width() <= 0 || t.core.x0 < w.x0 || t.core.y0 < w.y0 ||
            t.core.x1 > w.x1 || t.core.y1 > w.y1 || t.output.empty())
            return false;
    }
    return true;
}

} // namespace

uint32_t tileSeed(int32_t planSeed, int32_t index) {
    // A 32-bit mix of both, so that neighbouring tiles get unrelated seeds.
    uint32_t h = uint32_t(planSeed) * 0x9e3779b1u ^ (uint32_t(index) + 1u) * 0x85ebca77u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The option checks return before plan is touched, but the last one, on the window's size, comes
// after the sizes are stored and the old tiles cleared. Use plan only after true.
bool layOutTiles(int32_t size, int32_t tile, int32_t halo, int32_t levels, int32_t seed, Plan& plan,
                 std::string& error) {
    if (size < 2) {
        error = "--size must be at least 2";
        return false;
    }
    if (tile < 1 || size % tile != 0) {
        error = "--tile " + std::to_string(tile) + " must divide --size " + std::to_string(size) +
                " into whole tiles";
        return false;
    }
    if (halo < 0 || halo > tile) {
        error = "--halo " + std::to_string(halo) + " must lie between 0 and the tile's size " +
                std::to_string(tile);
        return false;
    }
    // The coarsest level whose grid is no larger than one tile with its halo,
    // at least one level below full resolution, and no coarser than the
    // pyramid goes.
    const int32_t reach = std::min(tile + 2 * halo, size);
    // Size 4096, tile 512 and halo 64 give a reach of 640: the grid shrinks to 2048, 1024 and then
    // 512 cells, which fits, so the level is 3 and a coarse cell covers 8 area cells.
    int32_t level = 1;
    while ((size >> level) > reach)
        ++level;
    level = std::min(level, std::max(levels, 0));
    const int32_t cell = 1 << level;
    // Size 1000 with tile 100 and no halo reaches level 4 if the pyramid goes that far; 1000 is no
    // multiple of 16, so the coarse grid would not cover the area exactly.
    if (size % cell != 0) {
        error = "--size " + std::to_string(size) + " must be a multiple of " +
                std::to_string(cell) + ", the coarse pass's cell";
        return false;
    }

    plan.size = size;
    plan.tile = tile;
    plan.halo = halo;
    plan.seed = seed;
    plan.coarse.level = level;
    plan.coarse.resolution = size >> level;
    plan.tiles.clear();

    const int32_t across = size / tile;
    // One window side for all tiles: the widest halo rectangle in whole
    // coarse cells.
    int32_t side = 0;
    // The tiles at the edges lose part of their halo, so the widest one sets the side. In the
    // example of size 4096, the first tile spans 0 to 576 and the second 448 to 1088, which gives
    // 640.
    for (int32_t k = 0; k < across; ++k) {
        const int32_t lo = std::max(k * tile - halo, 0), hi = std::min((k + 1) * tile + halo, size);
        side = std::max(side, roundUp(hi, cell) - roundDown(lo, cell));
    }
    side = std::min(side, size);
    // The finer levels of a window must reach the coarse level as the
    // pyramid builds them (12 cells or more on every level above it).
    if (level > 1 && (side >> (level - 1)) < 12) {
        // The level just above the coarse one has the smallest grid of the finer levels, so
        // testing it is enough. Size 512, tile 32 and halo 8 give level 4 and a side of 64, hence
        // only 8 cells there.
        error = "--tile " + std::to_string(tile) + " with --halo " + std::to_string(halo) +
                " gives windows too small for the pyramid's finer levels: make the tiles or the "
                "halo larger";
        return false;
    }
    // The highest index sets the width, so all names are equally long and sort by index: tile 7 of
    // 64 is tile-0007.tif.
    const int digits = std::max(4, int(std::to_string(across * across - 1).size()));
    for (int32_t row = 0; row < across; ++row)
        for (int32_t column = 0; column < across; ++column) {
            TileSpec t;
            t.index = row * across + column;
            t.column = column;
            t.row = row;
            t.core = {column * tile, row * tile, (column + 1) * tile, (row + 1) * tile};
            t.halo = {std::max(t.core.x0 - halo, 0), std::max(t.core.y0 - halo, 0),
                      std::min(t.core.x1 + halo, size), std::min(t.core.y1 + halo, size)};
            // The upper limit pushes the last windows inward: with size 4096 and side 640, a halo
            // that starts at 3520 gets a window from 3456 to 4096. Size and side are both
            // multiples of the coarse cell, so a shifted window still starts on a coarse cell's
            // border.
            const int32_t wx = std::clamp(roundDown(t.halo.x0, cell), 0, size - side);
            const int32_t wy = std::clamp(roundDown(t.halo.y0, cell), 0, size - side);
            t.window = {wx, wy, wx + side, wy + side};
            t.seed = tileSeed(seed, t.index);
            std::string number = std::to_string(t.index);
            number.insert(0, size_t(std::max(0, digits - int(number.size()))), '0');
            t.output = "tiles/tile-" + number + ".tif";
            plan.tiles.push_back(t);
        }
    return true;
}

std::string planPath(const Plan& plan, const std::string& relative) {
    return (fs::path(plan.folder) / relative).string();
}

bool writePlan(const Plan& plan, std::string& error) {
    const std::string path = planPath(plan, planFileName);
    ReplacingFile file(path);
    std::string why;
    if (!file.open(&why)) {
        error = "cannot write " + path + ": " + why;
        return false;
    }
    const std::string text = planJson(plan).dump(2) + "\n";
    // The commit runs only after every byte was accepted, so a short write does not replace an
    // existing plan. A failed fwrite gives no reason in why, hence the fallback text.
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size() ||
        !file.commit(&why)) {
        error = "cannot write " + path + ": " + (why.empty() ? "write failed" : why);
        return false;
    }
    return true;
}

bool readPlan(const std::string& path, Plan& plan, std::string& error) {
    std::error_code ec;
    fs::path file = path;
    // With the error code argument a path that cannot be examined counts as no folder, and the
    // open below then reports the reason.
    if (fs::is_directory(file, ec))
        file /= planFileName;
    std::string why;
    FILE* f = openRegularFile(file.string(), why);
    if (!f) {
        error = "cannot read the plan " + file.string() + ": " + why;
        return false;
    }
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, got);
    std::fclose(f);
    try {
        planFrom(json::parse(text), plan);
    } catch (const json::exception& e) {
        error = "the plan " + file.string() + " is not a tiling plan: " + e.what();
        return false;
    }
    if (plan.version != planVersion) {
        error = "the plan " + file.string() + " has version " + std::to_string(plan.version) +
                "; this program reads version " + std::to_string(planVersion);
        return false;
    }
    if (!layoutIsSound(plan)) {
        error = "the plan " + file.string() + " has tiles that do not cover its area";
        return false;
    }
    // A bare plan.json has an empty parent path, which becomes the current folder. The value comes
    // from where the file was found, so a moved plan still resolves its paths.
    plan.folder = file.parent_path().empty() ? "." : file.parent_path().string();
    return true;
}

bool tileComplete(const Plan& plan, int32_t index) {
    if (index < 0 || size_t(index) >= plan.tiles.size())
        return false;
    std::error_code ec;
    // A failed lookup counts as not complete rather than throwing, so the tile is run again.
    return fs::is_regular_file(planPath(plan, plan.tiles[size_t(index)].output), ec);
}

} // namespace vantrel::tiles
