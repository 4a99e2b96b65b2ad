/*
 * Builds a network of nodes, either from an input terrain and NAME=VALUE assignments or from a
 * project file, and runs its Vantrel node. While a node is run, prepared or has a button pressed,
 * a CallRouting object takes over the message sink, so that the node's lines pass through
 * State::route, which reads phase, title and abort out of their wording; erode() derives its
 * outcome from these. routeMutex guards the sinks and the phase fields, sinkMutex keeps sink calls
 * one at a time. The run settings, the stop flag and the dialog switch are global, so sessions in
 * one process share them. Node pointers belong to the network and go stale when newNetwork() or
 * loadProject() replaces it.
 */
#include "session/session.h"

#include "engine/grids.h"
#include "engine/settings.h"
#include "host/app/heightmap.h"
#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "host/host_settings.h"
#include "host/parameter_text.h"
#include "io/regular_file.h"
#include "session/session_state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

namespace vantrel::session {

namespace fs = std::filesystem;

namespace {

constexpr const char* vantrelClass = "Vantrel";
// The mask image is found again by this id, in newNetwork and in setMaskImage, so both have to use
// the same one. A node of this name in a loaded project is taken as the mask too.
constexpr const char* maskNodeName = "mask";
// The label of the node's update notice.
constexpr std::string_view updateNoticeLabel = "New version available!";

// Both texts may be empty, which passes unchecked. It changes nothing itself, so callers run it
// before they store or apply the settings.
Status checkSettings(const RunSettings& run) {
    if (!run.updateHost.empty() && !validUpdateHost(run.updateHost))
        return Status::failure("the update host " + quotedText(run.updateHost) +
                                   " is not HOST[:PORT] (a host name or address, a port from 1 "
                                   "to 65535)",
                               true);
    if (!run.downloadPage.empty() && !validDownloadPage(run.downloadPage))
        return Status::failure("the download page " + quotedText(run.downloadPage) +
                                   " is not an http:// or https:// address",
                               true);
    return {};
}

// Writes to the settings that all nodes of the process read: with two sessions, the one that
// applied its settings last decides for both.
void applySettings(const RunSettings& run) {
    trSettings().updateHost = run.updateHost;
    trSettings().downloadPage = run.downloadPage;
    trSettings().deterministicDroplets = run.deterministic;
    trSettings().threads = run.threads;
}

// The comparison is with the whole line, after the renames in route. If the node worded these
// lines differently, erode() would report an aborted run as finished.
bool isAbortLine(std::string_view text) {
    return text == "Vantrel: sampling aborted" || text == "Vantrel: eroding aborted";
}

// NAME=VALUE split at the first "=".
bool splitAssignment(std::string_view assignment, std::string& name, std::string& value,
                     std::string& error) {
    const size_t equals = assignment.find('=');
    // An empty name is refused, an empty value is not: "=5" fails, "mask_shader=" gives the value
    // "", and "a=b=c" gives the name "a" and the value "b=c".
    if (equals == std::string_view::npos || equals == 0) {
        error = quotedText(assignment) + " is not NAME=VALUE";
        return false;
    }
    name = std::string(assignment.substr(0, equals));
    value = std::string(assignment.substr(equals + 1));
    return true;
}

} // namespace

// ---- the state

trBase* Session::State::vantrel() const {
    if (!network)
        return nullptr;
    // With several Vantrel nodes the first in the network's order is the one that erode, the mask
    // image and the update notice work on.
    for (trBase* node : network->nodes())
        if (network->className(node) == vantrelClass)
            return node;
    return nullptr;
}

trBase* Session::State::find(const std::string& id) const {
    return network ? network->find(id) : nullptr;
}

trBase* Session::State::scratchNode(Status& status) {
    // Made once and kept, as a source of defaults and a parser for values. Its callers only read
    // from it, which has to stay so: a parameter set on it would turn up as a default in the next
    // plan. After a failure scratch is still null, so the next call tries again.
    if (scratch)
        return scratch;
    scratchNetwork = std::make_unique<host::Network>(*classes);
    std::string error;
    NoUpdateCheck quiet;
    scratch = placeVantrelNode(*scratchNetwork, host::Network::Creation::NewByUser, error);
    if (!scratch)
        status = Status::failure(error);
    return scratch;
}

void Session::State::route(trMessageKind kind, std::string text) {
    std::unique_lock lock(routeMutex);
    // The search goes on behind the inserted text, so a final name that contains the staged one is
    // not replaced again without end.
    for (const auto& [staged, final] : renames)
        for (size_t at = text.find(staged); at != std::string::npos;
             at = text.find(staged, at + final.size()))
            text.replace(at, staged.size(), final);
    constexpr std::string_view cannotWriteMap = "Vantrel: ...cannot write map image \"";
    // Such a line is kept as a pair of path and reason and goes to no sink. For example, ...cannot
    // write map image "/out/a.png": disk full is held as "/out/a.png" and "disk full"; close + 3
    // steps over the quote, the colon and the space. The last such mark is taken, so a path may
    // contain one itself. A line without the mark is passed on as usual.
    if (holdingWriteFailures && kind == trMessageKind::Output && text.starts_with(cannotWriteMap))
        if (const size_t close = text.rfind("\": ");
            close != std::string::npos && close >= cannotWriteMap.size()) {
            heldWriteFailures.emplace_back(
                text.substr(cannotWriteMap.size(), close - cannotWriteMap.size()),
                text.substr(close + 3));
            return;
        }
    if (kind == trMessageKind::Output) {
        if (isAbortLine(text))
            abortLogged = true;
        // The title is what stands before the ending: "Vantrel: eroding started..." gives
        // "Vantrel". phaseStart begins anew with each phase, so the elapsed and remaining times in
        // progress() are those of the phase, not of the whole run.
        for (auto [ending, which] :
             {std::pair{std::string_view(": sampling started..."), Phase::Sampling},
              std::pair{std::string_view(": eroding started..."), Phase::Eroding}})
            if (text.ends_with(ending)) {
                runStarted = true;
                phase = which;
                runTitle = text.substr(0, text.size() - ending.size());
                phaseStart = std::chrono::steady_clock::now();
                startPhase(which == Phase::Sampling ? "sampling" : "eroding");
            }
    }
    // Copied under routeMutex and called after it is released, so that a slow sink does not keep
    // other threads from the state. sinkMutex is shared with progress(), so the log and progress
    // sinks of a session do not run at the same time.
    const auto sink = logSink ? logSink : previousSink;
    lock.unlock();
    std::lock_guard calling(sinkMutex);
    if (sink)
        sink(kind, text);
    else
        trDefaultMessageSink(kind, text);
}

// Ends the open phase, noting its wall time, and opens the next one. An empty name only ends the
// open one. The caller must hold routeMutex, as it is not taken here; a phase that is opened twice
// gets two entries.
void Session::State::startPhase(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    if (!openPhase.empty())
        phaseSeconds.emplace_back(openPhase,
                                  std::chrono::duration<double>(now - openPhaseStart).count());
    openPhase = name;
    openPhaseStart = now;
}

void Session::State::progress(trBase* child, int permille) {
    std::unique_lock lock(routeMutex);
    if (!progressSink)
        return;
    const auto sink = progressSink;
    Progress p;
    // Before the first "started" line there is no title yet, and the node's own name stands in.
    p.title = runTitle.empty() ? child->Name() : runTitle;
    p.phase = phase;
    p.permille = std::clamp(permille, 0, 1000);
    p.elapsedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
    // Assumes an even pace: 250 permille after 10 s gives 10 * 750 / 250 = 30 s to go. At 0
    // nothing can be derived, and the division would fail, so remainingSeconds keeps its initial
    // value.
    if (p.permille > 0)
        p.remainingSeconds = p.elapsedSeconds * double(1000 - p.permille) / double(p.permille);
    lock.unlock();
    std::lock_guard calling(sinkMutex);
    sink(p);
}

CallRouting::CallRouting(Session::State& state, const RunSinks& sinks) : state(state) {
    {
        // Reset before the sink is taken over, so that no line of this call meets the flags or the
        // title of the last one.
        std::lock_guard lock(state.routeMutex);
        state.logSink = sinks.log;
        state.progressSink = sinks.progress;
        state.abortLogged = false;
        state.runStarted = false;
        state.runTitle.clear();
        state.phaseStart = std::chrono::steady_clock::now();
    }
    // The lambda holds a reference to the state, which therefore has to outlive this object; the
    // destructor takes the lambda out again. routeMutex is not held during the exchange.
    trMessageSink previous = trSetMessageSink([&state](trMessageKind kind, std::string_view text) {
        state.route(kind, std::string(text));
    });
    std::lock_guard lock(state.routeMutex);
    state.previousSink = std::move(previous);
}

// Puts the former sink back first and clears the session's sinks after that, so a line that
// arrives in between still has somewhere to go. Routings have to end in the reverse order of their
// start, or an outdated sink would be put back.
CallRouting::~CallRouting() {
    std::unique_lock lock(state.routeMutex);
    trMessageSink previous = state.previousSink;
    lock.unlock();
    trSetMessageSink(previous);
    lock.lock();
    state.logSink = nullptr;
    state.progressSink = nullptr;
    state.previousSink = nullptr;
}

// ---- creation and settings

Session::Session(std::unique_ptr<State> s) : state(std::move(s)) {}

Session::~Session() {
    // The network goes first, while the rest of the state, such as the group with its progress
    // callback, still exists.
    if (state->network)
        state->network.reset();
    // The flag may live in this state and would be left dangling. It is cleared only if it is
    // still this session's, since another session may have set its own since.
    if (trSettings().stopRequested == state->abortFlag)
        trSettings().stopRequested = nullptr;
}

std::unique_ptr<Session> Session::create(const Options& options, Status& status) {
    // Checked before anything global is touched, so refused options leave the process as it was.
    status = checkSettings(options.run);
    if (!status)
        return nullptr;
    auto s = std::make_unique<State>();
    s->options = options;
    s->run = options.run;
    // A flag given by the caller is used by pointer and has to outlive the session. Without one
    // the state's own flag serves, which erode() lowers by itself.
    s->abortFlag = options.abortFlag ? options.abortFlag : &s->ownAbort;
    s->classes = &sessionClasses(options.pluginFolder);
    applySettings(options.run);
    trSettings().stopRequested = s->abortFlag;
    trDoDlgBoxes = options.progressWindow ? 1 : 0;
    // The plain pointer stays good when the unique_ptr is moved into the Session, as the State
    // keeps its place on the heap. The callback is held by the group inside that same State, so it
    // does not outlive it.
    State* raw = s.get();
    s->group.onProgress = [raw](trBase* child, int permille) { raw->progress(child, permille); };
    return std::unique_ptr<Session>(new Session(std::move(s)));
}

const RunSettings& Session::runSettings() const {
    return state->run;
}

Status Session::setRunSettings(const RunSettings& settings) {
    // Settings that are refused leave both the stored and the applied ones unchanged.
    if (Status s = checkSettings(settings); !s)
        return s;
    state->run = settings;
    applySettings(settings);
    return {};
}

std::vector<ClassInfo> Session::classes() const {
    std::vector<ClassInfo> out;
    for (const trPluginClass& c : state->classes->classes())
        out.push_back({c.type, c.name, c.library});
    return out;
}

// ---- the network

Status Session::checkAssignment(const std::string& assignment) {
    std::string name, value, error;
    if (!splitAssignment(assignment, name, value, error))
        return Status::failure(error, true);
    Status status;
    // The value is parsed by the scratch node but not set on it, so any number of assignments can
    // be checked before a network exists, without one affecting the next.
    trBase* node = state->scratchNode(status);
    if (!node)
        return status;
    const int index = node->FindParam(name.c_str());
    if (index < 0)
        return Status::failure("unknown parameter " + quotedText(name), true);
    // Any text is accepted here, without opening the file; readInputs reads it later.
    if (node->ParamInfo(index).kind == trParamKind::NodeLink)
        return {}; // the file of a mask image
    trParamValue read;
    if (!node->ParamValueFromString(index, value, read, &error))
        return Status::failure(error, true);
    return {};
}

namespace {

// What a network is built from: the area and resolution that a new node has
// after the assignments (what a raster is read for), and the mask image.
struct NetworkPlan {
    NodeArea area;
    int32_t resolution = 512;
    // Empty means no mask image.
    std::string maskFile;
};

Status planNetwork(trBase* scratch, const std::vector<std::string>& assignments,
                   NetworkPlan& plan) {
    // Starts from the defaults of a new node, then lets the assignments override them. The three
    // parameters must exist with these types, as neither the index nor the variant is checked. The
    // y of a two-component position is the world's z.
    plan.area.size = std::get<double>(scratch->ParamValue(scratch->FindParam("heightmap_size")));
    const tr2Vector position =
        std::get<tr2Vector>(scratch->ParamValue(scratch->FindParam("heightmap_position")));
    plan.area.x = position.x;
    plan.area.z = position.y;
    plan.resolution =
        std::get<int32_t>(scratch->ParamValue(scratch->FindParam("heightmap_resolution")));
    for (const std::string& assignment : assignments) {
        std::string name, value, error;
        if (!splitAssignment(assignment, name, value, error))
            return Status::failure(assignment + ": " + error, true);
        // A later assignment replaces an earlier one, here as for the other names, which matches
        // applying them in order. "mask_shader=" takes back a file named before it.
        if (name == "mask_shader") {
            plan.maskFile = value;
            continue;
        }
        const int index = scratch->FindParam(name.c_str());
        trParamValue read;
        if (index < 0 || !scratch->ParamValueFromString(index, value, read, &error))
            continue; // refused later, as the user's edit
        if (name == "heightmap_size")
            plan.area.size = std::get<double>(read);
        else if (name == "heightmap_position")
            plan.area.x = std::get<tr2Vector>(read).x, plan.area.z = std::get<tr2Vector>(read).y;
        else if (name == "heightmap_resolution")
            plan.resolution = std::get<int32_t>(read);
    }
    // An area whose cells have no size or no finite place is refused before
    // anything is read.
    ParameterValues values;
    values.heightmap_size = plan.area.size;
    values.heightmap_position = {plan.area.x, plan.area.z};
    values.heightmap_resolution = plan.resolution;
    if (std::string error; !areaIsErodible(values, error))
        return Status::failure(error, true);
    return {};
}

// The input terrain and the mask image, read once here so that a bad file
// is named before anything runs; the network's shaders read them again
// when it is prepared. A raster is read here through GDAL, cut to its square
// at the grid's resolution, and the input shader is later given its heights,
// as it is the square of a PNG image or a .r32 file that crop or region chose.
Status readInputs(const InputTerrain& input, const std::vector<std::string>& assignments,
                  NetworkPlan& plan, InputInfo& info, cli::Heightmap& rasterMap) {
    if (!input.file.empty()) {
        cli::Heightmap map;
        std::string error;
        bool read = false;
        if (!cli::readsAsHeightmap(input.file)) {
            info.raster.emplace();
            info.fromRaster = true;
            // The plan's area is handed over to be filled from a georeferenced raster; newNetwork
            // later writes it into the node. The raster is opened first, as reading it needs what
            // that finds.
            read = openRasterInput(input.file, {input.crop, input.region}, assignments, plan.area,
                                   *info.raster, error) &&
                   readRasterInput(*info.raster, plan.resolution, rasterMap, error);
            // For a raster, map carries only the range of the heights, so that the choice of range
            // below works alike for both kinds of input. The heights themselves are in rasterMap.
            map.fromPng = false;
            map.minHeight = rasterMap.minHeight;
            map.maxHeight = rasterMap.maxHeight;
        } else {
            const RasterChoice choice{input.crop, input.region};
            read = cli::readHeightmap(
                input.file, info.range, map, error,
                [&](int64_t width, int64_t height, RasterWindow& window, std::string& why) {
                    return chooseSquare(input.file, "image", width, height, choice, window, why);
                });
        }
        if (!read)
            return Status::failure(error);
        // Raw heights are world units already; without a range of its own,
        // height.png spans the input's heights.
        if (!map.fromPng && !input.heightRange) {
            // A flat terrain would give an empty range: if all heights are 120, lo and hi are both
            // 120, and hi becomes 121.
            info.range = {map.minHeight, map.maxHeight};
            if (!(info.range.lo < info.range.hi))
                info.range.hi = info.range.lo + 1;
        }
        // A square of an image: the input shader is given it, as a raster's,
        // in place of the whole file.
        if (!info.raster && (input.crop || input.region))
            rasterMap = std::move(map);
    }
    // Read only to find out whether it can be; the heights are dropped, and the mask's shader
    // loads the file itself.
    if (!plan.maskFile.empty()) {
        cli::Heightmap mask;
        std::string error;
        if (!cli::readHeightmap(plan.maskFile, cli::HeightRange{0, 1}, mask, error))
            return Status::failure(error);
    }
    return {};
}

// An input shader over the node's square area, as the user places it.
void overNodeArea(trBase& shader, trBase& node) {
    // A shader without a size parameter has no area to set and is left as it is.
    if (shader.FindParam("size") < 0)
        return;
    const int position = node.FindParam("heightmap_position");
    shader.SetParam("position",
                    tr2Vector{node.Request_double_from_vector(position, 0),
                              node.Request_double_from_vector(position, 1)},
                    trWhoUser);
    shader.SetParam("size", std::get<double>(node.ParamValue(node.FindParam("heightmap_size"))),
                    trWhoUser);
}

} // namespace

Status Session::newNetwork(const InputTerrain& input, const std::vector<std::string>& assignments) {
    State& s = *state;
    // The old network is given up before anything is checked, so after a failure the session has
    // none, rather than the former one.
    s.network.reset();
    s.input = InputInfo{};
    s.input.file = input.file;
    s.input.recordedAs = input.recordedAs;
    s.input.range = input.heightRange.value_or(cli::HeightRange{});
    s.input.choice = {input.crop, input.region};
    {
        std::lock_guard lock(s.routeMutex);
        s.phaseSeconds.clear();
        s.openPhase.clear();
        s.startPhase("reading");
    }
    Status status;
    trBase* scratch = s.scratchNode(status);
    if (!scratch)
        return status;
    NetworkPlan plan;
    if (status = planNetwork(scratch, assignments, plan); !status)
        return status;
    // Stays empty unless readInputs had a raster or a chosen square to put in it; the input shader
    // then shares it.
    auto rasterMap = std::make_shared<cli::Heightmap>();
    if (status = readInputs(input, assignments, plan, s.input, *rasterMap); !status) {
        s.input = InputInfo{};
        return status;
    }
    const NodeArea& area = plan.area;

    // The network, as a user builds it: the input terrain, a new Vantrel
    // node after it (the new-node defaults apply), the mask image linked
    // when one is named, then every assignment as the user's edit.
    auto network = std::make_unique<host::Network>(*s.classes);
    std::string error;
    trBase* terrain =
        network->create(input.file.empty() ? host::demoTerrainClass : host::heightfieldImageClass,
                        "terrain", host::Network::Creation::NewByUser, error);
    trBase* node =
        terrain ? placeVantrelNode(*network, host::Network::Creation::NewByUser, error) : nullptr;
    if (!node)
        return Status::failure(error);
    s.adopt(terrain);
    s.adopt(node);
    if (!network->setInput(node, terrain, error))
        return Status::failure(error);
    // Moved into the state before the assignments are applied, because setMaskImage looks for the
    // node there. From here on a failure has to go through fail, which removes the half-built
    // network.
    s.network = std::move(network);
    auto fail = [&s](Status failed) {
        s.network.reset();
        return failed;
    };
    for (const std::string& assignment : assignments) {
        // Needs no check for a missing "=": planNetwork has refused such text already.
        const size_t equals = assignment.find('=');
        const std::string name = assignment.substr(0, equals),
                          value = assignment.substr(equals + 1);
        if (name == "mask_shader") {
            if (Status linked = setMaskImage(value); !linked)
                return fail(linked);
            continue;
        }
        if (!node->SetParamFromString(name, value, trWhoUser, &error))
            return fail(Status::failure(assignment + ": " + error, true));
    }
    // A georeferenced raster gives the node's area unless the user set it.
    if (s.input.raster && s.input.raster->info.georeferenced) {
        node->SetParam("heightmap_size", area.size, trWhoUser);
        node->SetParam("heightmap_position", tr2Vector{area.x, area.z}, trWhoUser);
    }
    // The input shaders lie over the node's square area.
    for (trBase* shader : {terrain, s.find(maskNodeName)})
        if (shader)
            overNodeArea(*shader, *node);
    if (!input.file.empty()) {
        terrain->SetParam("file", fs::absolute(input.file).string(), trWhoUser);
        terrain->SetParam("height_range", tr2Vector{s.input.range.lo, s.input.range.hi}, trWhoUser);
        // In the other cases rasterMap is empty, and the shader reads the whole file. The cast
        // holds because a named file always makes the terrain a heightfield image above.
        if (s.input.raster || input.crop || input.region)
            dynamic_cast<host::HeightfieldImage&>(*terrain).useHeights(std::move(rasterMap));
    }
    // The images are read when the network is prepared; looking at it
    // starts no work in the node.
    if (!s.network->prepareRender(trRenderContext::Inspect)) {
        Status failed = Status::failure("a node of the network could not be prepared");
        failed.logged = true;
        return fail(failed);
    }
    // The edits made while building count as saved, so a new network is not dirty until something
    // else changes it.
    s.savedRevision = s.group.revision.load();
    std::lock_guard lock(s.routeMutex);
    s.startPhase({});
    return {};
}

Status Session::setMaskImage(const std::string& file) {
    State& s = *state;
    trBase* node = s.vantrel();
    if (!node)
        return Status::failure("the network has no Vantrel node");
    std::string error;
    trBase* mask = s.find(maskNodeName);
    // The node is made when the first file is named; a further file only changes the parameter of
    // the existing one.
    if (!file.empty() && !mask) {
        mask = s.network->create(host::imageColourClass, maskNodeName,
                                 host::Network::Creation::NewByUser, error);
        if (!mask)
            return Status::failure(error);
        s.adopt(mask);
        if (!s.network->link(node, "mask_shader", mask, trWhoUser, error))
            return Status::failure(error);
        overNodeArea(*mask, *node);
    }
    // Stored as an absolute path, so it does not depend on the folder the program is started from.
    if (mask)
        mask->SetParam("file", file.empty() ? file : fs::absolute(file).string(), trWhoUser);
    if (file.empty() && mask)
        node->SetParamFromString("mask_shader", "", trWhoUser);
    return {};
}

std::vector<NodeInfo> Session::nodes() const {
    std::vector<NodeInfo> out;
    if (!state->network)
        return out;
    for (trBase* node : state->network->nodes()) {
        NodeInfo info;
        info.id = node->Name();
        info.className = state->network->className(node);
        // Only shaders have an input; for other nodes, and for shaders without one, the name stays
        // empty.
        if (auto* shader = dynamic_cast<trShader*>(node); shader && shader->InputShader())
            info.input = shader->InputShader()->Name();
        info.isVantrel = info.className == vantrelClass;
        out.push_back(std::move(info));
    }
    return out;
}

trBase* Session::node(const std::string& id) const {
    return state->find(id);
}

trBase* Session::vantrelNode() const {
    return state->vantrel();
}

const InputInfo& Session::inputInfo() const {
    return state->input;
}

host::Network* Session::network() const {
    return state->network.get();
}

// ---- parameters and buttons

std::optional<host::PanelModel> Session::panel(const std::string& id) const {
    if (trBase* node = state->find(id))
        return host::panelModel(*node);
    return std::nullopt;
}

std::optional<host::PanelModel> Session::classPanel(const std::string& className,
                                                    Placement placement, bool askForUpdate,
                                                    Status& status) {
    // The node lives in a network of its own, so the session's network and its revision are not
    // touched.
    host::Network network(*state->classes);
    std::string error;
    std::optional<NoUpdateCheck> quiet;
    if (!askForUpdate)
        quiet.emplace();
    trBase* node =
        network.create(className, "",
                       placement == Placement::ByUser ? host::Network::Creation::NewByUser
                                                      : host::Network::Creation::New,
                       error);
    // Ended right after the creation, so it covers nothing but that.
    quiet.reset();
    if (!node) {
        status = Status::failure(error);
        status.logged = true; // the registry has said why
        return std::nullopt;
    }
    status = {};
    host::PanelModel model = host::panelModel(*node);
    network.remove(node, false);
    return model;
}

Status Session::setParameter(const std::string& id, const std::string& name,
                             const std::string& value, bool byUser) {
    // byUser decides whom the node sees as the author of the change: the user or the system.
    trBase* node = state->find(id);
    if (!node)
        return Status::failure("no node " + quotedText(id) + " in the network", true);
    std::string error;
    if (!node->SetParamFromString(name, value, byUser ? trWhoUser : trWhoSystem, &error))
        return Status::failure(
            error.empty() ? quotedText(name) + ": the node refused the value" : error, true);
    return {};
}

std::optional<std::string> Session::parameter(const std::string& id,
                                              const std::string& name) const {
    trBase* node = state->find(id);
    if (!node)
        return std::nullopt;
    const int index = node->FindParam(name.c_str());
    if (index < 0)
        return std::nullopt;
    return node->GetStringFromParam(index);
}

Status Session::link(const std::string& id, const std::string& name, const std::string& target) {
    trBase* node = state->find(id);
    if (!node)
        return Status::failure("no node " + quotedText(id) + " in the network", true);
    trBase* other = nullptr;
    // An empty target leaves other null, which asks the network to remove the link. An unknown
    // target is an error, so a typing mistake does not unlink anything.
    if (!target.empty() && !(other = state->find(target)))
        return Status::failure("no node " + quotedText(target) + " in the network", true);
    std::string error;
    if (!state->network->link(node, name, other, trWhoUser, error))
        return Status::failure(error, true);
    return {};
}

ButtonResult Session::pressButton(const std::string& id, const std::string& button,
                                  const RunSinks& sinks) {
    ButtonResult result;
    trBase* node = state->find(id);
    if (!node) {
        result.status = Status::failure("no node " + quotedText(id) + " in the network", true);
        return result;
    }
    // Goes through erode() instead of a plain press, for its guard against a second run, its
    // handling of the stop flag and its outcome. Only Failed becomes a failed status: an aborted
    // run, or one with nothing due, is told by result.run.
    if (button == "erode" && node == state->vantrel()) {
        result.run = erode(sinks);
        if (result.run.outcome == RunOutcome::Failed)
            result.status = Status::failure(result.run.message);
        return result;
    }
    RunSinks collecting = sinks;
    // As this log sink is always set, route does not fall back to the former sink: the lines go to
    // the result and, if there is one, to the caller's log. It refers to local variables, so the
    // routing ends in the block below, before they go.
    collecting.log = [&result, &sinks](trMessageKind kind, std::string_view text) {
        result.messages.emplace_back(text);
        if (sinks.log)
            sinks.log(kind, text);
    };
    bool pressed = false;
    {
        CallRouting routing(*state, collecting);
        pressed = node->PressButton(button.c_str());
    }
    if (!pressed) {
        result.status = Status::failure("the node " + quotedText(id) + " has no button " +
                                            quotedText(button) + " to press",
                                        true);
        return result;
    }
    if (button == "download")
        result.openedPage = trSettings().downloadPage;
    return result;
}

std::vector<std::pair<std::string, std::string>>
Session::differingFromNewNode(const std::string& id) {
    trBase* node = state->find(id);
    if (!node)
        return {};
    return session::differingFromNewNode(*state->classes, *state->network, node);
}

// Compares the values as text with those of a freshly made node of the same class. An empty list
// means no difference, but also that the new node could not be made.
std::vector<std::pair<std::string, std::string>>
differingFromNewNode(const host::ClassRegistry& classes, const host::Network& network,
                     trBase* node) {
    std::vector<std::pair<std::string, std::string>> out;
    host::Network fresh(classes);
    std::string error;
    NoUpdateCheck quiet;
    trBase* newNode =
        fresh.create(network.className(node), "", host::Network::Creation::NewByUser, error);
    if (!newNode)
        return out;
    for (int i = 0; i < node->ParamCount(); ++i) {
        const trParamInfo& p = node->ParamInfo(i);
        if (p.name.empty() || !p.shouldBeSaved)
            continue;
        const std::string value = node->GetStringFromParam(i);
        if (value != newNode->GetStringFromParam(newNode->FindParam(p.name.c_str())))
            out.emplace_back(p.name, value);
    }
    return out;
}

// ---- running

RunResult Session::erode(const RunSinks& sinks) {
    State& s = *state;
    trBase* node = s.vantrel();
    if (!node)
        return {RunOutcome::Failed, "the network has no Vantrel node"};
    // The exchange tests and sets in one step, so of two threads that start a run at once only one
    // gets through.
    if (s.isRunning.exchange(true))
        return {RunOutcome::Failed, "a run is going already"};
    // Lowers the flag on every way out, exceptions included. It is declared after the test, since
    // a refused second call would otherwise mark the first run as ended.
    struct NotRunning {
        std::atomic<bool>& flag;
        ~NotRunning() { flag = false; }
    } notRunning{s.isRunning};
    // A flag that belongs to the caller is not lowered: if it is still raised, the run ends as
    // Aborted before the button is pressed.
    if (s.abortFlag == &s.ownAbort)
        s.ownAbort = false;
    // Set again for each run, as another session may have pointed it at its own flag.
    trSettings().stopRequested = s.abortFlag;
    CallRouting routing(s, sinks);
    try {
        if (!s.network->prepareRender(trRenderContext::Inspect))
            return {RunOutcome::Failed,
                    "a node of the network could not be prepared (see the log)"};
        // The Erode button; the node samples, erodes and logs its phases.
        if (s.abortFlag->load())
            return {RunOutcome::Aborted, {}};
        if (!node->PressButton("erode"))
            return {RunOutcome::Failed, "the Erode button is disabled"};
    } catch (const std::bad_alloc&) {
        return {RunOutcome::Failed, "not enough memory"};
    }
    // Declared after routing and so released before it. The destructor of routing takes the same
    // mutex and would otherwise wait for this thread forever.
    std::lock_guard lock(s.routeMutex);
    s.startPhase({});
    // Tested before runStarted, because an aborted run has usually logged a start as well. If no
    // start line came, the node found nothing to do.
    if (s.abortLogged)
        return {RunOutcome::Aborted, {}};
    if (!s.runStarted)
        return {RunOutcome::NothingDue, {}};
    return {RunOutcome::Finished, {}};
}

void Session::abort() {
    // Only raises the flag and returns at once; the work stops when the node next looks at it.
    // running() tells when the run has ended.
    state->abortFlag->store(true);
}

bool Session::running() const {
    return state->isRunning.load();
}

// ---- projects

Status Session::saveProject(const std::string& path) {
    if (!state->network)
        return Status::failure("there is no network to save");
    std::string error;
    if (!host::saveProject(path, *state->network, error))
        return Status::failure(error);
    state->savedRevision = state->group.revision.load();
    return {};
}

// The grids that the Vantrel nodes of a project hold once they erode,
// against the machine's memory: a project that would need more is refused
// before any node is made. What cannot be read or parsed the load reports.
Status projectFitsInMemory(const std::string& path) {
    std::string reason;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openRegularFile(path, reason), std::fclose);
    if (!file)
        return {};
    // One byte more than the largest project, so that a file over the limit still shows as too
    // long after the read.
    std::string text(host::largestProjectBytes + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    host::Project project;
    std::string error;
    if (!host::parseProject(text, path, project, error))
        return {};
    uint64_t bytes = 0;
    size_t nodes = 0;
    for (const host::ProjectNode& node : project.nodes) {
        if (node.className != "Vantrel")
            continue;
        // The resolution of a new node counts when the project names none, or one that is not a
        // whole positive number: "1024" is used, "1024x" and "0" are not.
        int32_t resolution = ParameterValues{}.heightmap_resolution;
        for (const auto& [name, value] : node.parameters)
            if (name == "heightmap_resolution") {
                int32_t n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec == std::errc() && end == value.data() + value.size() && n > 0)
                    resolution = n;
            }
        bytes += LandscapeLayer::levelZeroBytes(resolution);
        ++nodes;
    }
    const uint64_t memory = cli::machineMemory();
    // A memory size of 0 is taken as unknown, and the check is left out. The message counts in
    // MiB: 3221225472 bytes shifted right by 20 are 3072.
    if (memory > 0 && bytes > memory)
        return Status::failure(path + ": its " + std::to_string(nodes) +
                               " Vantrel nodes would hold " + std::to_string(bytes >> 20) +
                               " MiB of grids; the machine has " + std::to_string(memory >> 20) +
                               " MiB");
    return {};
}

Status Session::loadProject(const std::string& path) {
    if (Status fits = projectFitsInMemory(path); !fits)
        return fits;
    // Loaded aside, so that a project that cannot be read leaves the present network and its input
    // as they were.
    auto network = std::make_unique<host::Network>(*state->classes);
    std::string error;
    if (!host::loadProject(path, *network, error))
        return Status::failure(error);
    state->network = std::move(network);
    state->input = InputInfo{};
    for (trBase* node : state->network->nodes())
        state->adopt(node);
    // Taken after the nodes are adopted, so that a project just loaded is not dirty.
    state->savedRevision = state->group.revision.load();
    return {};
}

Status Session::prepare(int context, const RunSinks& sinks) {
    if (!state->network)
        return Status::failure("there is no network to prepare");
    // Dialogs are switched off for a final render, and the switch is not put back after the call.
    if (context == trRenderContext::Final)
        trDoDlgBoxes = 0;
    trSettings().stopRequested = state->abortFlag;
    CallRouting routing(*state, sinks);
    if (!state->network->prepareRender(context)) {
        Status failed = Status::failure("a node could not be prepared for rendering (see above)");
        failed.logged = true;
        return failed;
    }
    return {};
}

bool Session::dirty() const {
    // Tests for a difference, not for content: an edit that is undone by a second edit still
    // leaves the network dirty if both raised the revision.
    return state->group.revision.load() != state->savedRevision;
}

uint64_t Session::revision() const {
    return state->group.revision.load();
}

UpdateNotice Session::updateNotice() const {
    UpdateNotice notice;
    notice.downloadPage = trSettings().downloadPage;
    trBase* node = state->vantrel();
    if (!node)
        return notice;
    // The notice is recognised by its label in the panel, so updateNoticeLabel has to match the
    // node's text exactly. The indices refer to the entries of a panel model made now and may not
    // fit one made earlier.
    const host::PanelModel model = host::panelModel(*node);
    for (size_t i = 0; i < model.entries.size(); ++i)
        if (model.entries[i].kind == host::PanelEntry::Kind::Note &&
            model.entries[i].label == updateNoticeLabel)
            notice.panelEntries.push_back(int(i));
    notice.available = !notice.panelEntries.empty();
    return notice;
}

// Looks from the end for a shader that no node uses as its input or through a link. With the nodes
// terrain, Vantrel and mask in this order, mask comes first but is linked as mask_shader, so
// Vantrel is returned. If every shader is used, as in a ring, or there is none, the result is
// null.
trShader* lastShader(const host::Network& network) {
    const std::vector<trBase*> nodes = network.nodes();
    auto used = [&nodes](const trBase* node) {
        for (trBase* other : nodes) {
            if (auto* s = dynamic_cast<trShader*>(other); s && s->InputShader() == node)
                return true;
            for (int i = 0; i < other->ParamCount(); ++i)
                if (other->ParamInfo(i).kind == trParamKind::NodeLink &&
                    other->ParamInfo(i).linked == node)
                    return true;
        }
        return false;
    };
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (auto* shader = dynamic_cast<trShader*>(*it); shader && !used(shader))
            return shader;
    return nullptr;
}

} // namespace vantrel::session
