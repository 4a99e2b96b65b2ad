/*
 * Checks a shared random generator, colour blending, shader chaining and menu hints on values
 * small enough to work out by hand. In the shader test, Raise is the input of a plain trShader, so
 * the movement and colour seen through the outer shader come from Raise's overrides. The generator
 * is global state, so its test seeds it before each run of draws.
 */
#include "host/random.h"
#include "host/shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// A shader that raises its input by 1 and colours it red.
class Raise : public trShader {
public:
    int displaceShadingPoint(trShadingInterface& si) override {
        // The base runs first, so an input's displacement would come before the added 1.
        trShader::displaceShadingPoint(si);
        si.P().y += 1;
        return 1;
    }
    int colourShadingPoint(trShadingInterface& si) override {
        trShader::colourShadingPoint(si);
        // Assigned after the base call, so red replaces whatever colour that call left.
        si.Cutil() = {1, 0, 0};
        return 1;
    }
};

} // namespace

TEST(GlobalRandom, ThreadsShareOneSequenceWithoutLosingOrRepeatingADraw) {
    constexpr int threads = 8, draws = 20000;
    trGlobalRand.Seed(42);
    std::vector<uint32_t> sequence;
    for (int i = 0; i < threads * draws; ++i)
        sequence.push_back(trGlobalRand.Int());
    EXPECT_NE(sequence[0], sequence[1]);

    // The same seed restarts the sequence, so the threads together should draw the same 8 * 20000
    // = 160000 values.
    trGlobalRand.Seed(42);
    std::vector<std::vector<uint32_t>> values(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&values, t] {
            // Each thread appends only to its own inner vector, and the outer one is already at
            // full size, so only the generator is contended.
            for (int i = 0; i < draws; ++i)
                values[size_t(t)].push_back(trGlobalRand.Int());
        });
    for (std::thread& w : workers)
        w.join();
    std::vector<uint32_t> all;
    for (const auto& v : values)
        all.insert(all.end(), v.begin(), v.end());
    // Which thread gets which draw varies between runs. Sorting removes the order but keeps
    // duplicates, so a lost or repeated draw still shows.
    std::sort(all.begin(), all.end());
    std::sort(sequence.begin(), sequence.end());
    EXPECT_EQ(all, sequence);
}

TEST(Colour, BlendedToMovesByTheWeight) {
    const trFCol from{0.2f, 0.4f, 1.0f}, to{1.0f, 0.0f, 0.5f};
    EXPECT_EQ(from.BlendedTo(to, 0), from);
    EXPECT_EQ(from.BlendedTo(to, 1), to);
    // Halfway per channel: red 0.2 to 1.0 gives 0.6, green 0.4 to 0 gives 0.2, blue 1.0 to 0.5
    // gives 0.75.
    const trFCol half = from.BlendedTo(to, 0.5f);
    EXPECT_FLOAT_EQ(half.red, 0.6f);
    EXPECT_FLOAT_EQ(half.green, 0.2f);
    EXPECT_FLOAT_EQ(half.blue, 0.75f);
}

TEST(Shader, HostDefaultsPassTheInputThrough) {
    trShader plain, chained;
    Raise raise;
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();

    // Without an input nothing moves and no colour is given.
    si.Reset({1, 0, 2}, {0, 1, 0});
    EXPECT_EQ(plain.DisplaceTS(si), 1);
    EXPECT_EQ(si.P(), (trVector{1, 0, 2}));
    EXPECT_EQ(plain.ShadeTS(si), 0);
    EXPECT_FALSE(plain.displacesQuery());
    EXPECT_TRUE(plain.IsEnabled());

    // With one, the input does its work.
    ASSERT_TRUE(chained.SetInputShader(&raise));
    // This link would close a loop between the two shaders, so it is refused, and the first link
    // must survive.
    EXPECT_FALSE(raise.SetInputShader(&chained));
    EXPECT_EQ(chained.InputShader(), &raise);
    EXPECT_EQ(chained.DisplaceTS(si), 1);
    // The plain shader left y at 0, so 1 means Raise ran exactly once.
    EXPECT_EQ(si.P(), (trVector{1, 1, 2}));
    EXPECT_EQ(chained.ShadeTS(si), 1);
    EXPECT_EQ(si.Cutil(), (trFCol{1, 0, 0}));
    EXPECT_DOUBLE_EQ(chained.FloatValue(si), 0.0); // black by default

    // The switch is a parameter of its own.
    EXPECT_EQ(chained.SetParam("enable", false, trWhoUser), 1);
    EXPECT_FALSE(chained.IsEnabled());
}

TEST(Hints, MenuItemsAreReplacedInPlace) {
    trIntHint menu;
    menu.SetMenuItemTextAndValue(0, "Deposition map", 0);
    menu.SetMenuItemTextAndValue(1, "Flow map", 1);
    // With two items present, index 5 would leave a gap.
    menu.SetMenuItemTextAndValue(5, "out of order", 5); // ignored
    menu.SetMenuItemTextAndValue(0, "Banks map", 0);
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0].text, "Banks map");
    EXPECT_EQ(menu.items[1].text, "Flow map");
}
