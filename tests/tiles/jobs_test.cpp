// The steps of a tiled erosion in-process: a plan of one tile without a halo,
// its tile given the plan's own seed, must give exactly the heights of an
// untiled run, so the coarse pass and the tile's start from it reproduce the
// pyramid bit for bit.
#include "engine/erosion.h"
#include "host/app/demo_terrain.h"
#include "session/input_sampling.h"
#include "tiles/tiles.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vantrel::tiles {
namespace {

namespace fs = std::filesystem;

TEST(TileJobTest, OneTileWithThePlansSeedIsTheUntiledRun) {
    const fs::path folder =
        fs::temp_directory_path() / ("vantrel-jobs-" + std::to_string(getpid()));
    fs::remove_all(folder);
    constexpr int32_t n = 256;
    PlanRequest request;
    request.size = n;
    request.tile = n;
    request.halo = 0;
    request.folder = folder.string();
    request.assignments = {"seed=5", "erosion_duration=0.05", "enable_thermal_erosion=true"};
    request.deterministic = true;
    JobOptions options;
    options.threads = 3;
    Plan plan;
    std::string error;
    ASSERT_TRUE(makePlan(request, options, plan, error)) << error;
    ASSERT_EQ(plan.coarse.level, 1);
    ASSERT_EQ(plan.tiles.size(), 1u);
    ASSERT_EQ(plan.tiles[0].window, (CellRect{0, 0, n, n}));
    plan.tiles[0].seed = uint32_t(plan.seed);
    ASSERT_TRUE(runTile(plan, 0, options, error)) << error;

    // The untiled run of the same parameters on the same cells.
    ParameterValues values;
    ASSERT_TRUE(planParameters(plan, values, error)) << error;
    Erosion e(nullptr);
    applyParameters(values, e);
    e.threadCount = 3;
    e.deterministicDroplets = true;
    LandscapeLayer layer(0, n);
    layer.sourceHeight = std::make_unique<Grid>(n, Grid::Unfilled{});
    {
        WorkerPool pool(3);
        ASSERT_TRUE(session::sampleGrid(cli::DemoTerrain(), e, *layer.sourceHeight, pool, false));
    }
    e.layer = &layer;
    ASSERT_TRUE(e.runErosion());

    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(planPath(plan, plan.tiles[0].output).c_str(),
                                              GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    std::vector<float> tiled(size_t(n) * n);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, n, n, tiled.data(), n, n, GDT_Float32,
                                             0, 0, nullptr),
              CE_None);
    size_t differing = 0;
    for (int32_t y = 0; y < n; ++y)
        differing += size_t(std::memcmp(tiled.data() + size_t(n - 1 - y) * n, layer.height.row(y),
                                        sizeof(float) * n) != 0);
    EXPECT_EQ(differing, 0u) << "rows of " << n << " differ";
    fs::remove_all(folder);
}

// A plan's folder may hold the user's own files, but none that the plan's
// steps write: an earlier plan's tiles would count as complete and be merged.
TEST(TileJobTest, APlanRefusesAFolderHoldingAnEarlierPlansFiles) {
    const fs::path root =
        fs::temp_directory_path() / ("vantrel-jobs-folder-" + std::to_string(getpid()));
    fs::remove_all(root);
    PlanRequest request;
    request.size = 256;
    request.tile = 128;
    request.halo = 8;
    request.assignments = {"seed=5", "erosion_duration=0.02"};
    JobOptions options;
    options.threads = 2;
    const struct {
        const char* entry;
        bool folder;
        bool refused;
    } cases[] = {
        {"plan.json", false, true}, {"tiles", true, true},  {"halo", true, true},
        {"merged", true, true},     {"coarse", true, true}, {"source.tif", false, true},
        {"dem.tif", false, false},  {"notes", true, false},
    };
    for (const auto& c : cases) {
        const fs::path folder = root / c.entry;
        fs::create_directories(folder);
        if (c.folder)
            fs::create_directories(folder / c.entry);
        else
            std::fclose(std::fopen((folder / c.entry).c_str(), "w"));
        request.folder = folder.string();
        Plan plan;
        std::string error;
        EXPECT_EQ(makePlan(request, options, plan, error), !c.refused) << c.entry << ": " << error;
        if (c.refused) {
            EXPECT_NE(error.find((folder / c.entry).string() + " exists"), std::string::npos)
                << error;
        }
    }
    fs::remove_all(root);
}

// plan.json is outside input: a tile job refuses parameters that no plan
// takes, rather than writing heights that are not numbers, or a tile that
// ignores rivers or a mask.
TEST(TileJobTest, ATileRefusesParametersNoPlanTakes) {
    const fs::path folder =
        fs::temp_directory_path() / ("vantrel-jobs-params-" + std::to_string(getpid()));
    fs::remove_all(folder);
    PlanRequest request;
    request.size = 256;
    request.tile = 128;
    request.halo = 8;
    request.folder = folder.string();
    request.assignments = {"seed=5", "erosion_duration=0.02"};
    JobOptions options;
    options.threads = 2;
    Plan made;
    std::string error;
    ASSERT_TRUE(makePlan(request, options, made, error)) << error;
    const struct {
        const char *name, *value;
    } edits[] = {
        {"heightmap_size", "1e300"}, {"heightmap_size", "-5"},   {"heightmap_position", "1e300,0"},
        {"rivers_mode", "true"},     {"mask_by_shader", "true"},
    };
    for (const auto& e : edits) {
        Plan plan = made;
        for (auto& [name, value] : plan.parameters)
            if (name == e.name)
                value = e.value;
        EXPECT_FALSE(runTile(plan, 0, options, error)) << e.name << "=" << e.value;
        EXPECT_NE(error.find(e.name), std::string::npos) << error;
        EXPECT_FALSE(tileComplete(plan, 0)) << e.name << "=" << e.value;
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace vantrel::tiles
