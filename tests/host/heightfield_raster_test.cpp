// The host's heightfield image reads elevation rasters through GDAL as well:
// band 1 over its own area, with the top row along the largest Z, as it reads
// a PNG at heights 0:65535.
#include "../io/raster_fixture.h"
#include "host/app/input_shaders.h"
#include "host/log.h"
#include "test_host.h"
#include "test_support.h"

#include <memory>
#include <tuple>

using namespace vantrel;
using namespace vantrel::test;
using host::Network;

TEST(HeightfieldImage, ReadsARasterAsThePngOfItsHeights) {
    ScratchFolder scratch;
    // 3 x 3 with one distinct corner, top row first.
    const std::vector<uint16_t> corner = {65535, 0, 0, 0, 0, 0, 0, 0, 13107};
    ASSERT_TRUE(writeTestPng(scratch / "h.png", 3, 3, 16, PNG_COLOR_TYPE_GRAY, corner));
    TestRaster raster = testRaster(3, 3, std::vector<double>(corner.begin(), corner.end()));
    raster.driver = "AAIGrid";
    raster.type = GDT_Int32;
    raster.transform = std::array<double, 6>{0, 1, 0, 3, 0, -1};
    ASSERT_TRUE(writeTestRaster(scratch / "h.asc", raster));
    ASSERT_TRUE(
        writeTestRaster(scratch / "wide.tif", testRaster(4, 3, std::vector<double>(12, 1))));

    Network network(testRegistry());
    trBase* png = createNode(network, host::heightfieldImageClass, "png");
    trBase* grid = createNode(network, host::heightfieldImageClass, "grid");
    png->SetParam("file", scratch / "h.png", trWhoUser);
    png->SetParam("height_range", tr2Vector{0, 65535}, trWhoUser);
    grid->SetParam("file", scratch / "h.asc", trWhoUser);
    for (trBase* node : {png, grid}) {
        node->SetParam("size", 300.0, trWhoUser);
        node->SetParam("position", tr2Vector{1000, 0}, trWhoUser);
    }
    ASSERT_TRUE(network.prepareRender());
    const auto& a = static_cast<host::HeightfieldImage&>(*png);
    const auto& b = static_cast<host::HeightfieldImage&>(*grid);
    for (auto [x, z] : {std::pair{900.0f, 100.0f}, {1100.0f, -100.0f}, {950.0f, 50.0f}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(z));
        EXPECT_EQ(b.height(x, z), a.height(x, z));
    }
    EXPECT_EQ(b.height(900, 100), 65535.0f);

    // A raster that is not square fails the preparation, named.
    grid->SetParam("file", scratch / "wide.tif", trWhoUser);
    trMessageCapture capture;
    EXPECT_FALSE(network.prepareRender());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "host: grid: " + scratch / "wide.tif" +
                                      ": the raster is 4 x 3 pixels; the heightmap must be square");
}

// Heights the program read and cut itself take the place of the file's: the
// preparation reads no file while they are held (the wide raster would fail
// it), and without them the file is read again.
TEST(HeightfieldImage, GivenHeightsTakeThePlaceOfTheFile) {
    ScratchFolder scratch;
    ASSERT_TRUE(
        writeTestRaster(scratch / "wide.tif", testRaster(4, 3, std::vector<double>(12, 1))));
    Network network(testRegistry());
    trBase* node = createNode(network, host::heightfieldImageClass, "cut");
    node->SetParam("file", scratch / "wide.tif", trWhoUser);
    node->SetParam("size", 200.0, trWhoUser);
    auto& image = static_cast<host::HeightfieldImage&>(*node);
    auto heights = std::make_shared<cli::Heightmap>();
    heights->side = 2;
    heights->heights = {4, 3, 1, 2}; // top row first
    image.useHeights(heights);
    ASSERT_TRUE(network.prepareRender());
    for (auto [x, z, h] : {std::tuple{-50.0f, 50.0f, 4.0f},
                           {50.0f, 50.0f, 3.0f},
                           {-50.0f, -50.0f, 1.0f},
                           {50.0f, -50.0f, 2.0f}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(z));
        EXPECT_EQ(image.height(x, z), h);
    }

    image.useHeights(nullptr);
    trMessageCapture capture;
    EXPECT_FALSE(network.prepareRender());
    EXPECT_EQ(image.height(-50, 50), 0.0f);
}
