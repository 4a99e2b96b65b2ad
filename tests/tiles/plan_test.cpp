/*
 * Checks how an area is cut into tiles with halos and how the resulting plan survives a trip
 * through plan.json. layOutTiles fills a Plan in memory, and the layout tests examine its
 * rectangles and seeds or the option an error names. The file test then sets the folder, writes
 * the plan, reads it back and asks tileComplete about outputs on disk.
 */
#include "tiles/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <unistd.h>

namespace vantrel::tiles {
namespace {

namespace fs = std::filesystem;

// The first four fields are arguments of layOutTiles; coarseLevel is the result it must choose.
// Size 1024 at level 2 means a coarse grid of 1024 >> 2 = 256 cells a side, each covering 4 fine
// cells.
struct LayoutCase {
    int32_t size, tile, halo, levels;
    int32_t coarseLevel;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Every window is a square inside the area, aligned to whole coarse cells,
// holding the tile with its whole halo; the tiles cover the area once.
TEST_P(LayoutTest, WindowsHoldTheirTilesAndHalos) {
    const LayoutCase c = GetParam();
    Plan plan;
    std::string error;
    ASSERT_TRUE(layOutTiles(c.size, c.tile, c.halo, c.levels, 7, plan, error)) << error;
    EXPECT_EQ(plan.coarse.level, c.coarseLevel);
    EXPECT_EQ(plan.coarse.resolution, c.size >> c.coarseLevel);
    const int32_t cell = 1 << c.coarseLevel;
    const int32_t across = c.size / c.tile;
    ASSERT_EQ(plan.tiles.size(), size_t(across * across));
    std::set<uint32_t> seeds;
    // 64 bits are needed: the largest case covers 65536 * 65536 = 2^32 cells.
    int64_t covered = 0;
    for (const TileSpec& t : plan.tiles) {
        const CellRect& w = t.window;
        EXPECT_EQ(w.width(), w.height());
        // Windows keep one size even where the border cuts the halo. With tile 256 and halo 64,
        // tile 0's halo spans only 0 to 320, but tile 1's spans 192 to 576, so tile 0's window
        // must also be at least 384 wide.
        EXPECT_EQ(w.width(), plan.tiles[0].window.width());
        EXPECT_GE(w.x0, 0);
        EXPECT_GE(w.y0, 0);
        EXPECT_LE(w.x1, c.size);
        EXPECT_LE(w.y1, c.size);
        EXPECT_EQ(w.x0 % cell, 0);
        EXPECT_EQ(w.y0 % cell, 0);
        EXPECT_EQ(t.halo.x0, std::max(t.core.x0 - c.halo, 0));
        EXPECT_EQ(t.halo.y1, std::min(t.core.y1 + c.halo, c.size));
        EXPECT_TRUE(w.x0 <= t.halo.x0 && w.y0 <= t.halo.y0 && w.x1 >= t.halo.x1 &&
                    w.y1 >= t.halo.y1)
            << "tile " << t.index;
        covered += int64_t(t.core.width()) * t.core.height();
        seeds.insert(t.seed);
    }
    EXPECT_EQ(covered, int64_t(c.size) * c.size);
    EXPECT_EQ(seeds.size(), plan.tiles.size());
}

INSTANTIATE_TEST_SUITE_P(
    Areas, LayoutTest,
    ::testing::Values(LayoutCase{1024, 256, 64, 5, 2}, LayoutCase{4096, 1024, 100, 6, 2},
                      LayoutCase{1024, 256, 64, 1, 1}, LayoutCase{1024, 256, 64, 0, 0},
                      LayoutCase{512, 512, 0, 4, 1}, LayoutCase{65536, 4096, 256, 8, 4}));

// 1000 is no multiple of 300, and a halo may be neither wider than its tile nor negative. 1026 is
// exactly three tiles of 342 and 16 divides 1024, yet both are refused, so even division alone is
// not enough.
TEST(LayoutTest, RefusesWhatCannotBeTiled) {
    struct Bad {
        int32_t size, tile, halo;
        const char* names;
    };
    for (const Bad& b :
         {Bad{1000, 300, 10, "--tile"}, Bad{1024, 256, 300, "--halo"}, Bad{1024, 256, -1, "--halo"},
          Bad{1026, 342, 8, "--size"}, Bad{1024, 16, 0, "--tile"}}) {
        Plan plan;
        std::string error;
        EXPECT_FALSE(layOutTiles(b.size, b.tile, b.halo, 8, 0, plan, error)) << b.size;
        EXPECT_NE(error.find(b.names), std::string::npos) << error;
    }
}

TEST(PlanFileTest, ReadsWhatItWrote) {
    const fs::path folder =
        fs::temp_directory_path() / ("vantrel-plan-" + std::to_string(getpid()));
    fs::create_directories(folder);
    Plan plan;
    std::string error;
    ASSERT_TRUE(layOutTiles(1024, 256, 64, 5, 42, plan, error)) << error;
    // The folder has to be set before writePlan, which puts plan.json there.
    plan.folder = folder.string();
    plan.parameters = {{"erosion_scale", "500"}, {"seed", "42"}};
    plan.georeference = Georeference{{100, 10, 0, 5000, 0, -10}, "WKT", false, -9999.0};
    plan.coarse.thermalLevelWeight = 0.25f;
    ASSERT_TRUE(writePlan(plan, error)) << error;

    Plan read;
    ASSERT_TRUE(readPlan(folder.string(), read, error)) << error;
    EXPECT_EQ(read.parameters, plan.parameters);
    ASSERT_TRUE(read.georeference);
    EXPECT_EQ(read.georeference->transform, plan.georeference->transform);
    EXPECT_EQ(read.georeference->noData, -9999.0);
    EXPECT_EQ(read.coarse.thermalLevelWeight, 0.25f);
    ASSERT_EQ(read.tiles.size(), plan.tiles.size());
    for (size_t i = 0; i < plan.tiles.size(); ++i) {
        EXPECT_EQ(read.tiles[i].window, plan.tiles[i].window);
        EXPECT_EQ(read.tiles[i].output, plan.tiles[i].output);
        EXPECT_EQ(read.tiles[i].seed, plan.tiles[i].seed);
    }
    EXPECT_EQ(read.tiles[3].output, "tiles/tile-0003.tif");

    EXPECT_FALSE(tileComplete(read, 3));
    fs::create_directories(folder / "tiles");
    {
        std::FILE* f = std::fopen((folder / read.tiles[3].output).c_str(), "w");
        std::fclose(f);
    }
    // An empty file is enough to count as complete.
    EXPECT_TRUE(tileComplete(read, 3));
    // 4 x 4 tiles have indices 0 to 15, so 16 is one past the end and must answer false.
    EXPECT_FALSE(tileComplete(read, 16));

    // A plan whose tiles do not cover its area is refused, naming it.
    std::FILE* f = std::fopen((folder / "plan.json").c_str(), "w");
    // Opening with "w" emptied the plan written above, so only a version is left. readPlan gets
    // the file's path this time, not its folder.
    std::fputs("{\"version\": 1}", f);
    std::fclose(f);
    EXPECT_FALSE(readPlan((folder / "plan.json").string(), read, error));
    EXPECT_NE(error.find("plan.json"), std::string::npos) << error;
    fs::remove_all(folder);
}

} // namespace
} // namespace vantrel::tiles
