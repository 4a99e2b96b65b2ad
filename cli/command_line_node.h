// What the command line keeps of a node: its parameter values, its erosion
// state, the full-resolution layer and whether the result comes from river
// mode. The data-file reader and writer reach it as their owner; the
// parameter changes a reader makes land in the parameter record.
#pragma once

#include "engine/erosion.h"
#include "engine/settings.h"
#include "io/datafile.h"

#include <memory>

namespace vantrel::cli {

class CommandLineNode : public ErosionDataOwner {
public:
    // progress: the timers and window of the run (may be null).
    CommandLineNode(ProgressHost* progress, int32_t threadCount);

    ParameterValues parameters;
    Erosion erosion;
    std::unique_ptr<LandscapeLayer> layer;
    bool rivers = false;
    // The answer of the update check, asked when the node is created.
    bool updateAvailable = false;

    // Derives the settings from the parameters and builds the
    // full-resolution layer of "heightmap_resolution", as a new node does.
    void applyParameters();

    Erosion& erosionState() override { return erosion; }
    std::unique_ptr<LandscapeLayer>& fullResolutionLayer() override { return layer; }
    bool riversResult() const override { return rivers; }
    void setRiversResult(bool value) override { rivers = value; }
    void setReadNow(const std::string& fullPath) override { parameters.read_now = fullPath; }
    void setHeightmapResolution(int32_t resolution) override {
        parameters.heightmap_resolution = resolution;
    }
    void setRiversMode(bool value) override { parameters.rivers_mode = value; }
};

// Hardware threads, 1 when the platform reports none.
int32_t hardwareThreads();

// The default seed of a new node: a fresh draw from 0 to 65535.
int32_t drawDefaultSeed();

} // namespace vantrel::cli
