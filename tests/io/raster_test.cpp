// Elevation rasters through GDAL: heights of every kind of band and format
// read back as written, reduced reads, no-data filled or refused, the bad
// inputs, the ground a degree covers, and the GeoTIFF written back with the
// input's georeference.
#include "io/raster.h"

#include "host/log.h"
#include "host/plugin_folder.h"
#include "io_test_support.h"
#include "raster_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace vantrel;
using namespace vantrel::test;

namespace {

using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

// 6 x 6 heights, each distinct, the top left corner marked.
std::vector<double> marked(int side, double scale = 1) {
    std::vector<double> v;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            v.push_back((100 + 10 * y + x) * scale);
    v[0] = 999 * scale;
    return v;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// The GDAL module lies beside the host library, as in the program.
const bool moduleFolderGiven = (setRasterModuleFolder(host::hostLibraryFolder()), true);

TEST(Raster, EveryKindReadsBackAsWritten) {
    TempDir scratch;
    struct Case {
        const char* name;
        const char* driver;
        GDALDataType type;
        bool georeferenced;
        int epsg;
        double scale; // fractions survive only in float bands
    };
    const Case cases[] = {
        {"float.tif", "GTiff", GDT_Float32, true, 32611, 0.25},
        {"plain16.tif", "GTiff", GDT_UInt16, false, 0, 1},
        {"signed16.tif", "GTiff", GDT_Int16, true, 4326, -1},
        {"grid.asc", "AAIGrid", GDT_Int32, true, 0, 1},
        {"envi.bil", "ENVI", GDT_Float64, true, 32611, 0.5},
        {"erdas.img", "HFA", GDT_Float32, true, 32611, 0.125},
        {"byte.tif", "GTiff", GDT_Byte, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file(c.name);
        TestRaster r = testRaster(6, 6, marked(6, c.scale), c.type);
        r.driver = c.driver;
        if (c.type == GDT_Byte)
            for (double& v : r.values)
                v = std::fmod(v, 256.0);
        if (c.georeferenced)
            r.transform = std::array<double, 6>{1000, 30, 0, 5000, 0, -30};
        r.epsg = c.epsg;
        ASSERT_TRUE(writeTestRaster(path, r));

        RasterInfo info;
        std::string error;
        ASSERT_TRUE(describeRaster(path, info, error, nullptr, true)) << error;
        EXPECT_EQ(info.width, 6);
        EXPECT_EQ(info.height, 6);
        EXPECT_EQ(info.bands, 1);
        EXPECT_EQ(info.type, GDALGetDataTypeName(c.type));
        EXPECT_EQ(info.driver, c.driver);
        EXPECT_EQ(info.georeferenced, c.georeferenced);
        EXPECT_EQ(info.georeference.geographic, c.epsg == 4326);
        if (c.georeferenced) {
            EXPECT_EQ(info.georeference.transform,
                      (std::array<double, 6>{1000, 30, 0, 5000, 0, -30}));
        }
        ASSERT_TRUE(info.heights);

        RasterHeights h;
        ASSERT_TRUE(readRasterHeights(path, {0, 0, 6}, 6, h, error)) << error;
        EXPECT_EQ(h.side, 6);
        EXPECT_EQ(h.filled, 0u);
        for (size_t i = 0; i < 36; ++i)
            ASSERT_EQ(h.heights[i], float(r.values[i])) << i;
        EXPECT_EQ(h.minHeight, float(std::min((*info.heights)[0], (*info.heights)[1])));
        EXPECT_EQ(double(h.maxHeight), (*info.heights)[1]);
    }
}

// A window of a raster read as it is, and read reduced: each sample of a
// read at half the side is the mean of the 2 x 2 pixels it covers.
TEST(Raster, WindowsAndReducedReads) {
    TempDir scratch;
    const std::string path = scratch.file("wide.tif");
    TestRaster r = testRaster(10, 6, {});
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            r.values.push_back(x * 3 + y * 100);
    ASSERT_TRUE(writeTestRaster(path, r));

    RasterWindow centre = centredSquare(10, 6);
    EXPECT_EQ(centre.x0, 2);
    EXPECT_EQ(centre.y0, 0);
    EXPECT_EQ(centre.size, 6);
    EXPECT_EQ(centredSquare(5, 8).y0, 1);

    RasterHeights h;
    std::string error;
    ASSERT_TRUE(readRasterHeights(path, {3, 1, 4}, 4, h, error)) << error;
    EXPECT_EQ(h.heights[0], float(3 * 3 + 100));
    EXPECT_EQ(h.heights[15], float(6 * 3 + 400));

    ASSERT_TRUE(readRasterHeights(path, {3, 1, 4}, 2, h, error)) << error;
    ASSERT_EQ(h.side, 2);
    auto mean = [](int x, int y) { return (4 * (x * 3 + y * 100) + 3 * 2 + 100 * 2) / 4.0f; };
    EXPECT_EQ(h.heights[0], mean(3, 1));
    EXPECT_EQ(h.heights[1], mean(5, 1));
    EXPECT_EQ(h.heights[2], mean(3, 3));
    EXPECT_EQ(h.heights[3], mean(5, 3));

    for (RasterWindow outside :
         {RasterWindow{5, 0, 6}, RasterWindow{0, 1, 6}, RasterWindow{0, 0, 0}}) {
        SCOPED_TRACE(outside.x0);
        EXPECT_FALSE(readRasterHeights(path, outside, 1, h, error));
        EXPECT_TRUE(contains(error, path + ": the square of")) << error;
    }
}

// Holes in the heights are closed from the ground around them; a raster
// that is mostly holes is refused, whichever value marks them.
TEST(Raster, NoDataFilledFromNeighboursOrRefused) {
    TempDir scratch;
    struct Case {
        const char* name;
        double noData;
        int holes; // no-data cells, from the middle outwards
        bool refused;
    };
    const Case cases[] = {
        {"one hole", -9999, 1, false}, {"half", -32768, 32, false},
        {"NaN marks", NAN, 9, false},  {"more than half", -9999, 33, true},
        {"all", -9999, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file("holes.tif");
        // Ground that rises to the east: a hole is filled between its
        // neighbours' heights.
        TestRaster r = testRaster(8, 8, {});
        r.noData = c.noData;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                r.values.push_back(500 + 10 * x);
        std::vector<size_t> byDistance(64);
        for (size_t i = 0; i < 64; ++i)
            byDistance[i] = i;
        auto distance = [](size_t i) {
            double dx = double(i % 8) - 3.5, dy = double(i / 8) - 3.5;
            return dx * dx + dy * dy;
        };
        std::stable_sort(byDistance.begin(), byDistance.end(),
                         [&](size_t a, size_t b) { return distance(a) < distance(b); });
        for (int k = 0; k < c.holes; ++k)
            r.values[byDistance[size_t(k)]] = c.noData;
        ASSERT_TRUE(writeTestRaster(path, r));

        RasterHeights h;
        std::string error;
        bool read = readRasterHeights(path, {0, 0, 8}, 8, h, error);
        if (c.refused) {
            EXPECT_FALSE(read);
            EXPECT_TRUE(contains(error, path + ": " + std::to_string(c.holes) +
                                            " of 64 samples are no-data; more than half"))
                << error;
            continue;
        }
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(h.filled, size_t(c.holes));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const float v = h.heights[size_t(y * 8 + x)];
                ASSERT_TRUE(std::isfinite(v));
                EXPECT_GE(v, 500.0f);
                EXPECT_LE(v, 570.0f);
                // West of the middle lower than east of it, as the ground.
                if (x == 3) {
                    EXPECT_LT(v, h.heights[size_t(y * 8 + 5)]) << y;
                }
            }
    }
}

TEST(Raster, BadRastersNameTheFileAndTheFault) {
    TempDir scratch;
    struct Case {
        const char* name;
        const char* message;
        bool notRaster = false;
        RasterWindow window{0, 0, 2};
    };
    writeFile(scratch.file("text.tif"), "not a raster at all");
    // An ASCII grid that ends in its first row, read from its 40th.
    writeFile(scratch.file("short.asc"),
              "ncols 4\nnrows 64\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3\n");
    // Two variables in a netCDF file: subdatasets, no band of the file's own.
    TestRaster two = testRaster(4, 4, std::vector<double>(16, 1));
    two.driver = "netCDF";
    two.bands = 2;
    ASSERT_TRUE(writeTestRaster(scratch.file("two.nc"), two));
    writeFile(scratch.file("huge.vrt"),
              "<VRTDataset rasterXSize=\"65537\" rasterYSize=\"4\">"
              "<VRTRasterBand dataType=\"Float32\" band=\"1\"/></VRTDataset>");
    TestRaster inf = testRaster(2, 2, {1, 2, 3, -INFINITY});
    inf.noData = -9999; // infinity is no no-data value
    ASSERT_TRUE(
        writeTestRaster(scratch.file("complex.tif"), testRaster(2, 2, {1, 2, 3, 4}, GDT_CFloat32)));
    ASSERT_TRUE(writeTestRaster(scratch.file("nan.tif"), testRaster(2, 2, {1, 2, NAN, 4})));
    ASSERT_TRUE(writeTestRaster(scratch.file("inf.tif"), inf));
    ASSERT_TRUE(writeTestRaster(scratch.file("big64.tif"),
                                testRaster(2, 2, {1, 2, 3, 1e300}, GDT_Float64)));
    const Case cases[] = {
        {"text.tif", "not a raster that GDAL can open", true},
        {"missing.tif", "not a raster that GDAL can open", true},
        {"two.nc", "the raster has no bands; it holds subdatasets, such as NETCDF:"},
        {"huge.vrt", "the raster is 65537 x 4 pixels; at most 65536 a side is read"},
        {"complex.tif", "band 1 holds CFloat32 values; heights must be real numbers"},
        {"nan.tif", "the height at column 0, row 1 is not a finite number"},
        {"inf.tif", "the height at column 1, row 1 is not a finite number"},
        {"big64.tif", "the height at column 1, row 1 is not a finite number"},
        {"short.asc", "read error", false, {0, 40, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file(c.name);
        RasterInfo info;
        RasterHeights h;
        std::string error;
        bool notRaster = false;
        const bool described = describeRaster(path, info, error, &notRaster);
        EXPECT_EQ(notRaster, c.notRaster);
        if (described) {
            EXPECT_FALSE(readRasterHeights(path, c.window, 2, h, error));
        }
        EXPECT_TRUE(contains(error, path + ": " + c.message)) << error;
    }
}

// Metres a degree covers on the WGS 84 ellipsoid: on the equator a degree of
// longitude is 111319.5 m and one of latitude 110574.3 m; at 45 degrees
// 78846.8 m and 111131.7 m; at the pole a degree of longitude is no ground.
TEST(Raster, GroundOfADegree) {
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    char* wkt = nullptr;
    wgs84.exportToWkt(&wkt);
    const std::string crs = wkt;
    CPLFree(wkt);
    struct Case {
        double latitude, longitude, latitudeMetres;
    };
    for (Case c : {Case{0, 111319.49, 110574.27}, Case{45, 78846.81, 111131.75},
                   Case{-45, 78846.81, 111131.75}, Case{90, 0, 111693.98}}) {
        SCOPED_TRACE(c.latitude);
        for (const std::string& system : {crs, std::string()}) {
            MetresPerDegree m = metresPerDegree(system, c.latitude);
            EXPECT_NEAR(m.longitude, c.longitude, 0.1);
            EXPECT_NEAR(m.latitude, c.latitudeMetres, 0.1);
        }
    }
}

TEST(Raster, GridGeoreferenceCoversTheWindow) {
    Georeference g;
    g.transform = {380000, 30, 0, 3805000, 0, -30};
    g.noData = -9999;
    Georeference same = gridGeoreference(g, {0, 0, 640}, 640);
    EXPECT_EQ(same.transform, g.transform);
    // 200 pixels from (40, 20) as 100 cells: 60 m a cell from the window's
    // corner.
    Georeference half = gridGeoreference(g, {40, 20, 200}, 100);
    EXPECT_EQ(half.transform, (std::array<double, 6>{381200, 60, 0, 3804400, 0, -60}));
    EXPECT_EQ(half.noData, -9999);
}

// height.tif: a 6 x 6 grid with a marked corner, written with the input's
// georeference, comes back with the same transform, coordinate system and
// no-data value, deflate-compressed in tiles, the last grid row on top.
TEST(Raster, HeightGeoTiffKeepsTheGeoreference) {
    TempDir scratch;
    Grid grid(6, 0.0f);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6; ++x)
            grid.set(x, y, 100.25f + float(x) + 10 * float(y));
    grid.set(0, 5, 777.5f); // smallest X, largest Z: the top left pixel
    OGRSpatialReference utm;
    utm.importFromEPSG(32611);
    char* wkt = nullptr;
    utm.exportToWkt(&wkt);
    Georeference g;
    g.transform = {380000, 30, 0, 3805000, 0, -30};
    g.crs = wkt;
    CPLFree(wkt);
    g.noData = -9999;

    const std::string path = scratch.file("height.tif");
    std::string error;
    ASSERT_TRUE(writeHeightGeoTiff(path, grid, &g, "m", error)) << error;
    ReadBack r = readTestRaster(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 6);
    EXPECT_EQ(r.type, GDT_Float32);
    EXPECT_TRUE(r.georeferenced);
    EXPECT_EQ(r.transform, g.transform);
    EXPECT_TRUE(sameCrs(r.crs, g.crs)) << r.crs;
    EXPECT_EQ(r.noData, -9999);
    EXPECT_EQ(r.compression, "DEFLATE");
    EXPECT_EQ(r.blockWidth, 256);
    EXPECT_EQ(r.blockHeight, 256);
    EXPECT_EQ(r.values[0], 777.5);
    EXPECT_EQ(r.values[35], 100.25 + 5);
    EXPECT_EQ(r.values[5 * 6 + 1], 100.25 + 1);
    EXPECT_EQ(scratch.entries(), std::set<std::string>{"height.tif"}); // no temporary left

    // An eroded height that equals the no-data value would read as a hole:
    // the value is left out, with a log line.
    g.noData = 777.5;
    trMessageCapture log;
    ASSERT_TRUE(writeHeightGeoTiff(path, grid, &g, "m", error)) << error;
    EXPECT_FALSE(readTestRaster(path).noData);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(contains(log.messages()[0].text, "equals the no-data value 777.5"));

    EXPECT_FALSE(writeHeightGeoTiff(scratch.file("no/such/folder/h.tif"), grid, &g, "m", error));
    EXPECT_FALSE(error.empty());
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(writeHeightGeoTiff(path, grid, &g, "m", error, &cancel));
    EXPECT_EQ(error, "interrupted");
}
