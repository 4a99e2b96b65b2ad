#include "tiles/tiles.h"

#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/app/demo_terrain.h"
#include "host/base.h"
#include "host/parameter_text.h"
#include "host/plugin_folder.h"
#include "io/replacing_file.h"
#include "session/input_sampling.h"
#include "session/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <variant>

namespace vantrel::tiles {

namespace fs = std::filesystem;

namespace {

// ---- the simulation's parameters as the plan keeps them ----

using Member = std::variant<int32_t ParameterValues::*, double ParameterValues::*,
                            bool ParameterValues::*, Vector2 ParameterValues::*>;
struct SimulationParameter {
    const char* name;
    Member member;
};

// Every parameter the erosion of an area reads; the rest (rendering, maps,
// files) do not change a tile's heights.
const SimulationParameter simulationParameters[] = {
    {"seed", &ParameterValues::seed},
    {"erosion_duration", &ParameterValues::erosion_duration},
    {"erosion_scale", &ParameterValues::erosion_scale},
    {"heightmap_position", &ParameterValues::heightmap_position},
    {"heightmap_size", &ParameterValues::heightmap_size},
    {"fluvial_erosion_strength", &ParameterValues::fluvial_erosion_strength},
    {"rock_softness", &ParameterValues::rock_softness},
    {"downcutting", &ParameterValues::downcutting},
    {"base_level", &ParameterValues::base_level},
    {"retardation_of_downcutting", &ParameterValues::retardation_of_downcutting},
    {"random_sedimentation", &ParameterValues::random_sedimentation},
    {"flow_volume", &ParameterValues::flow_volume},
    {"laminar_flow", &ParameterValues::laminar_flow},
    {"enable_thermal_erosion", &ParameterValues::enable_thermal_erosion},
    {"thermal_erosion_model", &ParameterValues::thermal_erosion_model},
    {"thermal_erosion_strength", &ParameterValues::thermal_erosion_strength},
    {"thermal_effect_size", &ParameterValues::thermal_effect_size},
    {"smoothness", &ParameterValues::smoothness},
    {"min_angle_effected", &ParameterValues::min_angle_effected},
    {"talus_angle", &ParameterValues::talus_angle},
    {"talus_settling", &ParameterValues::talus_settling},
    {"talus_washing_away", &ParameterValues::talus_washing_away},
    {"rivers_mode", &ParameterValues::rivers_mode},
    {"mask_by_shader", &ParameterValues::mask_by_shader},
};

constexpr TextMenuItem thermalModels[] = {{"A", 0}, {"B", 1}, {"C", 2}};

bool parametersFrom(const Plan& plan, ParameterValues& values, std::string& error) {
    values = {};
    for (const SimulationParameter& p : simulationParameters) {
        auto found = std::find_if(plan.parameters.begin(), plan.parameters.end(),
                                  [&](const auto& entry) { return entry.first == p.name; });
        if (found == plan.parameters.end()) {
            error = std::string("the plan has no parameter \"") + p.name + "\"";
            return false;
        }
        const std::string& text = found->second;
        bool ok = std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(values.*member)>;
                if constexpr (std::is_same_v<T, int32_t>) {
                    std::span<const TextMenuItem> menu;
                    if (std::string_view(p.name) == "thermal_erosion_model")
                        menu = thermalModels;
                    return intFromText(p.name, text, menu, values.*member, error);
                } else if constexpr (std::is_same_v<T, double>) {
                    return doubleFromText(p.name, text, values.*member, error);
                } else if constexpr (std::is_same_v<T, bool>) {
                    return boolFromText(p.name, text, values.*member, error);
                } else {
                    return vectorFromText(p.name, text, (values.*member).x, (values.*member).z,
                                          error);
                }
            },
            p.member);
        if (!ok)
            return false;
    }
    values.heightmap_resolution = plan.size;
    return true;
}

// What a tiled erosion cannot do: rivers need the whole area's flow at full
// resolution, and a tile has no mask.
bool tileable(const ParameterValues& values, std::string& error) {
    if (values.rivers_mode) {
        error = "rivers_mode: a tiled erosion cannot carve rivers (they need the whole area's "
                "flow at full resolution)";
        return false;
    }
    if (values.mask_by_shader) {
        error = "mask_by_shader: a tiled erosion takes no mask";
        return false;
    }
    return true;
}

// The erosion state of the whole area, as a run at the plan's size would set
// it up.
void areaSettings(const Plan& plan, const ParameterValues& given, const JobOptions& options,
                  Erosion& e) {
    ParameterValues values = given;
    applyParameters(values, e);
    const unsigned hardware = std::thread::hardware_concurrency();
    e.threadCount = options.threads > 0 ? options.threads : std::max(1, int32_t(hardware));
    e.deterministicDroplets = plan.deterministic;
}

// The pyramid's levels below full resolution that a run on the whole area
// builds.
int32_t pyramidLevels(const Erosion& e, int32_t size) {
    if (!(e.fluvialLevels > 1.0))
        return 0;
    int32_t levels = 1;
    while (e.fluvialLevels - 1.0 > double(levels) && (size >> levels) >= 12)
        ++levels;
    return levels;
}

// Progress and stop requests of a step, passed on to the caller's.
class StepProgress : public ProgressHost {
public:
    explicit StepProgress(const JobOptions& options) : options(options) {
        const int64_t now = monotonicNanoseconds();
        timers.runStartTime = now;
        timers.nextLogTime = now + logInterval;
        timers.nextWindowPostTime = now + 100000000;
        if (options.progress) {
            ProgressTimers& theirs = options.progress->progressTimers();
            theirs.runStartTime = now;
            theirs.nextLogTime = now + logInterval;
            theirs.nextWindowPostTime = now + 100000000;
        }
    }
    ProgressTimers& progressTimers() override {
        return options.progress ? options.progress->progressTimers() : timers;
    }
    void postProgress(int permille) override {
        if (options.progress)
            options.progress->postProgress(permille);
    }
    bool showsProgress() const override {
        return options.progress && options.progress->showsProgress();
    }
    bool stopRequested() const override { return stopped(); }
    bool stopped() const { return options.stop && options.stop->load(); }

private:
    const JobOptions& options;
    ProgressTimers timers;
};

// The plan's files are GeoTIFF files, read and written through the GDAL
// module beside the host library.
void useRasterModule() {
    static const bool once = (setRasterModuleFolder(host::hostLibraryFolder()), true);
    (void)once;
}

// ---- the area's heights ----

// The input heights over a square window of the area's cells, grid row 0 at
// the window's first row.
class AreaSource {
public:
    virtual ~AreaSource() = default;
    // Rows shared among the pool's workers where the source allows it.
    virtual bool sample(const CellRect& window, Grid& out, std::string& error,
                        WorkerPool* pool = nullptr) const = 0;
};

// A height source (the demo terrain, a heightmap) at the cells' centres, as
// the node samples its input.
class SampledSource : public AreaSource {
public:
    SampledSource(const cli::HeightSource& source, const Erosion& area)
        : source(source), area(area), xs(session::cellCentresX(area)) {}
    bool sample(const CellRect& w, Grid& out, std::string&, WorkerPool* pool) const override {
        auto row = [&](int32_t y) {
            source.sampleRow(xs.data() + w.x0, w.width(), session::cellCentreZ(area, w.y0 + y),
                             out.row(y));
        };
        if (pool)
            pool->run(row, w.height());
        else
            for (int32_t y = 0; y < w.height(); ++y)
                row(y);
        return true;
    }

private:
    const cli::HeightSource& source;
    const Erosion& area;
    std::vector<float> xs;
};

// A square of a grid the plan stores as a GeoTIFF (top image row the last
// grid row), given in the grid's own cells.
bool readGridWindow(const std::string& path, int32_t gridSize, const CellRect& w, Grid& out,
                    std::string& error) {
    RasterHeights read;
    const RasterWindow window{w.x0, gridSize - w.y1, w.width()};
    if (!readRasterHeights(path, window, w.width(), read, error))
        return false;
    const int32_t side = w.width();
    for (int32_t y = 0; y < side; ++y)
        std::copy_n(read.heights.data() + size_t(side - 1 - y) * size_t(side), side, out.row(y));
    return true;
}

class StoredSource : public AreaSource {
public:
    StoredSource(std::string path, int32_t size) : path(std::move(path)), size(size) {}
    bool sample(const CellRect& w, Grid& out, std::string& error, WorkerPool*) const override {
        return readGridWindow(path, size, w, out, error);
    }

private:
    std::string path;
    int32_t size;
};

// The area's heights as the plan names them; area gives the cells' centres.
std::unique_ptr<AreaSource> areaSource(const Plan& plan, const Erosion& area) {
    if (!plan.source.empty())
        return std::make_unique<StoredSource>(planPath(plan, plan.source), plan.size);
    static const cli::DemoTerrain demo;
    return std::make_unique<SampledSource>(demo, area);
}

// The georeference of a square of the area's cells.
std::optional<Georeference> rectGeoreference(const Plan& plan, const CellRect& r) {
    if (!plan.georeference)
        return std::nullopt;
    return gridGeoreference(*plan.georeference, RasterWindow{r.x0, plan.size - r.y1, r.width()},
                            r.width());
}

// The cells of a square part (offset x0, y0, side) of a grid as a grid.
std::unique_ptr<Grid> part(const float* cells, int32_t n, int32_t x0, int32_t y0, int32_t side) {
    auto out = std::make_unique<Grid>(side, Grid::Unfilled{});
    for (int32_t y = 0; y < side; ++y)
        std::copy_n(cells + size_t(y0 + y) * size_t(n) + size_t(x0), side, out->row(y));
    return out;
}

// A grid of the plan, its band described by name.
bool writeGrid(const std::string& path, const Grid& grid, const std::string& name,
               const std::optional<Georeference>& geo, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string reason;
    if (!writeGridGeoTiff(path, grid, geo ? &*geo : nullptr, std::nullopt, {name.c_str()},
                          reason)) {
        error = "cannot write " + path + ": " + reason;
        return false;
    }
    return true;
}

// ---- the coarse pass ----

// The area's heights reduced to the coarse level, block by block, each block
// reduced from a window of full-resolution cells wide enough that its cells
// come out as a reduction of the whole area gives them.
bool reduceArea(const Plan& plan, const AreaSource& source, WorkerPool& pool,
                const StepProgress& progress, Grid& coarse, std::string& error) {
    const int32_t level = plan.coarse.level, nc = plan.coarse.resolution, n = plan.size;
    const int32_t cell = 1 << level;
    // The filter reaches two cells on every level: four coarse cells of
    // margin are more than its reach through all levels.
    const int32_t margin = 4 * cell;
    const int32_t block = std::max(1, 2048 >> level);
    const int32_t side = std::min(block * cell + 2 * margin, n);
    for (int32_t by = 0; by < nc; by += block)
        for (int32_t bx = 0; bx < nc; bx += block) {
            if (progress.stopped()) {
                error = "interrupted";
                return false;
            }
            const int32_t sx = std::clamp(bx * cell - margin, 0, n - side);
            const int32_t sy = std::clamp(by * cell - margin, 0, n - side);
            auto finer = std::make_unique<LandscapeLayer>(0, side);
            if (!source.sample({sx, sy, sx + side, sy + side}, finer->height, error, &pool))
                return false;
            for (int32_t l = 1; l <= level; ++l) {
                auto c = std::make_unique<LandscapeLayer>(l, finer->resolution / 2);
                c->finer = finer.get();
                LandscapeLayer* cp = c.get();
                pool.run([cp](int32_t r) { cp->reduceHeightFromFiner(r); }, cp->resolution);
                c->finer = nullptr;
                finer = std::move(c);
            }
            const int32_t ox = sx >> level, oy = sy >> level;
            const int32_t ex = std::min(bx + block, nc), ey = std::min(by + block, nc);
            for (int32_t y = by; y < ey; ++y)
                std::copy_n(finer->height.row(y - oy) + (bx - ox), ex - bx, coarse.row(y) + bx);
        }
    return true;
}

// The coarse levels on the whole area, as the pyramid erodes them in a run
// at the plan's size: the reduced heights eroded from the coarsest level up
// to the plan's coarse level. Writes the level's grids and the run state.
bool coarsePass(Plan& plan, const ParameterValues& values, const JobOptions& options,
                std::string& error) {
    StepProgress progress(options);
    Erosion e(&progress);
    areaSettings(plan, values, options, e);
    const int32_t level = plan.coarse.level, nc = plan.coarse.resolution;
    auto source = areaSource(plan, e);
    WorkerPool pool(e.threadCount);
    LandscapeLayer coarse(level, nc);
    if (!reduceArea(plan, *source, pool, progress, coarse.height, error))
        return false;

    float cellSize = float(e.heightmapSize / double(plan.size));
    for (int32_t l = 0; l < level; ++l)
        cellSize = 2.0f * cellSize;
    coarse.cellSize = cellSize;
    if (const double d = e.fluvialLevels - double(level); d < 1.0)
        coarse.fluvialFraction = float(d);
    e.layer = &coarse;
    e.workTotal = 0;
    for (int32_t l = level, r = nc; r >= 1 && (l == level || r >= 6); ++l, r /= 2)
        e.workTotal += double(r) * 1e-5 * double(r) * double(r);
    e.workDone = 0;
    e.thermalFractionPending = true;
    e.thermalLevelWeight = 1.0f;
    if (e.fluvialLevels - 1.0 > double(level) && nc >= 12)
        e.erodeCoarserLevel(pool);
    e.erodeLevel(pool);
    if (e.abortRequested || progress.stopped()) {
        error = "interrupted";
        return false;
    }

    CoarseResult& c = plan.coarse;
    c.height = "coarse/height.tif";
    c.deposition = "coarse/deposition.tif";
    c.looseLayer = "coarse/loose_layer.tif";
    c.wear = "coarse/wear.tif";
    c.thermalFractionPending = e.thermalFractionPending;
    c.thermalLevelWeight = e.thermalLevelWeight;
    const CellRect whole{0, 0, plan.size, plan.size};
    std::optional<Georeference> geo = rectGeoreference(plan, whole);
    if (geo)
        geo = gridGeoreference(*geo, RasterWindow{0, 0, plan.size}, nc);
    for (auto [path, grid] :
         {std::pair{&c.height, &coarse.height}, std::pair{&c.deposition, &coarse.deposition},
          std::pair{&c.looseLayer, &coarse.looseLayer}, std::pair{&c.wear, &coarse.wear}})
        if (!writeGrid(planPath(plan, *path), *grid, fs::path(*path).stem().string(), geo, error))
            return false;
    c.done = true;
    return true;
}

// The parameter the plan takes from its own options, or refuses.
bool refusedAssignment(const std::string& assignment, std::string& error) {
    const std::string name = assignment.substr(0, assignment.find('='));
    if (name == "heightmap_resolution") {
        error = "--set heightmap_resolution: a plan's resolution is its --size";
        return true;
    }
    for (const char* fileParameter : {"datafile", "read_now", "export_maps", "mask_shader"})
        if (name == fileParameter) {
            error = "--set " + name + ": a tiled erosion takes no " + name;
            return true;
        }
    return false;
}

// ---- a tile's files ----

std::string tileFile(const Plan& plan, const TileSpec& t, const std::string& folder,
                     const std::string& layer) {
    std::string stem = fs::path(t.output).stem().string();
    return planPath(plan, folder + "/" + stem + "-" + layer + ".tif");
}

// The whole window of a tile, for the merge's blending of the halos.
std::string windowFile(const Plan& plan, const TileSpec& t, const std::string& layer) {
    return tileFile(plan, t, "halo", layer);
}

// The tile's cells of a layer: the heights at the output, maps beside it.
std::string coreFile(const Plan& plan, const TileSpec& t, const std::string& layer) {
    if (layer == "height")
        return planPath(plan, t.output);
    return tileFile(plan, t, "tiles", layer);
}

std::vector<std::string> layerNames() {
    std::vector<std::string> names{"height"};
    for (const char* map : tileMaps)
        names.emplace_back(map);
    return names;
}

} // namespace

bool makePlan(const PlanRequest& request, const JobOptions& options, Plan& plan, std::string& error,
              bool* usage) {
    // A bad --set or layout is the request's fault, as erode's are.
    auto badRequest = [usage] {
        if (usage)
            *usage = true;
        return false;
    };
    for (const std::string& a : request.assignments)
        if (refusedAssignment(a, error))
            return badRequest();
    std::error_code ec;
    const fs::path folder = request.folder;
    if (fs::exists(folder / planFileName, ec)) {
        error = (folder / planFileName).string() + " exists: the folder holds a plan already";
        return false;
    }
    // What the plan's steps write: left from an earlier plan, its tiles would
    // count as complete and be merged with this plan's.
    for (const char* name : {"source.tif", "coarse", "tiles", "halo", "merged"})
        if (fs::exists(fs::symlink_status(folder / name, ec))) {
            error = (folder / name).string() +
                    " exists: the folder holds files of an earlier plan; give a new or empty one";
            return false;
        }
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot make the folder " + folder.string() + ": " + ec.message();
        return false;
    }

    // The node reads the assignments as `vantrel erode` does, with its
    // messages for a bad one, and takes a raster's area from it.
    session::Options sessionOptions;
    session::Status status;
    auto s = session::Session::create(sessionOptions, status);
    if (!s) {
        error = status.error;
        return false;
    }
    session::InputTerrain input;
    input.file = request.input;
    if (status = s->newNetwork(input, request.assignments); !status) {
        if (!status.usage) {
            error = status.error;
            return false;
        }
        error = "--set " + status.error +
                (status.error.find("unknown parameter") != std::string::npos
                     ? " (vantrel params lists them)"
                     : "");
        return badRequest();
    }
    trBase* node = s->vantrelNode();
    plan = {};
    plan.folder = folder.string();
    plan.deterministic = request.deterministic;
    for (const SimulationParameter& p : simulationParameters) {
        const int index = node->FindParam(p.name);
        if (index < 0) {
            error = std::string("the node has no parameter \"") + p.name + "\"";
            return false;
        }
        plan.parameters.emplace_back(p.name, node->GetStringFromParam(index));
    }
    ParameterValues values;
    if (!parametersFrom(plan, values, error))
        return false;
    values.heightmap_resolution = request.size;
    if (!areaIsErodible(values, error))
        return false;
    if (!tileable(values, error)) {
        error = "--set " + error;
        return badRequest();
    }
    Erosion area(nullptr);
    areaSettings(plan, values, options, area);
    const int32_t levels = pyramidLevels(area, request.size);
    Plan laidOut;
    if (!layOutTiles(request.size, request.tile, request.halo, levels, values.seed, laidOut, error))
        return badRequest();
    laidOut.folder = plan.folder;
    laidOut.deterministic = plan.deterministic;
    laidOut.parameters = plan.parameters;
    plan = std::move(laidOut);

    const session::InputInfo& info = s->inputInfo();
    if (info.raster) {
        if (info.raster->info.georeferenced)
            plan.georeference =
                gridGeoreference(info.raster->info.georeference, info.raster->window, plan.size);
        // The raster sampled once at the plan's cells, as the node samples
        // it; the tiles read their windows of it.
        session::RasterInput raster = *info.raster;
        cli::Heightmap map;
        if (!session::readRasterInput(raster, std::min(plan.size, 16384), map, error))
            return false;
        const cli::HeightmapSource heights(map, area);
        const SampledSource sampled(heights, area);
        Grid grid(plan.size, Grid::Unfilled{});
        WorkerPool pool(area.threadCount);
        if (!sampled.sample({0, 0, plan.size, plan.size}, grid, error, &pool))
            return false;
        plan.source = "source.tif";
        if (!writeGrid(planPath(plan, plan.source), grid, "height", plan.georeference, error))
            return false;
    } else {
        // The demo terrain's own coordinates: X east, Z north, no named
        // system.
        const double cell = values.heightmap_size / double(plan.size);
        Georeference g;
        g.transform = {values.heightmap_position.x - values.heightmap_size * 0.5, cell, 0,
                       values.heightmap_position.z + values.heightmap_size * 0.5, 0,    -cell};
        plan.georeference = g;
    }
    s.reset();

    if (plan.coarse.level > 0 && !coarsePass(plan, values, options, error))
        return false;
    return writePlan(plan, error);
}

bool planParameters(const Plan& plan, ParameterValues& values, std::string& error) {
    return parametersFrom(plan, values, error);
}

bool runTile(const Plan& plan, int32_t index, const JobOptions& options, std::string& error) {
    if (index < 0 || size_t(index) >= plan.tiles.size()) {
        error = "--tile " + std::to_string(index) + ": the plan has tiles 0 to " +
                std::to_string(plan.tiles.size() - 1);
        return false;
    }
    if (plan.coarse.level > 0 && !plan.coarse.done) {
        error = "the plan's coarse pass has not finished";
        return false;
    }
    useRasterModule();
    const TileSpec& t = plan.tiles[size_t(index)];
    // plan.json is outside input: its parameters must be ones a plan takes.
    ParameterValues values;
    if (!parametersFrom(plan, values, error) || !areaIsErodible(values, error) ||
        !tileable(values, error)) {
        error = "the plan's parameters: " + error;
        return false;
    }
    StepProgress progress(options);
    Erosion area(nullptr);
    areaSettings(plan, values, options, area);

    // The window eroded as an area of its own, with the whole area's cell
    // size and level count and the tile's own seed.
    const int32_t side = t.window.width();
    ParameterValues windowValues = values;
    windowValues.heightmap_resolution = side;
    windowValues.seed = int32_t(t.seed);
    Erosion e(&progress);
    areaSettings(plan, windowValues, options, e);
    const float cell = float(area.heightmapSize / double(plan.size));
    e.heightmapSize = area.heightmapSize * double(side) / double(plan.size);
    while (float(e.heightmapSize / double(side)) != cell)
        e.heightmapSize = std::nextafter(
            e.heightmapSize, float(e.heightmapSize / double(side)) < cell ? HUGE_VAL : -HUGE_VAL);
    e.fluvialLevels = area.fluvialLevels;
    e.thermalLevels = area.thermalLevels;

    LandscapeLayer layer(0, side);
    layer.sourceHeight = std::make_unique<Grid>(side, Grid::Unfilled{});
    {
        WorkerPool pool(e.threadCount);
        if (!areaSource(plan, area)->sample(t.window, *layer.sourceHeight, error, &pool))
            return false;
    }
    e.layer = &layer;

    const CoarseResult& c = plan.coarse;
    std::string fillError;
    if (c.level > 0) {
        e.givenLevel = c.level;
        e.fillGivenLevel = [&](LandscapeLayer& level) {
            const CellRect w{t.window.x0 >> c.level, t.window.y0 >> c.level, t.window.x1 >> c.level,
                             t.window.y1 >> c.level};
            for (auto [path, grid] :
                 {std::pair{&c.height, &level.height}, std::pair{&c.deposition, &level.deposition},
                  std::pair{&c.looseLayer, &level.looseLayer}, std::pair{&c.wear, &level.wear}})
                if (fillError.empty() &&
                    !readGridWindow(planPath(plan, *path), c.resolution, w, *grid, fillError))
                    e.abortRequested = true;
            e.thermalFractionPending = c.thermalFractionPending;
            e.thermalLevelWeight = c.thermalLevelWeight;
        };
    }
    const bool finished = e.runErosion();
    if (!fillError.empty()) {
        error = fillError;
        return false;
    }
    if (!finished || progress.stopped()) {
        error = "interrupted";
        return false;
    }

    // The window for the merge first, then the tile's own cells, its
    // heights last: a tile whose heights exist is complete.
    Grid flow(side, Grid::Unfilled{});
    for (size_t i = 0; i < flow.size(); ++i)
        flow.data()[i] = float(layer.flow.data()[i]);
    const std::pair<std::string, const Grid*> layers[] = {{"height", &layer.height},
                                                          {"deposition", &layer.deposition},
                                                          {"flow", &flow},
                                                          {"wear", &layer.wear}};
    const std::optional<Georeference> windowGeo = rectGeoreference(plan, t.window);
    for (const auto& [name, grid] : layers)
        if (!writeGrid(windowFile(plan, t, name), *grid, name, windowGeo, error))
            return false;
    const std::optional<Georeference> coreGeo = rectGeoreference(plan, t.core);
    const int32_t ox = t.core.x0 - t.window.x0, oy = t.core.y0 - t.window.y0;
    for (size_t k = std::size(layers); k-- > 0;) {
        const auto& [name, grid] = layers[k];
        if (!writeGrid(coreFile(plan, t, name), *part(grid->data(), side, ox, oy, plan.tile), name,
                       coreGeo, error))
            return false;
    }
    return true;
}

namespace {

// ---- the merge ----

// Weight of a tile at a cell along one axis: 1 inside, falling smoothly to 0
// across the halo's overlap with the neighbour on each side that is not the
// area's edge. Two neighbours' weights add up to 1 across their overlap.
double axisWeight(int32_t v, int32_t lo, int32_t hi, int32_t size, int32_t halo) {
    if (halo == 0)
        return 1.0;
    auto smooth = [](double t) {
        t = std::clamp(t, 0.0, 1.0);
        return t * t * (3.0 - 2.0 * t);
    };
    const double centre = double(v) + 0.5;
    double w = 1.0;
    if (lo > 0)
        w *= smooth((centre - double(lo)) / (2.0 * double(halo)));
    if (hi < size)
        w *= smooth((double(hi) - centre) / (2.0 * double(halo)));
    return w;
}

std::string xmlText(const std::string& text) {
    std::string out;
    for (char ch : text)
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += ch;
        }
    return out;
}

// A VRT mosaic of the merged tiles of one layer, their paths relative to it.
bool writeMosaic(const Plan& plan, const std::string& path,
                 const std::vector<std::string>& tileFiles, std::string& error) {
    std::string xml = "<VRTDataset rasterXSize=\"" + std::to_string(plan.size) +
                      "\" rasterYSize=\"" + std::to_string(plan.size) + "\">\n";
    if (plan.georeference) {
        if (!plan.georeference->crs.empty())
            xml += "  <SRS>" + xmlText(plan.georeference->crs) + "</SRS>\n";
        char transform[256];
        const auto& g = plan.georeference->transform;
        std::snprintf(transform, sizeof transform, "%.17g, %.17g, %.17g, %.17g, %.17g, %.17g", g[0],
                      g[1], g[2], g[3], g[4], g[5]);
        xml += std::string("  <GeoTransform>") + transform + "</GeoTransform>\n";
    }
    xml += "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n";
    const std::string t = std::to_string(plan.tile);
    for (size_t i = 0; i < plan.tiles.size(); ++i) {
        const TileSpec& tile = plan.tiles[i];
        xml += "    <SimpleSource>\n      <SourceFilename relativeToVRT=\"1\">" +
               xmlText(fs::path(tileFiles[i]).filename().string()) +
               "</SourceFilename>\n      <SourceBand>1</SourceBand>\n"
               "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" +
               t + "\" ySize=\"" + t + "\"/>\n      <DstRect xOff=\"" +
               std::to_string(tile.core.x0) + "\" yOff=\"" +
               std::to_string(plan.size - tile.core.y1) + "\" xSize=\"" + t + "\" ySize=\"" + t +
               "\"/>\n    </SimpleSource>\n";
    }
    xml += "  </VRTRasterBand>\n</VRTDataset>\n";
    ReplacingFile file(path);
    std::string why;
    if (!file.open(&why) || std::fwrite(xml.data(), 1, xml.size(), file.stream()) != xml.size() ||
        !file.commit(&why)) {
        error = "cannot write " + path + ": " + (why.empty() ? "write error" : why);
        return false;
    }
    return true;
}

} // namespace

bool mergeTiles(const Plan& plan, const MergeOptions& options, std::vector<std::string>& written,
                std::string& error) {
    useRasterModule();
    for (const TileSpec& t : plan.tiles)
        if (!tileComplete(plan, t.index)) {
            error = "tile " + std::to_string(t.index) +
                    " is not complete: " + planPath(plan, t.output) + " does not exist";
            return false;
        }
    const int32_t across = plan.size / plan.tile;
    const std::string merged = planPath(plan, "merged");
    for (const std::string& layer : layerNames()) {
        std::vector<std::string> files;
        for (const TileSpec& t : plan.tiles) {
            if (options.stop && options.stop->load()) {
                error = "interrupted";
                return false;
            }
            // Every tile whose halo reaches this tile's cells adds its
            // window's values with its weight.
            const int32_t n = plan.tile;
            std::vector<double> sum(size_t(n) * size_t(n), 0.0), weights(sum.size(), 0.0);
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t column = t.column + dx, row = t.row + dy;
                    if (column < 0 || row < 0 || column >= across || row >= across)
                        continue;
                    const TileSpec& o = plan.tiles[size_t(row * across + column)];
                    const int32_t x0 = std::max(t.core.x0, o.halo.x0);
                    const int32_t x1 = std::min(t.core.x1, o.halo.x1);
                    const int32_t y0 = std::max(t.core.y0, o.halo.y0);
                    const int32_t y1 = std::min(t.core.y1, o.halo.y1);
                    if (x0 >= x1 || y0 >= y1)
                        continue;
                    Grid window(o.window.width(), Grid::Unfilled{});
                    if (!readGridWindow(windowFile(plan, o, layer), o.window.width(),
                                        {0, 0, o.window.width(), o.window.width()}, window, error))
                        return false;
                    for (int32_t y = y0; y < y1; ++y) {
                        const double wy = axisWeight(y, o.halo.y0, o.halo.y1, plan.size, plan.halo);
                        const float* values = window.row(y - o.window.y0);
                        for (int32_t x = x0; x < x1; ++x) {
                            const double w =
                                wy * axisWeight(x, o.halo.x0, o.halo.x1, plan.size, plan.halo);
                            const size_t i =
                                size_t(y - t.core.y0) * size_t(n) + size_t(x - t.core.x0);
                            sum[i] += w * double(values[x - o.window.x0]);
                            weights[i] += w;
                        }
                    }
                }
            Grid out(n, Grid::Unfilled{});
            for (size_t i = 0; i < sum.size(); ++i)
                out.data()[i] = float(sum[i] / weights[i]);
            files.push_back(tileFile(plan, t, "merged", layer));
            if (!writeGrid(files.back(), out, layer, rectGeoreference(plan, t.core), error))
                return false;
        }
        const std::string mosaic = merged + "/" + layer + ".vrt";
        if (!writeMosaic(plan, mosaic, files, error))
            return false;
        written.push_back(mosaic);
        if (options.cog) {
            const std::string cog = merged + "/" + layer + ".tif";
            if (!writeCloudOptimisedGeoTiff(mosaic, cog, error))
                return false;
            written.push_back(cog);
        }
    }
    return true;
}

} // namespace vantrel::tiles
