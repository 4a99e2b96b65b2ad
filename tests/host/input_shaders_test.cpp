#include "host/app/demo_terrain.h"
#include "host/app/input_shaders.h"
#include "host/log.h"
#include "test_host.h"
#include "test_support.h"

#include <cmath>
#include <thread>

using namespace vantrel;
using namespace vantrel::test;
using host::Network;

namespace {

// Displaces the flat point (x, 0, z) with the shader; returns the new P.
trVector displaced(trShader& shader, trShadingInterface& si, double x, double z) {
    si.Reset({x, 0, z}, {0, 1, 0});
    shader.DisplaceTS(si);
    return si.P();
}

double heightAt(trShader& shader, double x, double z) {
    trShadingState state;
    return displaced(shader, state.ShadingInterface(), x, z).y;
}

// 3 x 3 samples with one distinct corner: 16-bit, top row first.
const std::vector<uint16_t> cornerImage = {65535, 0, 0, 0, 0, 0, 0, 0, 13107};

} // namespace

TEST(HeightfieldImage, ReadsItsAreaBilinearlyWithTheTopRowAtTheLargestZ) {
    ScratchFolder scratch;
    ASSERT_TRUE(writeTestPng(scratch / "h.png", 3, 3, 16, PNG_COLOR_TYPE_GRAY, cornerImage));
    Network network(testRegistry());
    trBase* node = createNode(network, host::heightfieldImageClass, "terrain");
    auto& shader = static_cast<host::HeightfieldImage&>(*node);
    EXPECT_EQ(heightAt(shader, 0, 0), 0.0); // nothing read yet

    node->SetParam("file", scratch / "h.png", trWhoUser);
    node->SetParam("size", 300.0, trWhoUser);
    node->SetParam("position", tr2Vector{1000, 0}, trWhoUser);
    ASSERT_TRUE(network.prepareRender());
    // Sample centres at x 900, 1000, 1100 and z -100, 0, 100; the top-left
    // image sample (white, 1000) lies at the smallest X and the largest Z.
    struct Case {
        double x, z, height;
    };
    const Case cases[] = {
        {900, 100, 1000}, {1100, -100, 200}, {900, -100, 0},    {950, 50, 250},
        {950, 100, 500},  {850, 150, 1000},  {2000, -900, 200}, {1050, -50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.z));
        EXPECT_NEAR(heightAt(shader, c.x, c.z), c.height, 1e-3);
    }

    // A new range takes effect at the next preparation; a bad file fails it.
    node->SetParam("height_range", tr2Vector{-1000, 0}, trWhoUser);
    ASSERT_TRUE(network.prepareRender());
    EXPECT_NEAR(heightAt(shader, 900, 100), 0, 1e-3);
    writeFile(scratch / "bad.png", "not an image");
    node->SetParam("file", scratch / "bad.png", trWhoUser);
    trMessageCapture capture;
    EXPECT_FALSE(network.prepareRender());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "host: terrain: " + scratch / "bad.png" + ": neither a PNG image nor a .r32 file");
}

TEST(InputShaders, DisplaceAlongTheNormalOnTopOfTheirInput) {
    Network network(testRegistry());
    trBase* base = createNode(network, host::constantDisplacementClass, "base");
    trBase* demo = createNode(network, host::demoTerrainClass, "demo");
    base->SetParam("height", 5.0, trWhoUser);
    std::string error;
    ASSERT_TRUE(network.setInput(demo, base, error));

    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    // Along a tilted normal the constant moves the point sideways too.
    si.Reset({10, 0, 20}, {0.6, 0.8, 0});
    static_cast<trShader*>(base)->DisplaceTS(si);
    EXPECT_EQ(si.P(), (trVector{13, 4, 20}));

    // The demo terrain adds its height, read at single-precision x and z.
    const double x = 1234.56789, z = -987.654321;
    const float h = float(cli::DemoTerrain::height(double(float(x)), double(float(z))));
    EXPECT_EQ(displaced(static_cast<trShader&>(*demo), si, x, z).y, 5.0 + double(h));

    // Point after point along rows, as sampling takes them, back to an
    // earlier row, and rows of other points: each height is the function's
    // own, whatever points came before (0 and -0 are rows of their own).
    const std::vector<double> grid = {-4999.0, 0.0, 17.125, 4999.0}, other = {17.125, -0.0, 1.5};
    const std::pair<double, const std::vector<double>*> rows[] = {
        {-4000.5, &grid}, {-4000.5, &grid},  {2500.25, &grid}, {0.0, &grid},
        {-0.0, &grid},    {-4000.5, &other}, {2500.25, &grid}};
    for (const auto& [rz, xs] : rows)
        for (double rx : *xs) {
            SCOPED_TRACE(testing::Message() << rx << "," << rz);
            const float expected =
                float(cli::DemoTerrain::height(double(float(rx)), double(float(rz))));
            EXPECT_EQ(displaced(static_cast<trShader&>(*demo), si, rx, rz).y,
                      5.0 + double(expected));
        }
}

TEST(ImageColour, GreyAndRgbImagesGiveTheirColours) {
    ScratchFolder scratch;
    // 2 x 2 RGB: top left red, top right green, bottom left blue, bottom right white.
    ASSERT_TRUE(writeTestPng(scratch / "rgb.png", 2, 2, 8, PNG_COLOR_TYPE_RGB,
                             {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
    ASSERT_TRUE(writeTestPng(scratch / "grey.png", 2, 2, 16, PNG_COLOR_TYPE_GRAY,
                             {0, 65535, 32768, 65535}));
    Network network(testRegistry());
    trBase* rgb = createNode(network, host::imageColourClass, "rgb");
    trBase* grey = createNode(network, host::imageColourClass, "grey");
    rgb->SetParam("file", scratch / "rgb.png", trWhoUser);
    grey->SetParam("file", scratch / "grey.png", trWhoUser);
    for (trBase* n : {rgb, grey})
        n->SetParam("size", 2.0, trWhoUser);
    ASSERT_TRUE(network.prepareRender());

    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    auto colour = [&](trBase* node, double x, double z) {
        si.Reset({x, 0, z}, {0, 1, 0});
        return static_cast<trShader*>(node)->FColValueTS(si);
    };
    EXPECT_EQ(colour(rgb, -0.5, 0.5), (trFCol{1, 0, 0}));
    EXPECT_EQ(colour(rgb, 0.5, 0.5), (trFCol{0, 1, 0}));
    EXPECT_EQ(colour(rgb, -0.5, -0.5), (trFCol{0, 0, 1}));
    const trFCol middle = colour(rgb, 0, 0);
    EXPECT_FLOAT_EQ(middle.red, 0.5f);
    EXPECT_FLOAT_EQ(middle.green, 0.5f);
    EXPECT_FLOAT_EQ(middle.blue, 0.5f);
    const trFCol g = colour(grey, -0.5, -0.5);
    EXPECT_FLOAT_EQ(g.red, 32768.0f / 65535.0f); // 16 bits kept
    EXPECT_EQ(g.red, g.green);
    EXPECT_EQ(g.red, g.blue);
    // As a surface shader it sets the colour.
    si.Reset({0.5, 0, 0.5}, {0, 1, 0});
    static_cast<trShader*>(rgb)->ShadeTS(si);
    EXPECT_EQ(si.Cutil(), (trFCol{0, 1, 0}));
}

TEST(InputShaders, EightShadingStatesAtOnceGiveTheResultsOfOne) {
    const std::string data = sharedData();
    ScratchFolder scratch;
    Network network(testRegistry());
    trBase* image = createNode(network, host::heightfieldImageClass, "image");
    if (data.empty()) {
        std::vector<uint16_t> samples(64 * 64);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t(i * 37 % 65536);
        ASSERT_TRUE(writeTestPng(scratch / "h.png", 64, 64, 16, PNG_COLOR_TYPE_GRAY, samples));
        image->SetParam("file", scratch / "h.png", trWhoUser);
    } else {
        image->SetParam("file", data + "/tujunga-640.r32", trWhoUser);
    }
    trBase* top = createNode(network, "Test node", "top");
    std::string error;
    ASSERT_TRUE(network.setInput(top, image, error));
    ASSERT_TRUE(network.prepareRender());

    constexpr int side = 256, threads = 8;
    auto evaluateRows = [&](std::vector<double>& out, int first, int step) {
        trShadingState state;
        for (int r = first; r < side; r += step)
            for (int c = 0; c < side; ++c)
                out[size_t(r * side + c)] =
                    displaced(static_cast<trShader&>(*top), state.ShadingInterface(),
                              -5000 + c * 39.0625, -5000 + r * 39.0625)
                        .y;
    };
    std::vector<double> one(side * side), many(side * side);
    evaluateRows(one, 0, 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { evaluateRows(many, t, threads); });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(one, many);
    EXPECT_NE(*std::max_element(one.begin(), one.end()), 2.5); // the terrain shows
}
