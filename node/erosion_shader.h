// The Vantrel node: a displacement shader placed after a terrain network.
// It samples the heights of its input shader over a square area, erodes them
// with its own simulation and keeps the result for rendering, for the data
// file and for the map export.
//
// The host constructs it through the plug-in's class factory (plugin.cpp);
// the constructor declares every parameter from the one parameter table
// (node/parameters.h) and builds the erosion state; its level-0 layer is made
// when first used, so that a project is inspected without grids. From
// then on parameter changes (OnParamChanged), changes upstream
// (onUpstreamParamChanged) and render preparation (prepareRender) drive it;
// erodeNow turns its flags into work.
#pragma once

#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/sdk.h"
#include "io/datafile.h"

#include <array>
#include <deque>
#include <memory>

namespace vantrel {

class ErosionShader;

class RandomSeedButton : public trGuiPushButton {
public:
    explicit RandomSeedButton(ErosionShader* node) : trGuiPushButton("Random Seed"), node(node) {}
    void Pressed() override;

private:
    ErosionShader* node;
};

class DownloadButton : public trGuiPushButton {
public:
    explicit DownloadButton(ErosionShader* node) : trGuiPushButton("Download"), node(node) {}
    void Pressed() override;

private:
    [[maybe_unused]] ErosionShader* node; // the node it belongs to; its action needs none of it
};

class ErodeButton : public trGuiPushButton {
public:
    explicit ErodeButton(ErosionShader* node) : trGuiPushButton("Erode"), node(node) {}
    void Pressed() override;

private:
    ErosionShader* node;
};

class AboutButton : public trGuiPushButton {
public:
    explicit AboutButton(ErosionShader* node) : trGuiPushButton("About"), node(node) {}
    void Pressed() override;

private:
    [[maybe_unused]] ErosionShader* node; // the node it belongs to; its action needs none of it
};

// The duration text of a phase, "hh:mm:ss.ss" (3725.5 s reads 01:02:05.50).
std::string durationText(double elapsedSeconds);

// The finished line of a phase, at most 79 characters: a node name too long
// for it is shortened.
std::string finishedLine(const char* nodeName, const char* phase, double elapsedSeconds);

class ErosionShader : public trSurfaceShader,
                      public UnderC::UCMessenger,
                      public ProgressHost,
                      public ErosionDataOwner {
public:
    ErosionShader();
    ~ErosionShader() override;

    // --- Overrides of the host's operations.
    void PreDestroy() override;
    int applyNewNodeDefaults() override;
    int OnUserDestroy() override;
    void OnParamChanged(int index, trWho who) override;
    void onUpstreamParamChanged(trBase* reporter, int index, trBase* changedNode,
                                trWho who) override;
    // Render-time displacement and colouring (terrain/displacement.h).
    int displaceShadingPoint(trShadingInterface& si) override;
    int colourShadingPoint(trShadingInterface& si) override;
    bool displacesQuery() override;
    bool coloursQuery() override;
    int prepareRender(trRenderingInterface& ri) override;

    // --- Orchestration and sampling.
    // Samples the input when due, erodes, logs each phase and writes the data
    // file when wanted and absent.
    void erodeNow();
    // Samples the input terrain (and the mask) at the centre of every cell of
    // the full-resolution layer on threadCount threads. False after an abort.
    bool sampleTerrain();

    // --- ProgressHost: the timers, and posts to the progress window, or,
    // without one, to the node's parent in the host (a command-line session
    // draws them as a terminal bar).
    ProgressTimers& progressTimers() override { return timers; }
    void postProgress(int permille) override;
    bool showsProgress() const override;
    bool stopRequested() const override;

    // --- ErosionDataOwner: what the data-file reader and writer change.
    Erosion& erosionState() override { return *erosion; }
    std::unique_ptr<LandscapeLayer>& fullResolutionLayer() override { return layer; }
    bool riversResult() const override { return riversResultFlag; }
    void setRiversResult(bool value) override { riversResultFlag = value; }
    void setReadNow(const std::string& fullPath) override;
    void setHeightmapResolution(int32_t resolution) override;
    void setRiversMode(bool value) override;
    // Writes the data file; a failure is logged with the path and the reason.
    bool writeDataFile(const std::string& path);
    // Makes the level-0 layer of the current resolution unless it is there:
    // the grids are made at their first use (sampling, erosion, writing or
    // exporting them, or reading a data file, whose reader makes its own).
    // When they cannot be had, "Not enough RAM!" and resolution 1024, as at
    // a change of resolution; false when not even those can be had.
    bool ensureLayer();

    // --- Parameter members. The plain values live in a parameter record,
    // from which the engine's settings are derived; the host's own kinds
    // (2-vector, files, node link) are members of their own.
    ParameterValues values;
    tr2Vector heightmapPosition;
    trNodeLink maskShader;
    trFileForWrite datafile;
    trFileForRead readNow;
    trFileForWrite exportMaps;

    // Hints, one object per hint of the parameter table (keyed by the
    // table's hint, menu or file filter), and the labels.
    std::vector<std::pair<const void*, std::unique_ptr<trBase>>> hints;
    trStringHint headingHint, noteHint;
    std::deque<trString> labels; // one per heading and note, in declaration order
    trString updateNoticeLabel;

    RandomSeedButton randomSeedButton;
    DownloadButton downloadButton;
    ErodeButton erodeButton;
    AboutButton aboutButton;

    // --- Bookkeeping.
    std::unique_ptr<Erosion> erosion;
    std::unique_ptr<LandscapeLayer> layer; // the full-resolution layer
    bool updateAvailable = false;
    int32_t threadCount = 1;
    bool loadPending = true;
    bool dataFromFile = false;
    bool riversResultFlag = false;
    std::array<bool, 5> mapSelected{};
    ProgressTimers timers;
    bool deletedByUser = false;
    // A progress window was started and its thread may still run.
    bool windowStarted = false;

private:
    void declareParameters();
    trGuiPushButton* buttonNamed(std::string_view name);
    // The level-0 layer of resolution n, current in the erosion state; false
    // when it cannot be had.
    bool buildLayer(int32_t n);
    void dropLayer();
    // "Not enough RAM!", and the resolution set to 1024.
    void fallBackTo1024();
    void invalidate();
    void refreshPanel(bool riversChanged);
    bool runSampling();
    bool runEroding();
};

// The height of the node's input terrain at world point p: the vertical
// displacement that the input shader applies there. 0 without an input.
float sampleInputHeight(ErosionShader& node, const trVector& p, trShadingInterface& si);
// The mask value at p (luminance of the mask shader's colour on the
// displaced terrain, inverted with "invert_mask"); 1 without a mask shader.
float sampleMaskValue(ErosionShader& node, const trVector& p, trShadingInterface& si);

// The hardware threads that the platform gives this process (its CPU
// affinity), at least 1.
int32_t hardwareThreadCount();

} // namespace vantrel
