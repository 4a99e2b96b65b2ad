/*
 * Checks the displacement, colour and mask value of single shading points against results worked
 * out by hand. A Scene holds a small erosion state, the parameter values and two stub shaders, and
 * its node() gathers them into the RenderNode that the tested functions take. Tests change the
 * scene first and then ask displaced() or colour(), which set up a fresh shading state at a flat
 * point with the normal up, so the y of the answer is the height itself. Tests that need another
 * normal, or the shading state after the call, drive the interface themselves.
 */
#include "terrain/displacement.h"
#include "terrain/interpolation.h"
#include "terrain/shading_point.h"
#include "terrain_fixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vantrel;
using vantrel::test::TerrainState;

namespace {

// An input terrain: raises every point along its normal by base + slope * x,
// and paints it grey.
class RampTerrain : public trShader {
public:
    // With the defaults the input raises by 90 everywhere. That differs from the 80 and 250 that
    // Scene puts in its grids, so a result tells which height it came from.
    double base = 90, slope = 0;
    trFCol colour{0.5f, 0.5f, 0.5f};
    int displaceShadingPoint(trShadingInterface& si) override {
        // The height depends on Pt while the move is applied to P along N. A caller that wants the
        // height of another place must therefore set Pt as well as P.
        const double h = base + slope * si.Pt().x;
        trVector& p = si.P();
        const trVector& n = si.N();
        p = {p.x + n.x * h, p.y + n.y * h, p.z + n.z * h};
        return 1;
    }
    int colourShadingPoint(trShadingInterface& si) override {
        si.Cutil() = colour;
        return 1;
    }
};

// A mask: one colour everywhere.
class FlatColour : public trShader {
public:
    // Has no effect until a test also sets withMask, since node() passes a null mask otherwise.
    trFCol colour;
    trFCol FColValue(trShadingInterface&) override { return colour; }
};

// A 16-cell state over the default area with an eroded result of constant
// height 250 over a sampled terrain of 80.
struct Scene {
    // The area spans -5000 to 5000 in x and z, so 16 cells make a cell 625 wide. The tests' edge
    // positions and detail heights rest on these two numbers.
    TerrainState state{16};
    ParameterValues values;
    RampTerrain input;
    FlatColour mask;
    bool enabled = true;
    bool riversResult = false;
    // One flag per map number, as used by the red, green and blue values. It is not derived from
    // them here: a test that picks other maps must set it too.
    std::array<bool, 5> mapSelected{true, false, false, false, false};
    bool withMask = false;

    Scene() {
        state.layer->height.fill(250);
        state.layer->sourceHeight->fill(80);
        state.erosion.resultsValid = true;
    }
    // Built anew on each call, so a change to the scene counts from the next displaced() or
    // colour(). The node points to the scene's shaders, so the scene must outlive it.
    RenderNode node() {
        return {state.erosion, values,       &input,     withMask ? &mask : nullptr,
                enabled,       riversResult, mapSelected};
    }
    // The displaced point of the flat point (x, 0, z), normal up.
    trVector displaced(double x, double z) {
        // This local hides the member of the same name. node() is a member function and still
        // reads the erosion state.
        trShadingState state;
        trShadingInterface& si = state.ShadingInterface();
        si.Reset({x, 0, z}, {0, 1, 0});
        displaceShadingPoint(node(), si);
        return si.P();
    }
    trFCol colour(double x, double z, bool doCo = false) {
        trShadingState state;
        trShadingInterface& si = state.ShadingInterface();
        si.Reset({x, 0, z}, {0, 1, 0});
        si.doCo() = doCo;
        colourShadingPoint(node(), si);
        // Kept in the member because the shading state ends with this call. It holds the weight of
        // the latest colour() only.
        lambertWeight = si.lambertWeight;
        return si.Cutil();
    }
    trFCol lambertWeight;
};

} // namespace

TEST(DisplaceShadingPoint, DisabledNodePassesTheInputThrough) {
    Scene scene;
    scene.enabled = false;
    scene.values.enable_maps = true;
    // The centre, a point just inside the edge and one outside. The valid result of 250 and the
    // enabled maps must show at none of them.
    for (double x : {0.0, 4990.0, 7000.0}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(scene.displaced(x, 0), (trVector{x, 90, 0}));
        EXPECT_EQ(scene.colour(x, 0), (trFCol{0.5f, 0.5f, 0.5f}));
    }
}

TEST(DisplaceShadingPoint, WithoutAnInputNothingMoves) {
    Scene scene;
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    si.Reset({10, 0, 20}, {0, 1, 0});
    // Built by hand, because node() always passes the ramp as input. The erosion result of 250 is
    // valid here, and still the point must stay where it is.
    RenderNode node{scene.state.erosion, scene.values, nullptr, nullptr, true, false,
                    scene.mapSelected};
    EXPECT_EQ(displaceShadingPoint(node, si), 1);
    EXPECT_EQ(si.P(), (trVector{10, 0, 20}));
    // Without an input, displacement still answers 1 while colouring answers 0.
    EXPECT_EQ(colourShadingPoint(node, si), 0);
}

TEST(DisplaceShadingPoint, BeforeTheFirstErosionTheOffsetSinksTheOutside) {
    Scene scene;
    scene.state.erosion.resultsValid = false;
    scene.values.outer_displacement_offset = -1000;
    scene.values.border_blending = 0.1;
    // Inside: the input's terrain; outside: the base surface 1000 below; in
    // the blend (a width of 1000 inside the edge) somewhere between.
    EXPECT_EQ(scene.displaced(0, 0).y, 90);
    // A blending of 0.1 of the 10000 wide area fades over 1000, from -5000 to -4000. This point
    // lies 1100 inside the edge, just past the fade, and -4500 below is halfway through it.
    EXPECT_EQ(scene.displaced(-3900, 100).y, 90);
    EXPECT_EQ(scene.displaced(6000, 0).y, -1000);
    EXPECT_EQ(scene.displaced(0, -5000).y, -1000);
    const double blend = scene.displaced(-4500, 0).y;
    EXPECT_GT(blend, -1000);
    EXPECT_LT(blend, 90);

    // With the outer terrain shown, the offset no longer counts: the input's 90 holds inside, in
    // the blend and outside.
    scene.values.render_outer_terrain = true;
    for (double x : {0.0, -4500.0, 6000.0}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(scene.displaced(x, 0).y, 90);
    }
}

TEST(DisplaceShadingPoint, ErodedHeightReplacesTheInputsDisplacement) {
    Scene scene;
    // A sloping result: the centre reads exactly the interpolated height.
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            scene.state.layer->height.set(x, y, 200.0f + 3.0f * float(x) + 0.5f * float(y * y));
    // The expected height comes from the grid interpolation itself, so this test covers how the
    // height is applied and not how it is interpolated.
    const double h = interpolateGrid(scene.state.erosion, GridMember::height, 0, 0);
    EXPECT_EQ(scene.displaced(0, 0), (trVector{0, h, 0}));

    // Along another normal the height is applied along it.
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    // The normal has length 1 (0.36 + 0.64), so the height splits into 0.6 and 0.8 of itself. The
    // ramp's 90 must not be added on top.
    si.Reset({0, 0, 0}, {0.6, 0.8, 0});
    displaceShadingPoint(scene.node(), si);
    EXPECT_DOUBLE_EQ(si.P().x, 0.6 * h);
    EXPECT_DOUBLE_EQ(si.P().y, 0.8 * h);
}

TEST(DisplaceShadingPoint, BlendMaskChoosesBetweenInputAndResult) {
    // The luminance weights sum to 1.0001: white is held at 1.
    const struct {
        const char* what;
        trFCol maskColour;
        bool invert;
        float maskValue;
    } cases[] = {
        {"mask 0: the input's terrain", {0, 0, 0}, false, 0},
        {"white: the eroded terrain", {1, 1, 1}, false, 1},
        {"inverted white: the input's terrain", {1, 1, 1}, true, 0},
        {"pure green", {0, 1, 0}, false, 0.7152f},
        {"inverted pure green", {0, 1, 0}, true, 1 - 0.7152f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.withMask = true;
        scene.mask.colour = c.maskColour;
        scene.values.invert_mask = c.invert;
        // In mode 0 the mask blends at render time. It is set before both renderMaskValue and
        // displaced(), and switched to 1 only for the last check.
        scene.state.erosion.maskingMode = 0;
        trShadingState state;
        trShadingInterface& si = state.ShadingInterface();
        si.Reset({0, 0, 0}, {0, 1, 0});
        EXPECT_EQ(renderMaskValue(scene.node(), si), c.maskValue);
        // The mask is evaluated before the displacement, so the probe must leave P as it found it.
        EXPECT_EQ(si.P(), (trVector{0, 0, 0})); // the state is restored
        // Pure green gives 90 + 160 * 0.7152 = 204.432, and inverted 90 + 160 * 0.2848 = 135.568.
        EXPECT_NEAR(scene.displaced(0, 0).y, 90 + (250 - 90) * double(c.maskValue), 1e-9);
        // A mask used for the erosion itself does not blend at render time.
        scene.state.erosion.maskingMode = 1;
        EXPECT_EQ(scene.displaced(0, 0).y, 250);
    }
}

// The water level decides how much of the input's fine detail is added to the eroded height, and
// whether the point lies on the water instead.
TEST(DisplaceShadingPoint, RiverWaterAndDetails) {
    // Height 100, sampled terrain 80, the input raises by 90 now: the detail
    // is 90 - 80 plus 0.05 of the 625 cell in river mode, 41.25, where
    // nothing was deposited and no water flowed.
    const double detail = 10 + 625 * 0.05;
    const struct {
        const char* what;
        float waterSurface;
        double levelAdjust;
        bool renderWater;
        double expected;
    } cases[] = {
        {"far above the water: full detail", 50, 0, false, 100 + detail},
        {"exactly a tenth of the depth above: full detail", 99, 0, false, 100 + detail},
        {"half of that above: half the detail", 99.5f, 0, false, 100 + detail * 0.5},
        {"under water: no detail", 120, 0, false, 100},
        {"under water, water shown: on the surface", 120, 0, true, 120},
        {"lowered below the terrain: full detail", 120, -30, true, 100 + detail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.state.layer->height.fill(100);
        scene.state.layer->ensureWaterSurface().fill(c.waterSurface);
        scene.riversResult = true;
        scene.values.rivers_mode = true;
        // The detail grows from none at the water level to full at a tenth of this depth, 1 unit
        // above it. Water at 99.5 leaves the terrain 0.5 above, so half of 41.25 is added and the
        // height is 120.625.
        scene.values.max_rivers_depth = 10;
        // An adjustment of -30 takes the water from 120 to 90, which is 10 below the terrain. The
        // point then counts as dry although the water surface is shown.
        scene.values.water_level_adjust = c.levelAdjust;
        scene.values.render_water_surface = c.renderWater;
        scene.values.render_original_hf_details = true;
        EXPECT_NEAR(scene.displaced(0, 0).y, c.expected, 1e-9);
    }
}

// Detail is added in full on untouched ground and fades with what was laid down there, and with
// flow when that is asked for.
TEST(DisplaceShadingPoint, DetailsHeldBackByDepositionAndFlow) {
    // Not river mode: the detail is 90 - 80 + a quarter cell, and
    // k = 1 - (0.6 / 625) * deposition * 0.5 - flow * 0.02 * "mask_by_flows".
    const double detail = 10 + 625 * 0.25;
    const struct {
        const char* what;
        float deposition, loose;
        uint16_t flow;
        double maskByFlows;
        // The expected share of the detail. Deposition and loose layer add up first: 500 + 125
        // gives 1 - 0.3 = 0.7 and a height of 250 + 0.7 * 166.25 = 366.375. For 5000 the formula
        // gives -1.4, which is held at 0 so that detail is not subtracted.
        double k;
    } cases[] = {
        {"nothing deposited", 0, 0, 0, 0, 1},
        {"deposition and loose layer count", 500, 125, 0, 0, 1 - 0.6 / 625 * 625 * 0.5},
        {"enough deposition removes it", 5000, 0, 0, 0, 0},
        {"flow held back when asked", 0, 0, 10, 1, 1 - 10 * 0.0010000000474974513 * 1000 * 0.02},
        {"flow ignored by default", 0, 0, 10, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.state.layer->deposition.fill(c.deposition);
        scene.state.layer->looseLayer.fill(c.loose);
        scene.state.layer->flow.fill(c.flow);
        scene.values.mask_by_flows = c.maskByFlows;
        scene.values.render_original_hf_details = true;
        // The tolerance explains the long factor in the flow case: it is 0.001 at float precision,
        // and a plain 0.001 would shift the expected height by about 1.6e-6, more than is allowed
        // here.
        EXPECT_NEAR(scene.displaced(0, 0).y, 250 + c.k * detail, 1e-6);
    }
}

TEST(DisplaceShadingPoint, OuterTerrainAroundTheResult) {
    Scene scene;
    scene.values.border_blending = 0.1;
    scene.values.outer_displacement_offset = -1000;
    // Off: outside, the base surface at the offset; on: the input's terrain.
    EXPECT_EQ(scene.displaced(0, 0).y, 250);
    // 2000 beyond the edge, so no blending is left and the offset alone gives the height.
    EXPECT_EQ(scene.displaced(7000, 0).y, -1000);
    scene.values.render_outer_terrain = true;
    EXPECT_EQ(scene.displaced(0, 0).y, 250);
    EXPECT_EQ(scene.displaced(7000, 0).y, 90);
    EXPECT_EQ(scene.displaced(5000, 0).y, 90); // the fade ends on the edge
}

// Works out the points once on this thread and then on eight threads at the same time, which share
// one node and the scene behind it. Equal answers need displaceShadingPoint to keep its working
// values in the caller's shading state.
TEST(DisplaceShadingPoint, ManyThreadsGiveTheAnswersOfOne) {
    Scene scene;
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            scene.state.layer->height.set(x, y, float((x * 7 + y * 13) % 17) * 20.0f);
    scene.values.render_original_hf_details = true;
    scene.values.render_outer_terrain = true;
    scene.withMask = true;
    scene.mask.colour = {0.3f, 0.6f, 0.9f};
    scene.state.erosion.maskingMode = 0;
    scene.input.slope = 0.01;
    constexpr int points = 4000;
    // Runs from -6000 to 5997, so the points cross the outside, both border blends and the inside.
    // Together with the mask, the detail and the sloping input, this takes in many branches at
    // once.
    auto pointX = [](int i) { return -6000.0 + 3.0 * i; };
    std::vector<double> serial(points);
    for (int i = 0; i < points; ++i)
        serial[size_t(i)] = scene.displaced(pointX(i), 0.37 * i - 700).y;
    // Sized before the threads start: each one writes to its own vector and holds a reference to
    // it, so the outer vector must not grow meanwhile.
    std::vector<std::vector<double>> threaded(8, std::vector<double>(points));
    const RenderNode node = scene.node();
    std::vector<std::thread> threads;
    for (auto& out : threaded)
        threads.emplace_back([&node, &out, pointX] {
            // One shading state per thread, reused for its points, while the serial pass takes a
            // new one each time. Reset must therefore clear whatever the previous point left
            // behind.
            trShadingState state;
            trShadingInterface& si = state.ShadingInterface();
            for (int i = 0; i < points; ++i) {
                si.Reset({pointX(i), 0, 0.37 * i - 700}, {0, 1, 0});
                displaceShadingPoint(node, si);
                out[size_t(i)] = si.P().y;
            }
        });
    for (auto& t : threads)
        t.join();
    // Compared without a tolerance, since the same arithmetic on the same data has to give
    // identical doubles.
    for (const auto& out : threaded)
        EXPECT_EQ(out, serial);
}

// Each of the three channels picks a map by number: 0 deposition, 1 flow, 2 wear, 3 streamline, 4
// water depth.
TEST(ColourShadingPoint, MapChannels) {
    Scene scene;
    scene.values.enable_maps = true;
    // The fills give simple results: flow 1000 reads as 1, streamline 128 as 0.5, wear 4 * 0.25 as
    // 1 and deposition 50 * 0.01 as 0.5. Water at 262 over terrain at 250 is 12 deep.
    scene.state.layer->flow.fill(1000);
    scene.state.layer->streamline->fill(128);
    scene.state.layer->wear.fill(4);
    scene.state.layer->deposition.fill(50);
    scene.state.erosion.wearScale = 0.25;
    scene.state.erosion.depositionScale = 0.01;
    scene.state.layer->ensureWaterSurface().fill(262);
    const struct {
        const char* what;
        int32_t red, green, blue;
        bool normalize, riversResult;
        trFCol expected;
    } cases[] = {
        {"flow, streamline, normalised wear", 1, 3, 2, true, false, {1, 0.5f, 1}},
        {"wear and deposition as they are", 2, 0, 2, false, false, {4, 50, 4}},
        {"normalised deposition", 0, 0, 0, true, false, {0.5f, 0.5f, 0.5f}},
        {"banks of a river result", 0, 0, 0, true, true, {0.05f, 0.05f, 0.05f}},
        {"water depth after a non-river run: black", 4, 4, 4, true, false, {0, 0, 0}},
        {"water depth of a river result", 4, 4, 4, true, true, {12, 12, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scene.values.red = c.red;
        scene.values.green = c.green;
        scene.values.blue = c.blue;
        scene.values.normalize_wear_map = scene.values.normalize_deposition_map = c.normalize;
        scene.riversResult = c.riversResult;
        // Mirrors the chosen channels in the selection flags, which the node receives apart from
        // the values.
        for (int k = 0; k < 5; ++k)
            scene.mapSelected[k] = c.red == k || c.green == k || c.blue == k;
        const trFCol colour = scene.colour(0, 0, true);
        EXPECT_FLOAT_EQ(colour.red, c.expected.red);
        EXPECT_FLOAT_EQ(colour.green, c.expected.green);
        EXPECT_FLOAT_EQ(colour.blue, c.expected.blue);
        // With doCo set, the maps must leave the lambert weight at full white, whichever of them
        // is shown.
        EXPECT_EQ(scene.lambertWeight, (trFCol{1, 1, 1}));
    }
}

// Each case takes away one condition for showing maps and leaves the others met, so the input's
// grey must come from that one alone.
TEST(ColourShadingPoint, InputColourStandsWhereMapsDoNotApply) {
    const trFCol grey{0.5f, 0.5f, 0.5f};
    const struct {
        const char* what;
        bool enableMaps, resultsValid, enabled;
        double x;
        float maskGrey;
    } cases[] = {
        {"maps off", false, true, true, 0, 1},      {"no result", true, false, true, 0, 1},
        {"node disabled", true, true, false, 0, 1}, {"on the edge", true, true, true, -5000, 1},
        {"blend mask 0", true, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.values.enable_maps = c.enableMaps;
        scene.state.erosion.resultsValid = c.resultsValid;
        scene.enabled = c.enabled;
        scene.withMask = true;
        scene.mask.colour = {c.maskGrey, c.maskGrey, c.maskGrey};
        scene.state.erosion.maskingMode = 0;
        EXPECT_EQ(scene.colour(c.x, 0), grey);
        // The query follows enable_maps alone. It stays true with no result, a disabled node or a
        // black mask, where the colour itself is still the input's.
        EXPECT_EQ(coloursQuery(scene.values), c.enableMaps);
    }
    EXPECT_TRUE(displacesQuery());
}

TEST(ColourShadingPoint, FadesOutAtHalfTheBlendWidthInside) {
    Scene scene;
    scene.values.enable_maps = true;
    // 0.2 of 10000 is a width of 2000, and the colour uses the inner edge's 1000 of it. So -5000
    // shows the input's grey, -4500 a mix and -4000 the plain map.
    scene.values.border_blending = 0.2;
    scene.state.layer->deposition.fill(1); // depositionScale 0: black map
    // The colour reaches full strength half the width (1000) inside the edge.
    EXPECT_EQ(scene.colour(-4000, 0), (trFCol{0, 0, 0}));
    const trFCol between = scene.colour(-4500, 0);
    EXPECT_GT(between.red, 0);
    EXPECT_LT(between.red, 0.5f);
    EXPECT_EQ(scene.colour(-5000, 0), (trFCol{0.5f, 0.5f, 0.5f}));
}

// The detail probe reads the input at the flat point with the normal up,
// whatever point the interface holds, and gives that point back.
TEST(SampleInputHeight, ReadsTheInputAtTheFlatPointAndRestores) {
    RampTerrain ramp;
    ramp.slope = 0.01;
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    si.Reset({7, 500, 9}, {0.6, 0.8, 0});
    // Set apart from P so that a wrong read shows: a probe using this Pt would give 90.01 instead
    // of the expected 91 or 60.
    si.Pt() = {1, 2, 3};
    const struct {
        trShader* input;
        double x;
        float expected;
    } cases[] = {{nullptr, 100, 0}, {&ramp, 100, 91}, {&ramp, -3000, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(sampleInputHeight(c.input, {c.x, 0, 40}, si), c.expected);
        // The same interface serves all cases, so position, flat point and normal must each come
        // back, also after the case without an input.
        EXPECT_EQ(si.P(), (trVector{7, 500, 9}));
        EXPECT_EQ(si.Pt(), (trVector{1, 2, 3}));
        EXPECT_EQ(si.N(), (trVector{0.6, 0.8, 0}));
    }
}
