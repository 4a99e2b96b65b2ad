// The node's change handling, erode orchestration and terrain sampling,
// driven through the SDK as the host drives it, with small input shaders of
// the test's own and the host's image shaders.
#include "node/erosion_shader.h"

#include "host/app/input_shaders.h"
#include "host/app/network.h"
#include "host/app/project.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "host/written_results.h"
#include "tests/io/io_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Displaces every point upwards by a x + b z + c.
class PlaneShader : public trShader {
public:
    PlaneShader(double a, double b, double c) : a(a), b(b), c(c) {}
    int displaceShadingPoint(trShadingInterface& si) override {
        si.P().y += a * si.P().x + b * si.P().z + c;
        return 1;
    }
    double a, b, c;
};

// Raises the terrain by 1 and asks the node to abort after its first cells.
class AbortingShader : public trShader {
public:
    int displaceShadingPoint(trShadingInterface& si) override {
        si.P().y += 1;
        if (++calls == 3)
            node->erosion->abortRequested = true;
        return 1;
    }
    ErosionShader* node = nullptr;
    std::atomic<int> calls{0};
};

class ColourShader : public trShader {
public:
    explicit ColourShader(trFCol colour) : colour(colour) {}
    trFCol FColValue(trShadingInterface&) override { return colour; }
    trFCol colour;
};

// A node at 64 cells with its flags cleared, so that each change shows what
// it marks.
struct SmallNode : ::testing::Test {
    SmallNode() {
        node.SetName("Vantrel");
        node.SetParam("heightmap_resolution", int32_t(64), trWhoUser);
        node.SetParam("erosion_duration", 0.02, trWhoUser);
        clearFlags();
    }
    void clearFlags() {
        node.erosion->needsSampling = false;
        node.erosion->needsErosion = false;
        node.erosion->resultsValid = true;
    }
    std::string flags() const {
        return std::string(node.erosion->needsSampling ? "S" : "-") +
               (node.erosion->needsErosion ? "E" : "-") + (node.erosion->resultsValid ? "V" : "-");
    }
    std::string text(const char* name) { return node.GetStringFromParam(node.FindParam(name)); }

    ErosionShader node;
};

// Sampling outside a run: the progress timers start now, as the run starts them.
bool sample(ErosionShader& node) {
    const int64_t now = node.now();
    node.timers.runStartTime = now;
    node.timers.nextLogTime = now + ProgressHost::logInterval;
    node.timers.nextWindowPostTime = now + ProgressHost::windowPostInterval;
    return node.sampleTerrain();
}

struct Scratch {
    Scratch() {
        path = fs::temp_directory_path() /
               ("vantrel-node-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~Scratch() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
    fs::path path;
    static inline int counter = 0;
};

} // namespace

TEST_F(SmallNode, WhatEachChangeMarksForRecalculation) {
    struct Case {
        const char* name;
        const char* value;
        const char* flags; // S needsSampling, E needsErosion, V resultsValid
    } cases[] = {
        {"red", "2", "--V"},
        {"border_blending", "0.3", "--V"},
        {"auto_calculate", "false", "--V"},
        {"write_erosion_data_on_eroding_if_file_is_absent", "false", "--V"},
        {"seed", "17", "-EV"},
        {"talus_angle", "40", "-EV"},
        {"invert_mask", "true", "SE-"},
        {"mask_by_shader", "true", "SE-"},
        {"heightmap_size", "5000", "SE-"},
        {"heightmap_position", "10,20", "SE-"},
        {"heightmap_resolution", "128", "SE-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearFlags();
        ASSERT_TRUE(node.SetParamFromString(c.name, c.value, trWhoUser));
        EXPECT_EQ(flags(), c.flags);
    }
    // The grids of the new resolution are made when first used.
    EXPECT_EQ(node.layer.get(), nullptr);
    EXPECT_EQ(node.erosion->layer, nullptr);
    ASSERT_TRUE(sample(node));
    ASSERT_NE(node.layer, nullptr);
    EXPECT_EQ(node.layer->resolution, 128);
    EXPECT_EQ(node.erosion->layer, node.layer.get());
    EXPECT_EQ(node.layer->cellSize, float(5000.0 / 128));
    EXPECT_EQ(node.erosion->positionZ, 20.0f);
}

TEST_F(SmallNode, AChangeAfterADataFileReadAlsoResamples) {
    node.dataFromFile = true;
    node.SetParam("seed", int32_t(3), trWhoUser);
    EXPECT_EQ(flags(), "SEV");
    EXPECT_FALSE(node.dataFromFile);
}

TEST_F(SmallNode, ParameterValuesTheNodeCorrects) {
    struct Case {
        const char* name;
        const char* value;
        const char* corrected;
        const char* value2;
        const char* corrected2;
    } cases[] = {
        {"retardation_of_downcutting", "1.7", "1", "-0.3", "0"},
        // river mode drops a mask as erosion strength or rock softness
        {"masking_mode", "1", "1", "2", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.SetParamFromString(c.name, c.value, trWhoUser);
        EXPECT_EQ(text(c.name), c.corrected);
        node.SetParamFromString(c.name, c.value2, trWhoUser);
        EXPECT_EQ(text(c.name), c.corrected2);
    }
    for (const char* mode : {"1", "2", "3"}) {
        SCOPED_TRACE(mode);
        node.SetParam("rivers_mode", false, trWhoUser);
        node.SetParamFromString("masking_mode", mode, trWhoUser);
        node.SetParam("rivers_mode", true, trWhoUser);
        EXPECT_EQ(text("masking_mode"), std::string(mode) == "3" ? "3" : "0");
    }
    // The thermal effect size follows a smaller erosion scale at the next change.
    node.SetParam("erosion_scale", 20.0, trWhoUser);
    node.SetParam("seed", int32_t(1), trWhoUser);
    EXPECT_EQ(text("thermal_effect_size"), "20");
}

TEST_F(SmallNode, PanelFollowsRiverModeAndTheThermalModel) {
    auto enabled = [this](const char* name) {
        return node.ParamInfo(node.FindParam(name)).guiEnabled;
    };
    node.SetParam("rivers_mode", true, trWhoUser);
    EXPECT_FALSE(enabled("erosion_duration"));
    EXPECT_TRUE(enabled("render_water_surface"));
    EXPECT_EQ(node.ParamInfo(node.FindParam("mask_by_deposition")).displayName, "Mask by banks");
    auto* maps = dynamic_cast<const trIntHint*>(node.ParamInfo(node.FindParam("red")).hint);
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps->items[0].text, "Banks map");
    auto* masking =
        dynamic_cast<const trIntHint*>(node.ParamInfo(node.FindParam("masking_mode")).hint);
    EXPECT_EQ(masking->items[1].text, "--disabled--");
    node.SetParam("rivers_mode", false, trWhoUser);
    EXPECT_TRUE(enabled("erosion_duration"));
    EXPECT_EQ(maps->items[0].text, "Deposition map");
    EXPECT_EQ(masking->items[1].text, "Mask as erosion strength");
    node.SetParamFromString("thermal_erosion_model", "C", trWhoUser);
    EXPECT_FALSE(enabled("min_angle_effected"));
    EXPECT_TRUE(enabled("smoothness"));
    node.SetParam("red", int32_t(3), trWhoUser);
    node.SetParam("green", int32_t(3), trWhoUser);
    EXPECT_EQ(node.mapSelected, (std::array<bool, 5>{true, false, false, true, false}));
}

TEST_F(SmallNode, ClearingTheDataFileNamesANewOneAndWritesNothing) {
    Scratch dir;
    fs::current_path(dir.path);
    trMessageCapture log;
    node.SetParam("datafile", "", trWhoUser);
    EXPECT_TRUE(std::regex_match(text("datafile"), std::regex("erosion_[a-z0-9]{4}\\.erd")))
        << text("datafile");
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_TRUE(log.lines().empty());
    fs::current_path(fs::temp_directory_path());
}

TEST_F(SmallNode, AnActionOtherThanErodeOnlyClears) {
    trMessageCapture log;
    node.erosion->needsErosion = true;
    node.SetParam("action", "later", trWhoUser);
    EXPECT_EQ(text("action"), "");
    EXPECT_EQ(flags(), "-EV");
    EXPECT_TRUE(log.lines().empty());
}

// The memory is asked for when the resolution changes; the grids are made
// at their first use.
TEST_F(SmallNode, AResolutionThatCannotBeHadFallsBackTo1024) {
    trMessageCapture log;
    node.SetParam("heightmap_resolution", int32_t(50000), trWhoUser);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0].kind, trMessageKind::Information);
    EXPECT_EQ(log.messages()[0].text, "Not enough RAM!");
    EXPECT_EQ(text("heightmap_resolution"), "1024");
    EXPECT_EQ(node.erosion->resolution, 1024);
    EXPECT_EQ(node.layer.get(), nullptr);
}

// Memory that was there at the change and is gone at the first use: the same
// message and fallback, then. The address space is limited in a child
// process, which the sanitizers' shadow memory forbids.
TEST_F(SmallNode, MemoryGoneByTheFirstUseFallsBackTo1024Then) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#else
    Scratch dir;
    const std::string data = dir.file("zeros.erd");
    node.SetParam("heightmap_resolution", int32_t(2048), trWhoUser); // a layer of about 113 MB
    auto check = [&] {
        vantrel::testing::limitAddressSpace(uint64_t(64) << 20);
        trMessageCapture log;
        node.SetParam("datafile", data, trWhoUserIndirect); // written from the node's grids
        const auto messages = log.messages();
        const bool ok = !messages.empty() && messages[0].kind == trMessageKind::Information &&
                        messages[0].text == "Not enough RAM!" &&
                        text("heightmap_resolution") == "1024" && node.layer &&
                        node.layer->resolution == 1024 &&
                        fs::file_size(data) == 15 + 19 * uint64_t(1024) * 1024;
        if (!ok)
            for (const auto& m : messages)
                std::fprintf(stderr, "%s\n", m.text.c_str());
        return ok;
    };
    VANTREL_EXPECT_IN_CHILD(check);
#endif
}

TEST_F(SmallNode, UpstreamChanges) {
    ColourShader mask({1, 1, 1});
    PlaneShader input(0, 0, 1);
    node.SetInputShader(&input);
    node.SetParam("mask_shader", static_cast<trBase*>(&mask), trWhoUser);
    struct Case {
        trBase* changed;
        int maskingMode;
        const char* flags;
    } cases[] = {
        {&mask, 0, "--V"}, // a blend mask is read at render time only
        {&mask, 1, "SEV"},
        {&input, 0, "SEV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed == &mask ? "mask" : "input");
        node.SetParam("masking_mode", int32_t(c.maskingMode), trWhoUser);
        clearFlags();
        c.changed->SetParam("enable", true, trWhoUser);
        EXPECT_EQ(flags(), c.flags);
    }
    // An "enable" that follows from another change is not one.
    clearFlags();
    input.SetParam("enable", true, trWhoUserIndirect);
    EXPECT_EQ(flags(), "--V");
}

TEST(DurationText, AsThePhaseLinesPrintIt) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{3725.5, "01:02:05.50"},
                 {0, "00:00:00.00"},
                 {61.25, "00:01:01.25"},
                 {36000, "10:00:00.00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(durationText(c.seconds), c.text);
    }
    EXPECT_EQ(finishedLine("Vantrel", "eroding", 1.61),
              "Vantrel: ...eroding finished: 00:00:01.61");
    const std::string longLine = finishedLine(std::string(100, 'n').c_str(), "sampling", 2);
    EXPECT_EQ(longLine.size(), 79u);
    EXPECT_TRUE(longLine.ends_with("n: ...sampling finished: 00:00:02.00")) << longLine;
}

TEST_F(SmallNode, ErodeWithNothingDueDoesNothing) {
    trMessageCapture log;
    ASSERT_TRUE(node.PressButton("erode"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SmallNode, ErodeRunsTheDuePhasesOnly) {
    PlaneShader input(0, 0, 5);
    node.SetInputShader(&input);
    node.SetName("hills");
    struct Case {
        bool sampling;
        std::vector<std::string> lines;
    } cases[] = {
        {true,
         {"hills: sampling started...", "hills: ...sampling finished: ",
          "hills: eroding started...", "hills: ...eroding finished: "}},
        {false, {"hills: eroding started...", "hills: ...eroding finished: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampling);
        node.erosion->needsSampling = c.sampling;
        node.erosion->needsErosion = true;
        trMessageCapture log;
        node.PressButton("erode");
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
        EXPECT_EQ(flags(), "--V");
        EXPECT_FALSE(node.riversResultFlag);
    }
    // The sampled terrain: 5 everywhere.
    EXPECT_EQ(node.layer->sourceHeight->get(0, 0), 5.0f);
    EXPECT_EQ(node.layer->sourceHeight->get(63, 63), 5.0f);
}

TEST_F(SmallNode, AnAbortDuringSamplingEndsTheRun) {
    AbortingShader input;
    input.node = &node;
    node.SetInputShader(&input);
    node.threadCount = 1;
    node.SetParam("seed", int32_t(1), trWhoUser);
    node.erosion->needsSampling = true;
    node.riversResultFlag = true;
    trMessageCapture log;
    node.PressButton("erode");
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Vantrel: sampling started...",
                                               "Vantrel: sampling aborted"}));
    EXPECT_TRUE(node.erosion->needsSampling);
    EXPECT_FALSE(node.riversResultFlag);
    // One row each after the abort: the first three cells, then one cell a row.
    EXPECT_EQ(input.calls.load(), 3 + 63);
}

// A stop that the host asked for before sampling or erosion cleared the abort
// flag as it started still ends that phase.
TEST_F(SmallNode, AStopOfTheHostBeforeAPhaseStartsEndsIt) {
    PlaneShader input(0, 0, 5);
    node.SetInputShader(&input);
    std::atomic<bool> stop{true};
    trSettings().stopRequested = &stop;
    for (bool sampling : {true, false}) {
        SCOPED_TRACE(sampling);
        node.erosion->needsSampling = sampling;
        node.erosion->needsErosion = true;
        trMessageCapture log;
        node.PressButton("erode");
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  sampling ? "Vantrel: sampling aborted" : "Vantrel: eroding aborted");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("finished"), std::string::npos) << line;
        EXPECT_EQ(flags().substr(0, 2), sampling ? "SE" : "-E");
    }
    trSettings().stopRequested = nullptr;
}

TEST_F(SmallNode, ACompletedRunWritesItsDataFileOnlyWhenAbsent) {
    Scratch dir;
    PlaneShader input(0, 0, 5);
    node.SetInputShader(&input);
    const std::string absent = dir.file("new.erd"), present = dir.file("old.erd");
    std::ofstream(present) << "keep";
    struct Case {
        const std::string& path;
        bool wanted;
        bool written;
    } cases[] = {{present, true, false}, {absent, false, false}, {absent, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.wanted ? " wanted" : ""));
        node.SetParam("write_erosion_data_on_eroding_if_file_is_absent", c.wanted, trWhoUser);
        node.SetParam("datafile", c.path, trWhoSystem);
        node.SetParam("seed", int32_t(c.wanted), trWhoUser);
        node.PressButton("erode");
        EXPECT_EQ(fs::exists(absent), c.written);
    }
    std::ifstream kept(present);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(text("read_now"), absent);
}

// A program takes the pictures of a result from the node's memory only while
// the grids are those of the completed run, or of the file the node wrote: a
// new run puts its own result on record, held in no file yet; a read or a new
// layer withdraws the record.
TEST_F(SmallNode, TheWrittenResultIsOnRecordUntilTheGridsChange) {
    Scratch dir;
    PlaneShader input(0, 0, 5);
    node.SetInputShader(&input);
    const std::string data = dir.file("result.erd");
    std::string path;
    EXPECT_EQ(trWrittenResult(&node, path), nullptr); // no result yet
    node.SetParam("datafile", data, trWhoSystem);
    node.PressButton("erode");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool held; // the new result on record, in no file
    } cases[] = {
        {"a new run",
         [&] {
             node.SetParam("seed", int32_t(5), trWhoUser);
             node.PressButton("erode");
         },
         true},
        {"a read", [&] { node.SetParam("read_now", data, trWhoUserIndirect); }, false},
        {"a new layer", [&] { node.SetParam("heightmap_resolution", int32_t(32), trWhoUser); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.SetParam("datafile", data, trWhoUserIndirect); // written
        ASSERT_EQ(trWrittenResult(&node, path), &node);
        EXPECT_EQ(path, data);
        EXPECT_EQ(&node.erosionState(), node.erosion.get());
        c.change();
        EXPECT_EQ(trWrittenResult(&node, path), c.held ? &node : nullptr);
        if (c.held) {
            EXPECT_EQ(path, "");
        }
        if (!node.erosion->resultsValid)
            node.PressButton("erode");
    }
}

TEST_F(SmallNode, RenderPreparationErodesInBatchRunsAndNotForInspection) {
    PlaneShader input(0, 0, 5);
    node.SetInputShader(&input);
    node.SetParam("auto_calculate", false, trWhoUser);
    struct Case {
        int context;
        int dialogs;
        bool erodes;
    } cases[] = {
        {trRenderContext::Inspect, 0, false},
        {trRenderContext::Final, 1, false}, // auto_calculate off
        {trRenderContext::Final, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context * 10 + c.dialogs);
        node.erosion->needsErosion = true;
        trDoDlgBoxes = c.dialogs;
        trRenderingInterface ri(c.context);
        trMessageCapture log;
        // The window of a dialog-box host is not wanted here: nothing runs.
        EXPECT_EQ(node.prepareRender(ri), 1);
        trDoDlgBoxes = 0;
        EXPECT_EQ(node.erosion->needsErosion, !c.erodes);
    }
}

TEST_F(SmallNode, SamplingAtTheCellCentres) {
    struct Case {
        double a, b;
        int32_t column, row;
        float expected;
    } cases[] = {
        {1, 0, 0, 5, -4921.875f}, {1, 0, 63, 9, 4921.875f},
        {0, 1, 7, 0, -4921.875f}, {0, 1, 7, 10, -4921.875f + 156.25f * 10},
        {0, 1, 2, 63, 4921.875f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
        PlaneShader input(c.a, c.b, 0);
        node.SetInputShader(&input);
        ASSERT_TRUE(sample(node));
        EXPECT_EQ(node.layer->sourceHeight->get(c.column, c.row), c.expected);
        EXPECT_FALSE(node.erosion->needsSampling);
    }
    // Without an input every height is 0; masking off makes no mask.
    node.SetInputShader(nullptr);
    ASSERT_TRUE(sample(node));
    EXPECT_EQ(node.layer->sourceHeight->get(30, 40), 0.0f);
    EXPECT_EQ(node.layer->mask, nullptr);
}

TEST_F(SmallNode, MaskValues) {
    ColourShader green({0, 1, 0}), white({1, 1, 1});
    trShadingState state;
    struct Case {
        ColourShader* mask;
        bool invert;
        float expected;
    } cases[] = {
        {&green, false, 0.7152f},
        {&green, true, 1.0f - 0.7152f},
        // The weights add up to 1.0001: white is a full mask, not more, and
        // inverted it is 0, not below.
        {&white, false, 1.0f},
        {&white, true, 0.0f},
        {nullptr, false, 1.0f},
        {nullptr, true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mask == &green ? "green"
                                 : c.mask         ? "white"
                                                  : "none") +
                     (c.invert ? " inverted" : ""));
        node.SetParam("mask_shader", static_cast<trBase*>(c.mask), trWhoUser);
        node.SetParam("invert_mask", c.invert, trWhoUser);
        EXPECT_EQ(sampleMaskValue(node, {1, 0, 2}, state.ShadingInterface()), c.expected);
    }
    node.SetParam("mask_shader", static_cast<trBase*>(nullptr), trWhoUser);
}

TEST_F(SmallNode, SamplingRestoresTheShadingPoint) {
    PlaneShader input(0, 0, 3);
    ColourShader grey({0.5f, 0.5f, 0.5f});
    node.SetInputShader(&input);
    node.SetParam("mask_shader", static_cast<trBase*>(&grey), trWhoUser);
    trShadingState state;
    trShadingInterface& si = state.ShadingInterface();
    si.Reset({7, 8, 9}, {0.6, 0.8, 0});
    si.Pt() = {1, 2, 3};
    const trShadingInterface before = si;
    EXPECT_EQ(sampleInputHeight(node, {100, 0, 200}, si), 3.0f);
    EXPECT_EQ(sampleMaskValue(node, {100, 0, 200}, si),
              0.5f * 0.7152f + 0.5f * 0.2125f + 0.5f * 0.0724f);
    for (auto get : {&trShadingInterface::P, &trShadingInterface::Pg, &trShadingInterface::Pt,
                     &trShadingInterface::N, &trShadingInterface::Ng, &trShadingInterface::Nt})
        EXPECT_EQ((si.*get)(), (const_cast<trShadingInterface&>(before).*get)());
    node.SetParam("mask_shader", static_cast<trBase*>(nullptr), trWhoUser);
}

// A real elevation model through the host's image shaders: the heights, and
// the same image as a mask colour; one thread and eight give the same grids.
TEST(TerrainSampling, ImageShadersOnOneAndEightThreads) {
    const std::string data = VANTREL_REPOSITORY_DATA;
    host::HeightfieldImage terrain;
    terrain.SetParam("file", data + "/tujunga-640.png", trWhoUser);
    terrain.SetParam("height_range", tr2Vector{0, 65535}, trWhoUser);
    terrain.SetParam("size", 19200.0, trWhoUser);
    host::ImageColour colour;
    colour.SetParam("file", data + "/tujunga-640.png", trWhoUser);
    colour.SetParam("size", 19200.0, trWhoUser);
    trRenderingInterface ri;
    ASSERT_EQ(terrain.prepareRender(ri), 1);
    ASSERT_EQ(colour.prepareRender(ri), 1);

    std::vector<std::vector<float>> heights, masks;
    for (int32_t threads : {1, 8}) {
        ErosionShader node;
        node.threadCount = threads;
        node.SetInputShader(&terrain);
        node.SetParam("mask_shader", static_cast<trBase*>(&colour), trWhoUser);
        node.SetParam("heightmap_size", 19200.0, trWhoUser);
        node.SetParam("heightmap_resolution", int32_t(256), trWhoUser);
        node.SetParam("mask_by_shader", true, trWhoUser);
        node.SetParam("masking_mode", int32_t(1), trWhoUser);
        ASSERT_TRUE(sample(node));
        ASSERT_NE(node.layer->mask, nullptr);
        heights.emplace_back(node.layer->sourceHeight->data(),
                             node.layer->sourceHeight->data() + node.layer->sourceHeight->size());
        masks.emplace_back(node.layer->mask->data(),
                           node.layer->mask->data() + node.layer->mask->size());
        // The colour seen where the terrain lies, not below it.
        trShadingState state;
        trShadingInterface& si = state.ShadingInterface();
        si.Reset({0, terrain.height(0, 0), 0}, {0, 1, 0});
        trFCol c = colour.FColValueTS(si);
        EXPECT_EQ(node.layer->mask->get(128, 128) > 0, c.green > 0);
        node.SetParam("mask_shader", static_cast<trBase*>(nullptr), trWhoUser);
    }
    EXPECT_EQ(heights[0], heights[1]);
    EXPECT_EQ(masks[0], masks[1]);
    const auto [lo, hi] = std::minmax_element(heights[0].begin(), heights[0].end());
    EXPECT_GT(*lo, 300.0f);
    EXPECT_LT(*hi, 2000.0f);
    const auto [mlo, mhi] = std::minmax_element(masks[0].begin(), masks[0].end());
    EXPECT_GT(*mlo, 0.0f);
    EXPECT_LT(*mhi, 1.0f);
}

// The host's classes and the node's; projects of a demo terrain and a node
// "v" on it.
struct NodeProject : ::testing::Test {
    NodeProject() {
        host::registerHostClasses(classes);
        classes.addClass({"shader/displacement", "Vantrel",
                          []() -> trBase* { return new ErosionShader; },
                          [](trBase* node) { delete node; }, "", ""});
    }
    ErosionShader* terrainAndNode(host::Network& network) {
        std::string error;
        trBase* input = network.create(host::demoTerrainClass, "terrain",
                                       host::Network::Creation::NewByUser, error);
        auto* node = dynamic_cast<ErosionShader*>(
            network.create("Vantrel", "v", host::Network::Creation::NewByUser, error));
        if (!input || !node || !network.setInput(node, input, error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return node;
    }

    Scratch dir;
    host::ClassRegistry classes;
};

// A project of a demo terrain and an eroded node: loaded again, the node
// holds no result until its first render preparation reads the data file.
TEST_F(NodeProject, RoundTripReadsTheDataFileAtTheFirstPreparation) {
    const std::string project = dir.file("p.json"), data = dir.file("result.erd");
    std::vector<float> eroded;
    {
        host::Network network(classes);
        std::string error;
        ErosionShader* node = terrainAndNode(network);
        ASSERT_NE(node, nullptr);
        node->SetParam("heightmap_resolution", int32_t(64), trWhoUser);
        node->SetParam("erosion_duration", 0.02, trWhoUser);
        node->SetParam("datafile", data, trWhoSystem);
        node->PressButton("erode");
        ASSERT_TRUE(fs::exists(data));
        eroded.assign(node->layer->height.data(),
                      node->layer->height.data() + node->layer->height.size());
        ASSERT_TRUE(host::saveProject(project, network, error)) << error;
    }
    for (bool readOnLoading : {true, false}) {
        SCOPED_TRACE(readOnLoading);
        host::Network network(classes);
        std::string error;
        ASSERT_TRUE(host::loadProject(project, network, error)) << error;
        auto* node = dynamic_cast<ErosionShader*>(network.find("v"));
        ASSERT_NE(node, nullptr);
        node->SetParam("read_erosion_data_on_project_loading", readOnLoading, trWhoUser);
        EXPECT_FALSE(node->erosion->resultsValid);
        ASSERT_TRUE(network.prepareRender(trRenderContext::Inspect));
        EXPECT_FALSE(node->loadPending);
        EXPECT_EQ(node->erosion->resultsValid, readOnLoading);
        EXPECT_EQ(node->dataFromFile, readOnLoading);
        if (readOnLoading) {
            EXPECT_FALSE(node->erosion->needsSampling || node->erosion->needsErosion);
            EXPECT_EQ(std::vector<float>(node->layer->height.data(),
                                         node->layer->height.data() + node->layer->height.size()),
                      eroded);
        }
        // Only the first preparation reads.
        trMessageCapture log;
        network.prepareRender(trRenderContext::Inspect);
        EXPECT_TRUE(log.lines().empty());
    }
}

namespace {

struct Measured {
    int status = -1;
    uint64_t peakResident = 0; // bytes
    std::string err;
};

// Runs the built program, its output discarded, and takes its peak resident
// memory from the kernel's account of the ended process.
Measured runMeasured(std::vector<std::string> args, const Scratch& dir) {
    args.insert(args.begin(), VANTREL_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Measured m;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            m.peakResident = uint64_t(usage.ru_maxrss) << 10;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(errPath);
    m.err.assign(std::istreambuf_iterator<char>(in), {});
    return m;
}

} // namespace

// A node at the largest resolution, 16384 (some 7 GB of grids once it
// erodes), is looked at without a grid made: loading and preparing the
// project for inspection leave it without a layer, and the program's
// `project` and `info` stay small.
TEST_F(NodeProject, InspectingMakesNoGrids) {
    const std::string project = dir.file("large.json");
    {
        host::Network network(classes);
        std::string error;
        ErosionShader* node = terrainAndNode(network);
        ASSERT_NE(node, nullptr);
        trMessageCapture log;
        node->SetParam("heightmap_resolution", int32_t(16384), trWhoUser);
        ASSERT_EQ(node->values.heightmap_resolution, 16384) << "the machine has too little memory";
        EXPECT_EQ(node->layer.get(), nullptr);
        ASSERT_TRUE(host::saveProject(project, network, error)) << error;
    }
    {
        host::Network network(classes);
        std::string error;
        ASSERT_TRUE(host::loadProject(project, network, error)) << error;
        ASSERT_TRUE(network.prepareRender(trRenderContext::Inspect));
        auto* node = dynamic_cast<ErosionShader*>(network.find("v"));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->layer.get(), nullptr);
        EXPECT_EQ(node->erosion->layer, nullptr);
    }
    // The data file is not there yet: `project` shows the node, `info`
    // reports no result; neither needs more than a few grids' worth of a
    // small node.
    for (const char* command : {"project", "info"}) {
        SCOPED_TRACE(command);
        const Measured m = runMeasured({command, project}, dir);
        EXPECT_EQ(m.status, std::string_view(command) == "project" ? 0 : 1) << m.err;
        EXPECT_EQ(m.err.find("Not enough RAM!"), std::string::npos) << m.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (The sanitizers keep shadow memory of every reservation.)
        EXPECT_LT(m.peakResident, uint64_t(256) << 20);
#endif
    }
}
