// A host session of the command line: the host's classes and the plug-ins
// of the plug-in folder, a network with the input terrain and a Vantrel node
// placed as a user places them, and the group the node lies in, which shows
// the node's progress posts as the terminal bar.
#pragma once

#include "engine/erosion.h"
#include "host/app/network.h"
#include "host/app/registry.h"
#include "host/host_settings.h"
#include "io/datafile.h"

#include <functional>
#include <memory>
#include <string>

namespace vantrel::session {

// The host's classes and the plug-ins of the folder (empty: the default
// folder), loaded once per folder and process.
const host::ClassRegistry& sessionClasses(const std::string& pluginFolder = {});

// The group that holds the session's nodes: the progress its children post
// goes to the given function.
class SessionGroup : public trBase {
public:
    explicit SessionGroup(std::function<void(trBase*, int)> progress = {})
        : progress(std::move(progress)) {}
    void OnChildProgress(trBase* child, int permille) override {
        if (progress)
            progress(child, permille);
    }

private:
    std::function<void(trBase*, int)> progress;
};

// A new Vantrel node through the plug-in, or null with error saying why (no
// plug-in registers the class).
trBase* placeVantrelNode(host::Network& network, host::Network::Creation creation,
                         std::string& error);

// The result held in a data file, read on the program's side for what the
// program shows or derives from it (info, the height pictures).
class DataFileResult : public ErosionDataOwner {
public:
    // Its images take the threads the host gives the runs.
    DataFileResult() : erosion(nullptr) { erosion.threadCount = trSettings().threads; }
    Erosion erosion;
    std::unique_ptr<LandscapeLayer> layer;
    bool rivers = false;

    Erosion& erosionState() override { return erosion; }
    std::unique_ptr<LandscapeLayer>& fullResolutionLayer() override { return layer; }
    bool riversResult() const override { return rivers; }
    void setRiversResult(bool value) override { rivers = value; }
    void setReadNow(const std::string&) override {}
    void setHeightmapResolution(int32_t resolution) override { erosion.resolution = resolution; }
    void setRiversMode(bool value) override { erosion.riversMode = value; }
};

} // namespace vantrel::session
