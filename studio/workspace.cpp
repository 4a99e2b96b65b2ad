/*
 * Drives one host network for the studio: builds or loads it, applies edits as the user's, runs
 * the erosion and evaluates the last shader for views and renders. newProject and openProject fill
 * a fresh network, move it into net and hang its nodes under the group that carries progress back.
 * View, render and erode prepare the network in the Inspect context before they use the terrain.
 * stopFlag is shared with the host's settings, and resultChanged carries a finished erode to the
 * next saveProject.
 */
#include "studio/workspace.h"

#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "host/host_settings.h"
#include "host/log.h"

#include <cmath>
#include <filesystem>

namespace vantrel::studio {

namespace fs = std::filesystem;

namespace {

constexpr const char* vantrelClass = "Vantrel";

// The host's classes and the plug-ins, loaded once per process: plug-ins
// stay loaded.
const host::ClassRegistry& loadClasses(const std::string& folder) {
    // A local static is initialised once, so the folder of the first call decides what is loaded;
    // later calls get the same registry whatever folder they pass.
    static const host::ClassRegistry registry = [&folder] {
        host::ClassRegistry classes;
        host::registerHostClasses(classes);
        classes.loadFolder(folder.empty() ? host::defaultPluginFolder() : folder);
        return classes;
    }();
    return registry;
}

// The group the nodes lie in: the progress the node posts without dialog
// boxes reaches the workspace.
class Group : public trBase {
public:
    explicit Group(Workspace& workspace) : workspace(workspace) {}
    void OnChildProgress(trBase*, int permille) override { workspace.childProgress(permille); }

private:
    Workspace& workspace;
};

} // namespace

// Members initialise in declaration order: classes has to be set before net, whose construction
// dereferences it.
Workspace::Workspace(const std::string& pluginFolder)
    : classes(&loadClasses(pluginFolder)), net(std::make_unique<host::Network>(*classes)),
      group(std::make_unique<Group>(*this)) {
    trDoDlgBoxes = 0;
    // The settings keep a pointer to the flag, so a store by abort on another thread is seen by
    // whatever polls it during a run.
    trSettings().stopRequested = &stopFlag;
}

Workspace::~Workspace() {
    // Members are destroyed in reverse order of declaration, which would take group before net and
    // leave the nodes with a dead parent, so the network is dropped first by hand.
    net.reset();
    trSettings().stopRequested = nullptr;
}

// Nodes created after the project was set up, such as a new mask, need this too, or their progress
// has no way to the workspace.
void Workspace::place(trBase* node) {
    node->SetParent(group.get());
}

trBase* Workspace::vantrelNode() const {
    for (trBase* node : net->nodes())
        if (net->className(node) == vantrelClass)
            return node;
    return nullptr;
}

// Tests identity first, then the mask link, then the chain of inputs; the class decides last, so
// an image node that is not linked still counts as a mask.
std::string Workspace::role(const trBase* node) const {
    const trBase* vantrel = vantrelNode();
    if (node == vantrel)
        return "vantrel";
    if (vantrel) {
        const int link = vantrel->FindParam("mask_shader");
        if (link >= 0 && vantrel->ParamInfo(link).linked == node)
            return "mask";
        // The walk follows the whole chain: with A feeding B and B feeding the Vantrel node, both
        // A and B are inputs.
        if (auto* shader = dynamic_cast<const trShader*>(vantrel); shader && shader->InputShader())
            for (const trShader* up = shader->InputShader(); up; up = up->InputShader())
                if (up == node)
                    return "input";
    }
    return net->className(node) == host::imageColourClass ? "mask" : "input";
}

// The input and the mask lie over the node's square area.
void Workspace::matchAreas() {
    trBase* node = vantrelNode();
    if (!node)
        return;
    const int position = node->FindParam("heightmap_position");
    const tr2Vector centre{node->Request_double_from_vector(position, 0),
                           node->Request_double_from_vector(position, 1)};
    const double size = std::get<double>(node->ParamValue(node->FindParam("heightmap_size")));
    for (trBase* other : net->nodes()) {
        if (other == node || other->FindParam("size") < 0 || other->FindParam("position") < 0)
            continue;
        // Values are written only where they differ, so an area that already matches gets no
        // needless user edit.
        if (std::get<double>(other->ParamValue(other->FindParam("size"))) != size)
            other->SetParam("size", size, trWhoUser);
        if (std::get<tr2Vector>(other->ParamValue(other->FindParam("position"))) != centre)
            other->SetParam("position", centre, trWhoUser);
    }
}

bool Workspace::newProject(const std::string& input,
                           std::optional<std::pair<double, double>> heightRange,
                           std::string& error) {
    // Built apart from net, so a failure before the move below leaves the open project as it was.
    auto fresh = std::make_unique<host::Network>(*classes);
    const bool demo = input == "demo";
    trBase* terrain = fresh->create(demo ? host::demoTerrainClass : host::heightfieldImageClass,
                                    "terrain", host::Network::Creation::NewByUser, error);
    if (!terrain)
        return false;
    if (!classes->find(vantrelClass)) {
        error = "the Vantrel plug-in (libvantrel.so) was not found";
        return false;
    }
    trBase* node =
        fresh->create(vantrelClass, vantrelClass, host::Network::Creation::NewByUser, error);
    if (!node || !fresh->setInput(node, terrain, error))
        return false;
    if (!demo) {
        terrain->SetParam("file", input, trWhoUser);
        if (heightRange)
            terrain->SetParam("height_range", tr2Vector{heightRange->first, heightRange->second},
                              trWhoUser);
    }
    // The move hands over ownership of the network without moving its nodes, so node stays valid
    // below.
    net = std::move(fresh);
    for (trBase* n : net->nodes())
        place(n);
    matchAreas();
    resultChanged = false;
    const bool prepared = net->prepareRender(trRenderContext::Inspect);
    // The node names its data file in the folder (after its first
    // preparation, which would look for the file).
    node->SetParamFromString("datafile", "", trWhoUser);
    if (!prepared) {
        error = input + ": the input could not be read (see the log)";
        return false;
    }
    return true;
}

bool Workspace::openProject(const std::string& path, std::string& error) {
    // matchAreas is not called on this path: the areas stay as the project file has them.
    auto fresh = std::make_unique<host::Network>(*classes);
    if (!host::loadProject(path, *fresh, error))
        return false;
    net = std::move(fresh);
    for (trBase* n : net->nodes())
        place(n);
    resultChanged = false;
    // The node reads its data file at its first preparation; nothing long
    // starts.
    net->prepareRender(trRenderContext::Inspect);
    return true;
}

bool Workspace::saveProject(const std::string& path, std::string& error) {
    trBase* node = vantrelNode();
    if (node && resultChanged) {
        // The node writes its data file when the user asks for it.
        const std::string dataFile = node->GetStringFromParam(node->FindParam("datafile"));
        // The name itself does not change; setting it again with trWhoUserIndirect is the request
        // to write.
        if (!dataFile.empty())
            node->SetParam("datafile", dataFile, trWhoUserIndirect);
    }
    if (!host::saveProject(path, *net, error))
        return false;
    // Cleared after the project is written, so a failed save writes the data file again next time.
    resultChanged = false;
    return true;
}

bool Workspace::setParameter(trBase* node, const std::string& name, const std::string& text,
                             std::string& error) {
    const int index = node->FindParam(name.c_str());
    if (index < 0) {
        error = "no parameter \"" + name + "\"";
        return false;
    }
    // A link needs an existing node, so a non-empty id is resolved here; empty text goes on to
    // SetParamFromString, the call setMask uses to clear its link.
    if (node->ParamInfo(index).kind == trParamKind::NodeLink && !text.empty()) {
        trBase* target = net->find(text);
        if (!target) {
            error = name + ": no node \"" + text + "\"";
            return false;
        }
        return net->link(node, name, target, trWhoUser, error);
    }
    if (!node->SetParamFromString(name, text, trWhoUser, &error))
        return false;
    // These move the Vantrel node's area, and the others follow: a heightmap_size of 2000 also
    // sets their size to 2000.
    if (name == "heightmap_size" || name == "heightmap_position")
        matchAreas();
    net->prepareRender(trRenderContext::Inspect);
    return true;
}

bool Workspace::setMask(const std::optional<std::string>& file, std::string& error) {
    trBase* node = vantrelNode();
    if (!node) {
        error = "the network has no Vantrel node";
        return false;
    }
    trBase* mask = net->find("mask");
    if (!file) {
        // The link is cleared before the node is removed, so mask_shader does not point at a
        // removed node.
        node->SetParamFromString("mask_shader", "", trWhoUser);
        if (mask)
            net->remove(mask, true);
        return true;
    }
    // An existing mask node is reused, so a second file just replaces the image name.
    if (!mask) {
        mask =
            net->create(host::imageColourClass, "mask", host::Network::Creation::NewByUser, error);
        if (!mask)
            return false;
        place(mask);
    }
    mask->SetParam("file", *file, trWhoUser);
    matchAreas();
    if (!net->link(node, "mask_shader", mask, trWhoUser, error))
        return false;
    net->prepareRender(trRenderContext::Inspect);
    return true;
}

// The sink is empty outside erode, and calling an empty std::function throws, so progress posted
// at other times is dropped.
void Workspace::childProgress(int permille) {
    if (activeProgress)
        activeProgress(permille);
}

RunResult Workspace::erode(const ProgressSink& progress, std::string& error) {
    trBase* node = vantrelNode();
    if (!node) {
        error = "the network has no Vantrel node";
        return RunResult::failed;
    }
    activeProgress = progress;
    // The images are read before the node samples them.
    net->prepareRender(trRenderContext::Inspect);
    const bool pressed = node->PressButton("erode");
    activeProgress = nullptr;
    if (!pressed) {
        error = "the Erode button is disabled";
        return RunResult::failed;
    }
    // The exchange reads and clears the flag in one step, so an abort that ended this run does not
    // also stop the next.
    if (stopFlag.exchange(false))
        return RunResult::aborted;
    resultChanged = true;
    return RunResult::finished;
}

trShader* Workspace::lastShader() const {
    return host::lastShader(*net);
}

bool Workspace::view(int32_t detail, TerrainView& out, std::string& error) {
    trShader* last = lastShader();
    if (!last) {
        error = "the network has no shader";
        return false;
    }
    net->prepareRender(trRenderContext::Inspect);
    const host::RenderArea area = host::findRenderArea(*last);
    const double side = area.size * host::viewMargin;
    // The samples include both edges, hence detail - 1 steps, and detail must be at least 2. With
    // side 100 around 0 and detail 5 they lie at -50, -25, 0, 25 and 50.
    host::TerrainGrid grid{detail, area.x - side / 2, area.z - side / 2, side / (detail - 1)};
    // Widened before multiplying: a detail of 50000 gives 2.5e9 cells, too many for int32_t.
    const size_t cells = size_t(detail) * size_t(detail);
    out.side = detail;
    out.x0 = grid.x0;
    out.z0 = grid.z0;
    out.size = side;
    out.coloured = last->coloursQuery();
    // Three floats per cell, sized here because the shading call gets bare pointers.
    out.vertices.assign(3 * cells, 0);
    out.normals.assign(3 * cells, 0);
    out.colours.assign(3 * cells, 0);
    return host::shadeTerrainGrid(*last, grid, host::Lighting{}.albedo, 0, out.vertices.data(),
                                  out.normals.data(), out.colours.data());
}

bool Workspace::render(const host::RenderSettings& settings, host::RenderedImage& image,
                       std::string& error) {
    trShader* last = lastShader();
    if (!last) {
        error = "the network has no shader";
        return false;
    }
    // Looked at as it stands: a render starts no erosion.
    net->prepareRender(trRenderContext::Inspect);
    // Passing stopFlag lets abort reach a render as well as an erosion.
    return host::renderTerrain(*last, host::findRenderArea(*last), settings, image, error,
                               &stopFlag);
}

} // namespace vantrel::studio
