// The whole tiled path through the built program on the demo terrain at 1024
// cells, tiles of 256 with a halo of 64, against untiled runs of the same
// settings: the seams must not show in the heights or the flow lines, and
// the tiles may differ from an untiled run no more than two untiled runs with
// different seeds differ from each other.
#include "../io/raster_fixture.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int size = 1024, tile = 256, halo = 64;

int run(const std::string& arguments) {
    const std::string command = std::string(VANTREL_PROGRAM) + " " + arguments + " 2>&1";
    return std::system(command.c_str());
}

// Band 1 of a raster of n x n cells, top row first.
std::vector<float> readRaster(const std::string& path, int n = size) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << path;
    std::vector<float> cells(size_t(n) * n);
    if (ds) {
        EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, n, n, cells.data(), n, n,
                                                 GDT_Float32, 0, 0, nullptr),
                  CE_None);
    }
    return cells;
}

std::vector<float> readRaw(const std::string& path) {
    std::vector<float> cells(size_t(size) * size);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_TRUE(f) << path;
    if (f) {
        EXPECT_EQ(std::fread(cells.data(), sizeof(float), cells.size(), f), cells.size());
        std::fclose(f);
    }
    return cells;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

double meanAbsoluteDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(double(a[i]) - double(b[i]));
    return sum / double(a.size());
}

// Cells of a flow map on a line of flow: those above the given share of
// all cells.
std::vector<bool> flowLines(const std::vector<float>& flow, double share) {
    std::vector<double> values(flow.begin(), flow.end());
    const double threshold = percentile(values, 1.0 - share);
    std::vector<bool> lines(flow.size());
    for (size_t i = 0; i < flow.size(); ++i)
        lines[i] = flow[i] > threshold;
    return lines;
}

// The tiles' own cells of a layer ("" for the heights, "-flow" for the flow
// map) side by side, unblended.
std::vector<float> rawMosaic(const std::string& plan, const char* layer) {
    std::vector<float> cells(size_t(size) * size);
    const int across = size / tile;
    for (int i = 0; i < across * across; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/tiles/tile-%04d%s.tif", i, layer);
        const std::vector<float> t = readRaster(plan + name, tile);
        // Tile rows run up the area; image rows down it.
        const int x0 = (i % across) * tile, top = size - (i / across + 1) * tile;
        for (int y = 0; y < tile; ++y)
            std::copy_n(t.data() + size_t(y) * tile, tile,
                        cells.data() + size_t(top + y) * size + size_t(x0));
    }
    return cells;
}

// Height steps between neighbouring cells across the seams and inside the
// tiles.
struct Steps {
    std::vector<double> inside, seam;
};
Steps heightSteps(const std::vector<float>& h) {
    Steps steps;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const size_t i = size_t(y) * size + size_t(x);
            if (x > 0)
                (x % tile == 0 ? steps.seam : steps.inside)
                    .push_back(std::abs(double(h[i]) - double(h[i - 1])));
            if (y > 0)
                (y % tile == 0 ? steps.seam : steps.inside)
                    .push_back(std::abs(double(h[i]) - double(h[i - size])));
        }
    return steps;
}

// Where the reference's lines cross a seam (a strong line cell within three
// cells along the seam on both sides of it), whether the map's lines end at
// the seam: a strong line on one side with not even a weak one on the other.
struct SeamCrossings {
    int crossings = 0, endings = 0;
};
SeamCrossings seamCrossings(const std::vector<float>& flow, const std::vector<float>& reference,
                            int before = 2, int after = 1, int reach = 3) {
    const std::vector<bool> strong = flowLines(flow, 0.03), weak = flowLines(flow, 0.10);
    const std::vector<bool> referenceLines = flowLines(reference, 0.03);
    auto near = [reach](const std::vector<bool>& l, int x, int y, bool vertical) {
        for (int d = -reach; d <= reach; ++d) {
            const int xx = vertical ? x : x + d, yy = vertical ? y + d : y;
            if (xx >= 0 && yy >= 0 && xx < size && yy < size && l[size_t(yy) * size + size_t(xx)])
                return true;
        }
        return false;
    };
    SeamCrossings c;
    for (int s = tile; s < size; s += tile)
        for (int p = 0; p < size; ++p)
            for (bool vertical : {true, false}) {
                // Two cells each side of the seam at s, at p along it.
                const int ax = vertical ? s - before : p, ay = vertical ? p : s - before;
                const int bx = vertical ? s + after : p, by = vertical ? p : s + after;
                if (!near(referenceLines, ax, ay, vertical) ||
                    !near(referenceLines, bx, by, vertical))
                    continue;
                ++c.crossings;
                if ((near(strong, ax, ay, vertical) && !near(weak, bx, by, vertical)) ||
                    (near(strong, bx, by, vertical) && !near(weak, ax, ay, vertical)))
                    ++c.endings;
            }
    return c;
}

class TiledRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = fs::temp_directory_path() / ("vantrel-tiled-" + std::to_string(getpid()));
        fs::create_directories(folder);
    }
    static void TearDownTestSuite() {
        if (!std::getenv("VANTREL_KEEP_TILES"))
            fs::remove_all(folder);
    }
    static fs::path folder;
};
fs::path TiledRunTest::folder;

TEST_F(TiledRunTest, SeamsDoNotShowAndTheResultIsAnErosionOfTheArea) {
    const std::string plan = (folder / "plan").string();
    const std::string set = " --deterministic --set seed=1";
    ASSERT_EQ(run("tiles plan --quiet --demo --size 1024 --tile 256 --halo 64 --out " + plan + set),
              0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(run("tiles run --quiet " + plan + " --tile " + std::to_string(i)), 0) << i;
    // Run again, a tile gives the same file.
    const std::string tile5 = plan + "/tiles/tile-0005.tif";
    const std::string first = tile5 + ".first";
    fs::copy_file(tile5, first);
    ASSERT_EQ(run("tiles run --quiet " + plan + "/plan.json --tile 5"), 0);
    EXPECT_EQ(fs::file_size(first), fs::file_size(tile5));
    EXPECT_EQ(std::system(("cmp -s " + first + " " + tile5).c_str()), 0);
    ASSERT_EQ(run("tiles merge --quiet " + plan + " --cog"), 0);

    for (const char* seed : {"1", "2"})
        ASSERT_EQ(run(std::string("erode --quiet --deterministic --maps-format tif --set seed=") +
                      seed + " --set heightmap_resolution=1024 --out " +
                      (folder / (std::string("whole") + seed)).string()),
                  0);

    const std::vector<float> tiled = readRaster(plan + "/merged/height.tif");
    const std::vector<float> mosaic = readRaster(plan + "/merged/height.vrt");
    EXPECT_EQ(tiled, mosaic);
    const std::vector<float> whole1 = readRaw((folder / "whole1/height.r32").string());
    const std::vector<float> whole2 = readRaw((folder / "whole2/height.r32").string());

    // Heights: the steps across the seams are no larger than those inside
    // the tiles. The tiles side by side without the blending do step.
    const Steps steps = heightSteps(tiled);
    const double insideStep = percentile(steps.inside, 0.99);
    EXPECT_LE(percentile(steps.seam, 0.99), insideStep);
    const Steps raw = heightSteps(rawMosaic(plan, ""));
    EXPECT_GT(percentile(raw.seam, 0.99), percentile(raw.inside, 0.99));

    // Flow: where the untiled run's lines cross a seam, the tiled run's
    // lines do not end at it. The line finder has its own noise: an untiled
    // run with another seed, which has no seams, differs from the first at
    // a few of those places; the tiled run must do much better than that,
    // and better than its tiles side by side unblended.
    const std::vector<float> wholeFlow = readRaster((folder / "whole1/maps.flow.tif").string());
    const SeamCrossings flow = seamCrossings(readRaster(plan + "/merged/flow.tif"), wholeFlow);
    const SeamCrossings otherSeed =
        seamCrossings(readRaster((folder / "whole2/maps.flow.tif").string()), wholeFlow);
    const SeamCrossings unblended = seamCrossings(rawMosaic(plan, "-flow"), wholeFlow);
    EXPECT_GT(flow.crossings, 100);
    EXPECT_LE(flow.endings * 4, otherSeed.endings) << "of " << flow.crossings << " crossings";
    EXPECT_LT(flow.endings, unblended.endings);

    // Against the untiled run: no further off than another seed.
    const double tiledOff = meanAbsoluteDifference(tiled, whole1);
    const double seedOff = meanAbsoluteDifference(whole1, whole2);
    EXPECT_LE(tiledOff, seedOff) << "tiled " << tiledOff << ", other seed " << seedOff;
    std::printf("height steps p99: seams %.3f, inside %.3f, unblended seams %.3f; flow lines "
                "crossing the seams %d, ending there %d (another seed %d, unblended %d); mean "
                "height difference to the untiled run %.3f, between seeds %.3f\n",
                percentile(steps.seam, 0.99), insideStep, percentile(raw.seam, 0.99),
                flow.crossings, flow.endings, otherSeed.endings, unblended.endings, tiledOff,
                seedOff);
}

// A georeferenced raster: the area and the coordinate system come from it,
// and the mosaic lies exactly over it.
TEST_F(TiledRunTest, RasterInputKeepsItsGeoreference) {
    const std::string data = VANTREL_REPOSITORY_DATA "/tujunga-640.r32";
    if (!fs::exists(data))
        GTEST_SKIP() << "the elevation sample is absent";
    const std::vector<float> heights = [&] {
        std::vector<float> v(640 * 640);
        std::FILE* f = std::fopen(data.c_str(), "rb");
        EXPECT_TRUE(f && std::fread(v.data(), 4, v.size(), f) == v.size());
        if (f)
            std::fclose(f);
        return v;
    }();
    vantrel::test::TestRaster model =
        vantrel::test::testRaster(640, 640, std::vector<double>(heights.begin(), heights.end()));
    model.transform = vantrel::test::tujungaTransform();
    model.epsg = 32611;
    const std::string input = (folder / "tujunga.tif").string();
    ASSERT_TRUE(vantrel::test::writeTestRaster(input, model));
    const std::string plan = (folder / "raster").string();
    ASSERT_EQ(run("tiles plan --quiet --input " + input +
                  " --size 640 --tile 320 --halo 32 --set erosion_duration=0.05 --out " + plan),
              0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(run("tiles run --quiet " + plan + " --tile " + std::to_string(i)), 0) << i;
    ASSERT_EQ(run("tiles merge --quiet " + plan), 0);

    GDALDatasetUniquePtr ds(GDALDataset::Open((plan + "/merged/height.vrt").c_str(),
                                              GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterXSize(), 640);
    std::array<double, 6> transform{};
    ASSERT_EQ(ds->GetGeoTransform(transform.data()), CE_None);
    EXPECT_EQ(transform, vantrel::test::tujungaTransform());
    ASSERT_TRUE(ds->GetSpatialRef());
    EXPECT_EQ(std::string(ds->GetSpatialRef()->GetAuthorityCode(nullptr)), "32611");
    std::vector<float> eroded(640 * 640);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 640, 640, eroded.data(), 640, 640,
                                             GDT_Float32, 0, 0, nullptr),
              CE_None);
    // Eroded, over the same ground: close to the input everywhere.
    double sum = 0;
    for (size_t i = 0; i < eroded.size(); ++i)
        sum += std::abs(double(eroded[i]) - double(heights[i]));
    EXPECT_LT(sum / double(eroded.size()), 20.0);
    EXPECT_GT(sum, 0.0);
}

TEST_F(TiledRunTest, ReportsWhatIsMissingOrWrong) {
    const std::string plan = (folder / "small").string();
    ASSERT_EQ(run("tiles plan --quiet --demo --size 256 --tile 128 --halo 16 --out " + plan), 0);
    // A second plan into the same folder is refused; a tile that is not in
    // the plan, and a merge before the tiles are done, fail by name.
    EXPECT_NE(run("tiles plan --quiet --demo --size 256 --tile 128 --halo 16 --out " + plan), 0);
    EXPECT_NE(run("tiles run --quiet " + plan + " --tile 4"), 0);
    EXPECT_NE(run("tiles merge --quiet " + plan), 0);
    EXPECT_NE(run("tiles plan --quiet --demo --size 256 --tile 100 --halo 16 --out " +
                  (folder / "bad").string()),
              0);
    EXPECT_NE(run("tiles plan --quiet --demo --size 256 --tile 128 --halo 16 --set rivers_mode=1 "
                  "--out " +
                  (folder / "rivers").string()),
              0);
    EXPECT_FALSE(fs::exists(folder / "rivers" / "plan.json"));
}

} // namespace
