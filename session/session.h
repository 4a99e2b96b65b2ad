// One host session, shared by every front end (the command line, the studio):
// the host's classes and the plug-ins of a plug-in folder, one network of
// nodes (an input terrain, the Vantrel node after it, an optional mask image
// linked as its "mask_shader"), parameter edits as the user's or the
// system's, the node's buttons, an erosion run with progress, log and abort,
// the outputs of a run written all or nothing, projects, renders and surface
// samples for a viewer.
//
// Nothing here prints or ends the program: every operation returns its
// result or a Status whose error names what failed (the parameter, the file,
// the node). The host's log lines go to the log sink of the call that makes
// them, or else to the host's own message sink (trSetMessageSink).
//
// Threads: a Session is used from one thread at a time (a server serialises
// its calls with a lock). erode() blocks until the run ends and is meant to
// run on a thread of its own; while it runs, abort(), running(), revision()
// and the sinks may be used from any thread, and a caller that keeps
// answering other requests must not edit the network meanwhile. Panel and
// parameter reads meanwhile see the values of the run: the node changes
// none while it runs, but for "action", which it sets as the run starts and
// clears as it ends.
//
// The node lives in its plug-in: the session reaches it only through the
// host's SDK (parameters, buttons, panel, shading), never through the node's
// own code. What the program configures for the nodes (update service,
// download page, threads, repeatable droplets, the abort flag) it hands over
// through the host library's settings (host/host_settings.h).
//
// Departures from what a front end might expect, because of how the node
// works: the water surface of a result is not a separate grid the host can
// read; Surface::heights hold it where the node renders it. Pressing
// "download" runs the node's own button (which opens the page on the machine
// that runs the session, if it can) and returns the page for a front end to
// open in its own browser.
#pragma once

#include "host/app/heightmap.h"
#include "host/app/network.h"
#include "host/app/panel.h"
#include "host/app/render/renderer.h"
#include "host/log.h"
#include "io/datafile.h"
#include "io/raster.h"
#include "session/classes.h"
#include "session/raster_input.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::session {

// The outcome of an operation: ok, or an error that names what failed.
struct Status {
    bool ok = true;
    std::string error;
    // The request itself was malformed (an unknown parameter, a value of the
    // wrong kind): a front end's usage error, not a failure of the work.
    bool usage = false;
    // The reason is in the host log already (a node or a shader said it);
    // error then holds a summary a front end need not repeat.
    bool logged = false;

    static Status success() { return {}; }
    static Status failure(std::string why, bool usage = false) {
        return {false, std::move(why), usage, false};
    }
    explicit operator bool() const { return ok; }
};

// What the host program configures for every node it creates, the nodes of
// its plug-ins included.
struct RunSettings {
    // Worker threads of a run; 0: every hardware thread. The session narrows
    // the process to that many hardware threads, as the node makes one
    // worker per hardware thread it is given.
    int32_t threads = 0;
    bool deterministic = false; // the same result on any number of threads
    std::string updateHost;     // HOST[:PORT] of the update service; empty: no check
    std::string downloadPage;   // what the Download button opens; empty: nothing
};

struct Options {
    std::string pluginFolder; // empty: the plug-in folder beside the host library
    RunSettings run;
    // The flag that aborts a run: abort() sets it, a front end may set it
    // from a signal handler. Null: the session's own, cleared as each run
    // starts; a flag of the caller is never cleared by the session.
    std::atomic<bool>* abortFlag = nullptr;
    // The node's own progress window during runs (needs an X display; see
    // host/app/display.h): the host allows dialog boxes.
    bool progressWindow = false;
};

// ---- the network

// The input terrain of a new network.
struct InputTerrain {
    std::string file; // empty: the demo terrain; else PNG, .r32 or a raster GDAL reads
    // Heights of black and white in a PNG, and the range height.png spans;
    // for a .r32 or a raster their own range when not given.
    std::optional<cli::HeightRange> heightRange;
    bool crop = false;                  // an input that is not square: its centred square
    std::optional<RasterWindow> region; // or this square of it, in pixels
    // How the run's record names the input when not by its file ("-": a
    // copy of standard input).
    std::string recordedAs;
};

// What the session knows of the input it read.
struct InputInfo {
    std::string file;                  // empty: the demo terrain
    std::string recordedAs;            // as InputTerrain's
    cli::HeightRange range;            // the range height.png spans
    bool fromRaster = false;           // read through GDAL
    std::optional<RasterInput> raster; // the raster and its window
    RasterChoice choice;               // the square of it chosen
};

struct NodeInfo {
    std::string id;        // the node's name, unique and stable within the network
    std::string className; // "Vantrel", "Demo terrain", "Heightfield image", "Image colour", ...
    std::string input;     // id of its input node; empty: none
    bool isVantrel = false;
};

struct ClassInfo {
    std::string type, name;
    std::string library; // empty: the host's own class
};

// How a node comes into the network.
enum class Placement {
    ByUser, // as a user places one: the new-node defaults apply
    ByHost, // placed by the host: the constructor's defaults
};

// ---- running

enum class Phase { Sampling, Eroding };

// One progress report, as the progress window shows it.
struct Progress {
    std::string title; // the running node's name
    Phase phase = Phase::Sampling;
    int permille = 0;
    double elapsedSeconds = 0;
    double remainingSeconds = -1; // from the pace of the phase so far; -1 until known
};

struct RunSinks {
    // From the run's threads, one call at a time.
    std::function<void(const Progress&)> progress;
    // Every host log line of the call as it comes, from any thread, one call
    // at a time. Without it the lines go to the host's message sink.
    std::function<void(trMessageKind, std::string_view)> log;
};

enum class RunOutcome {
    Finished,   // the node has a result
    Aborted,    // abort(), the abort flag or the progress window's Abort
    Failed,     // message says why
    NothingDue, // the result was up to date: nothing ran
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Finished;
    std::string message;
};

// ---- outputs

// The files of a run written into a folder, all or nothing: erosion.erd,
// preview.png, run.json (what made them: see session/run_record.h), the
// heights in the formats asked for (by default height.r32, height.png and,
// for a georeferenced input, height.tif; an ENVI header beside each raw file)
// and the maps asked for (PNG, or GeoTIFF with mapsFormat "tif"; the normal
// map always PNG).
struct OutputRequest {
    std::string folder;
    bool replace = false;           // replace the outputs of an earlier run
    std::string mapsFormat = "png"; // png or tif
    // Stops the writers at their next row or section.
    const std::atomic<bool>* cancel = nullptr;
    // Also the session as a project at this path (none when empty), staged
    // with the outputs: written beside its place before the outputs take
    // theirs, so that a project that cannot be written replaces nothing, and
    // moved over it right after them.
    std::string project = {};
    // Of session::heightFormats; empty: r32, png16 and, georeferenced, tif.
    std::vector<std::string> heightFormats = {};
    // Of session::mapSelections; empty: flow, deposition (banks), wear,
    // streamline and, as GeoTIFF, the water depth of river results.
    std::vector<std::string> maps = {};
};

struct OutputResult {
    std::vector<std::string> written; // final paths, in name order
    std::vector<std::string> errors;  // each names its file or folder; empty on success
    bool interrupted = false;         // stopped by cancel; nothing changed
    bool ok() const { return errors.empty() && !interrupted; }
};

// The settings of an earlier run, as its run.json or a project holds them,
// for a run of the same settings. Unset: the file does not say.
struct RecordedRun {
    std::optional<std::string> input;       // empty: the demo terrain
    std::optional<std::string> inputSha256; // of the input as it was read then
    std::optional<cli::HeightRange> heightRange;
    std::optional<RasterChoice> choice; // --crop or --region
    // NAME=VALUE in order: the parameters that differ from a new node's,
    // "mask_shader=FILE" for a mask image, and the seed.
    std::vector<std::string> assignments;
    std::optional<bool> deterministic;
    std::optional<int32_t> threads;
    // The outputs asked for, as OutputRequest holds them.
    std::optional<std::string> mapsFormat;
    std::optional<std::vector<std::string>> heightFormats, maps;
};

struct ExportResult {
    Status status;
    std::vector<std::string> written;
    bool interrupted = false;
};

// ---- surfaces, update notice, buttons

// The network's last shader on a regular grid of points over the Vantrel
// node's area (or else the render area of the last shader), margin added on
// each side: n x n points, row by row from the smallest Z, each row from the
// smallest X, through the shading entries a render uses (displacement, then
// the surface colour).
struct SurfaceRequest {
    int32_t detail = 256; // n, 2 to the renderer's largest detail
    double margin = 0;    // world units beyond the area on each side
    int32_t threads = 0;  // 0: every hardware thread
    const std::atomic<bool>* cancel = nullptr;
};

struct Surface {
    int32_t detail = 0;
    double x0 = 0, z0 = 0, step = 0; // the first point and the spacing
    std::vector<float> heights;      // n x n: the displaced height (Y) of each point
    std::vector<float> positions;    // n x n x 3: the displaced point (X, Y, Z)
    std::vector<float> normals;      // n x n x 3, unit length
    std::vector<uint8_t> colours;    // n x n x 3: the surface colour, 8-bit sRGB
    // Whether the heights hold the river water's surface where it covers
    // the ground: a river result with "render_water_surface" on.
    bool waterShown = false;
};

// The update notice of the Vantrel node.
struct UpdateNotice {
    bool available = false;   // the update service said that a newer version exists
    std::string downloadPage; // what the Download button opens; empty: nothing
    // The entries of the node's panel that are the notice's labels.
    std::vector<int> panelEntries;
};

struct ButtonResult {
    Status status;
    std::vector<std::string> messages; // the log lines the press gave (About: the version)
    std::string openedPage;            // download: the page to open; empty: none
    RunResult run;                     // erode: the run
};

class Session {
public:
    // The host's classes and the plug-ins of the folder, loaded once per
    // folder and process. A folder without the Vantrel plug-in still gives
    // a session; placing a node then fails with the reason. The run
    // settings become the host's; a malformed one gives null and status.
    static std::unique_ptr<Session> create(const Options& options, Status& status);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const RunSettings& runSettings() const;
    // Checks and applies new run settings (an update host or a download
    // page that is malformed is refused, naming it).
    Status setRunSettings(const RunSettings& settings);
    std::vector<ClassInfo> classes() const;

    // ---- the network
    // "NAME=VALUE" as a parameter of a new Vantrel node reads it, without
    // setting anything: the error names the parameter ("unknown parameter
    // \"x\"", or what the value should be). "mask_shader" takes a file.
    Status checkAssignment(const std::string& assignment);
    // A new network, as a user builds it: the input terrain (read now, so
    // that a bad file is named), a new Vantrel node after it (the new-node
    // defaults apply), then every assignment in order as the user's edit
    // ("mask_shader=FILE": the mask image, see setMaskImage). A raster
    // with a georeference gives the node's area unless an assignment sets
    // it. The network is prepared (its images read). On failure the
    // session holds no network.
    Status newNetwork(const InputTerrain& input, const std::vector<std::string>& assignments = {});
    // The mask image ("Image colour" named "mask") over the node's area,
    // created when absent and linked to the node's "mask_shader"; an empty
    // file unlinks it. The file is read now.
    Status setMaskImage(const std::string& file);
    std::vector<NodeInfo> nodes() const;
    trBase* node(const std::string& id) const; // null when there is none
    trBase* vantrelNode() const;               // the first Vantrel node; null when none
    const InputInfo& inputInfo() const;
    host::Network* network() const; // null before a network exists

    // ---- parameters and buttons
    // The panel of a node as data, from its live declarations.
    std::optional<host::PanelModel> panel(const std::string& id) const;
    // The panel of a new node of a class, placed in a network of its own and
    // removed again; askForUpdate false: a Vantrel node asks no update
    // service.
    std::optional<host::PanelModel> classPanel(const std::string& className, Placement placement,
                                               bool askForUpdate, Status& status);
    // Sets a parameter from text as the user's edit (trWhoUser), or the
    // system's (trWhoSystem). The error names the parameter or the node.
    Status setParameter(const std::string& id, const std::string& name, const std::string& value,
                        bool byUser = true);
    // The value of a parameter as text; nullopt when there is none.
    std::optional<std::string> parameter(const std::string& id, const std::string& name) const;
    // Links a node-link parameter to another node of the network (empty
    // target: unlinks), as the user's edit.
    Status link(const std::string& id, const std::string& name, const std::string& target);
    // Presses the button placed under that name ("random_seed", "erode",
    // "about", "download"); refused when there is none or it is disabled.
    // "erode" runs as erode() does, with the sinks.
    ButtonResult pressButton(const std::string& id, const std::string& button,
                             const RunSinks& sinks = {});
    // The saved parameters of a node whose values differ from a new node's
    // of its class (placed by the user), in declaration order.
    std::vector<std::pair<std::string, std::string>> differingFromNewNode(const std::string& id);

    // ---- running
    // Prepares the network (images are read) and presses the Vantrel node's
    // Erode button: sampling and erosion when due, with the sinks.
    RunResult erode(const RunSinks& sinks = {});
    // Asks the run to stop at its next check; from any thread.
    void abort();
    bool running() const;

    // ---- outputs of a run
    // Before the run: puts right what a killed earlier run left in the
    // folder, then refuses a folder that holds outputs of a run unless
    // replace is set.
    Status prepareOutputs(const OutputRequest& request);
    // Once the inputs are read: the folder's staging place is made. Log
    // lines that name staged files name them where they will be.
    Status beginOutputs();
    // After a finished run: the files, through the node's own data file and
    // map export, then all of them take the place of the earlier ones at
    // once; the node's "datafile" then names the data file where it lies.
    // Without prepareOutputs and beginOutputs before, does both first.
    OutputResult writeOutputs(const OutputRequest& request);
    // The outputs of a run that the folder holds.
    std::vector<std::string> existingOutputs(const std::string& folder) const;
    // The settings of the run that a run.json or a project describes. The
    // session's network is left as it was.
    Status recordedRun(const std::string& path, RecordedRun& run);

    // ---- data files (a network of one Vantrel node that read the file)
    // The node reads the file through its "read_now" (its messages are the
    // node's); the result is then read again, quietly, into result.
    Status openDataFile(const std::string& path, DataFileResult& result,
                        ErosionDataReport* report = nullptr);
    // The maps of the opened data file as four images named from the
    // pattern ("[map]" replaced); the node's free-name rule may number them.
    // opened: the result openDataFile gave, so that it is not read again.
    ExportResult exportMaps(const std::string& pattern, const std::string& mapsFormat = "png",
                            const std::atomic<bool>* cancel = nullptr,
                            const DataFileResult* opened = nullptr);
    // The result a node's "datafile" holds, read quietly.
    Status readNodeResult(const std::string& id, DataFileResult& result,
                          ErosionDataReport* report = nullptr);
    // The node writes its result to the file its "datafile" names, now, as
    // when the user asks it to (trWhoUserIndirect; the node then turns
    // "auto_calculate" off). The node logs why a write failed.
    Status writeDataFile(const std::string& id);

    // ---- projects
    Status saveProject(const std::string& path);
    // Replaces the network by the project's. Nothing is prepared: see
    // prepare.
    Status loadProject(const std::string& path);
    // Calls prepareRender on the network's shaders with the render context
    // (trRenderContext): Inspect reads what the nodes need without long
    // work, Final lets a node that is due erode first (with the sinks).
    Status prepare(int context, const RunSinks& sinks = {});
    // Changes since the last save or load: any parameter of any node.
    bool dirty() const;
    uint64_t revision() const;

    // ---- pictures
    // Renders the network's last shader (prepared before, see prepare).
    // Interrupted by cancel: an error "interrupted".
    Status render(const host::RenderSettings& settings, host::RenderedImage& image,
                  const std::atomic<bool>* cancel = nullptr,
                  const host::RenderProgress& progress = {});
    // The image, written beside its place and renamed when complete: for a
    // path that ends in ".exr" an OpenEXR image of the render's layers
    // (linear R, G, B, coverage A, depth Z, normals N.X, N.Y, N.Z; the render
    // must have kept them), else an RGB PNG of 16 bits when the render made
    // them, of 8 otherwise; a PNG on up to threads threads (0: the hardware
    // threads).
    Status writeImage(const host::RenderedImage& image, const std::string& path,
                      const std::atomic<bool>* cancel = nullptr, int32_t threads = 0);
    Status surface(const SurfaceRequest& request, Surface& surface);

    UpdateNotice updateNotice() const;

    // The inside, for the session's own files.
    struct State;

private:
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

// The shader a network ends in: the last one, in the network's order, that
// no other node takes as its input or links to; null when there is none.
trShader* lastShader(const host::Network& network);

} // namespace vantrel::session
