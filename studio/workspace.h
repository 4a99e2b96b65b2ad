// The studio's host session: the classes and plug-ins, a network of the
// input terrain, the Vantrel node placed after it as a user places it and an
// optional mask image linked to the node, edits applied as the user's,
// buttons, Erode with its progress and log, projects, and the terrain of
// the network's last shader evaluated on a grid or rendered.
//
// One thread at a time calls it (the server's session lock); erode runs on
// a thread of its own while nothing else calls it, and abort may be called
// from any thread. Paths are relative to the folder, which is the process's
// working folder, so that the files the node names itself (its data file)
// land there too.
#pragma once

#include "host/app/network.h"
#include "host/app/render/renderer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::studio {

// The progress the node posts during a run, 0 .. 1000 of the phase that its
// log lines name; called from the run's threads.
using ProgressSink = std::function<void(int permille)>;

enum class RunResult { finished, aborted, failed };

// A view of the terrain: heights, normals and (when the surface is
// coloured) colours on a square grid, as float arrays of n n (3 n n).
struct TerrainView {
    int32_t side = 0;
    double x0 = 0, z0 = 0, size = 0;
    bool coloured = false;
    std::vector<float> vertices, normals, colours;
};

class Workspace {
public:
    // pluginFolder: empty for the default one.
    explicit Workspace(const std::string& pluginFolder);
    ~Workspace();

    // A new network: input "demo" or a heightmap file; false with error.
    bool newProject(const std::string& input, std::optional<std::pair<double, double>> heightRange,
                    std::string& error);
    bool openProject(const std::string& path, std::string& error);
    // Writes the data file of a result that is newer than it, then the
    // project, through a replacing file.
    bool saveProject(const std::string& path, std::string& error);

    host::Network& network() { return *net; }
    trBase* find(const std::string& id) const { return net->find(id); }
    trBase* vantrelNode() const;
    std::string role(const trBase* node) const; // "input", "vantrel", "mask", "other"

    // The user's edit of a parameter from text (a node link: a node's id).
    // False with the host's error text.
    bool setParameter(trBase* node, const std::string& name, const std::string& text,
                      std::string& error);
    bool setMask(const std::optional<std::string>& file, std::string& error);

    // Erode: the node's Erode button, on the calling thread; the log shows
    // the phases.
    RunResult erode(const ProgressSink& progress, std::string& error);
    // Any thread; the run in progress (or the next one, until clearAbort)
    // stops at its next check.
    void abort() { stopFlag.store(true); }
    void clearAbort() { stopFlag.store(false); }
    // Called by the node's group with the progress the node posts.
    void childProgress(int permille);

    bool view(int32_t detail, TerrainView& out, std::string& error);
    bool render(const host::RenderSettings& settings, host::RenderedImage& image,
                std::string& error);

    // Whether an erosion finished since the project was opened or saved.
    bool resultUnsaved() const { return resultChanged; }

private:
    trShader* lastShader() const;
    void matchAreas();
    void place(trBase* node);

    const host::ClassRegistry* classes;
    std::unique_ptr<host::Network> net;
    std::unique_ptr<trBase> group;
    std::atomic<bool> stopFlag{false};
    ProgressSink activeProgress;
    bool resultChanged = false;
};

} // namespace vantrel::studio
