/*
 * Runs an HTTP server that puts a page, a JSON API and an event stream in front of one session.
 * Studio::start sets up the folder, the session, the first network and the port, then the guard
 * and the routes; serve then blocks in the listening loop. Handlers run on pool threads and take
 * sessionMutex before they use the session. An erosion runs on a thread of its own without that
 * lock, and the running flag keeps handlers from changing the network under it. Changes reach the
 * open pages through the EventHub.
 */
#include "studio/server.h"

#include "host/app/input_shaders.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "session/log_lines.h"
#include "session/session.h"
#include "studio/events.h"
#include "studio/panel_json.h"
#include "studio/security.h"
#include "studio/view_data.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vantrel::studio {

namespace fs = std::filesystem;
using nlohmann::json;
using Request = httplib::Request;
using Response = httplib::Response;

namespace {

// Tried first when no port was asked for; if it is taken, start falls back to any free port.
constexpr int defaultPort = 8765;
constexpr int smallestViewDetail = 16, largestViewDetail = 2048;
// The longest an event stream stays silent. Writing to an idle stream is also a chance to notice
// that its browser has gone, which gives the stream's thread back to the pool.
constexpr auto heartbeat = std::chrono::seconds(15);
// Bounds the answer of /api/files in a large folder. The walk stops at this many matches, before
// they are sorted, so which files are left out depends on the directory order.
constexpr size_t mostListedFiles = 10000;

// The strings in body must be valid UTF-8: dump throws on others, and in a handler that ends as
// the exception handler's 500.
void send(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Returns nothing, so that a handler can refuse and leave in one statement, return refuse(...).
void refuse(Response& res, int status, const std::string& reason) {
    send(res, status, {{"error", reason}});
}

// A JSON body no deeper than a few levels; nothing the API takes nests more.
bool shallowJson(const std::string& text) {
    // Counted on the raw text, before the parser builds anything. Eight open brackets pass and the
    // ninth fails; brackets inside strings do not count, and an escaped quote does not end a
    // string. The syntax is not judged here: unbalanced brackets pass and are left to the parser.
    int depth = 0;
    bool quoted = false, escaped = false;
    for (char c : text) {
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            if (++depth > 8)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The request's body as a JSON object; an empty body is an empty object.
std::optional<json> bodyObject(const Request& req, Response& res) {
    if (req.body.empty())
        return json::object();
    // A body nested too deeply becomes a null value, and one that does not parse comes back as
    // discarded, because the last argument turns exceptions off. Both end in the same 400.
    json body = shallowJson(req.body) ? json::parse(req.body, nullptr, false) : json();
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// A string member, or a refusal.
std::optional<std::string> stringMember(const json& body, const char* name, Response& res) {
    // As in bodyObject, an empty result means that the refusal is already in res: the caller has
    // only to return, and must not write a second answer.
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) {
        refuse(res, 400, std::string("\"") + name + "\" must be a string");
        return std::nullopt;
    }
    return it->get<std::string>();
}

const char* contentType(const fs::path& file) {
    static const std::map<std::string, const char*> types{
        {".html", "text/html; charset=utf-8"}, {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
        {".json", "application/json"},         {".svg", "image/svg+xml"},
        {".map", "application/json"},          {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"}, {".erd", "application/octet-stream"},
        {".r32", "application/octet-stream"},  {".ico", "image/x-icon"}};
    // The extension is looked up with its case, so "a.png" is sent as image/png and "a.PNG" as
    // application/octet-stream.
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool readWholeFile(const fs::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // For an empty file the insertion sets the failbit of s, but str() still gives an empty text,
    // and the read counts as a success.
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return true;
}

// The page's bundle, read and gzip-compressed once per version of the file.
// The HTTP library would otherwise compress it anew for every load, which
// takes over a second for the bundle; its type is one the library leaves
// as it is, so the cached encoding goes out unchanged.
struct PageAsset {
    // The file's modification time, the key to whether the cached bytes still stand.
    fs::file_time_type written;
    std::string raw, gzip;
};

std::string gzipped(const std::string& raw) {
    z_stream z{};
    // 15 asks for the largest window, 32 KiB, and the added 16 makes zlib write a gzip header and
    // trailer in place of its own. The 9 is the highest memory level.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the most the output can take under the settings just made, so the single
    // call with Z_FINISH below has room for all of it. total_out then cuts off the unused end. A
    // failure gives an empty text, which the asset handler takes as a sign to send the raw bytes.
    std::string out(deflateBound(&z, uLong(raw.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done ? out : std::string{};
}

bool readPageAsset(const fs::path& path, PageAsset& asset) {
    static std::mutex mutex;
    static std::map<std::string, PageAsset> cache;
    std::error_code ec;
    // Taken before the file is read. If the file is replaced in between, the newer bytes are
    // stored under the older time; the next call finds the times different and reads again.
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec)
        return false;
    // Held through reading and compressing, so that two pages loading at once do not both compress
    // the bundle: the second waits and finds it in the cache.
    std::lock_guard lock(mutex);
    auto it = cache.find(path.string());
    if (it == cache.end() || it->second.written != written) {
        PageAsset fresh{written, {}, {}};
        if (!readWholeFile(path, fresh.raw))
            return false;
        fresh.gzip = gzipped(fresh.raw);
        it = cache.insert_or_assign(path.string(), std::move(fresh)).first;
    }
    // A copy, so that the caller can go on using it after the lock is released, while another
    // request replaces the cached entry.
    asset = it->second;
    return true;
}

bool matchesPattern(const std::string& name, const std::string& pattern) {
    // Patterns are "*.ext".
    if (!pattern.starts_with("*"))
        return name == pattern;
    // "*.png" leaves the suffix ".png", which is compared from the end and without regard to case:
    // "Map.PNG" matches. The size test comes first because the comparison would otherwise run past
    // the front of a shorter name.
    const std::string suffix = pattern.substr(1);
    if (name.size() < suffix.size())
        return false;
    return std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

} // namespace

std::string webFolderBeside(const std::string& executablePath) {
    std::error_code ec;
    // Symlinks are followed, so a link to the executable in another folder still leads to the
    // files beside the real one.
    fs::path exe = fs::canonical(executablePath, ec);
    if (ec)
        exe = fs::absolute(executablePath);
    // For /opt/v/bin/studio the prefix is /opt/v. The installed folder /opt/v/share/vantrel/web is
    // taken if it is there, otherwise /opt/v/web, which is returned without a test that it exists.
    const fs::path prefix = exe.parent_path().parent_path();
    if (fs::path installed = prefix / "share" / "vantrel" / "web"; fs::is_directory(installed, ec))
        return installed.string();
    return (prefix / "web").string();
}

// What the handlers, the run's thread and the message sink share. Where both locks are needed,
// sessionMutex is taken first and progressMutex inside it, as in stateJson and runErosion.
// onProgress takes progressMutex alone, so a run can report while a handler holds the session; a
// callback of the run that took sessionMutex could stall behind any handler.
struct Studio::State {
    StudioOptions options;
    fs::path folder; // canonical
    std::unique_ptr<Guard> guard;
    httplib::Server server;
    EventHub events;
    trMessageSink previousSink;
    int boundPort = 0;

    // ---- the session and what the studio keeps beside it, under sessionMutex
    std::mutex sessionMutex;
    std::unique_ptr<session::Session> session;
    // The run's abort flag: set by Abort and by a stop, cleared as a run
    // is started.
    std::atomic<bool> abortFlag{false};
    // True from startErosion until runErosion has come back from the session. Meanwhile the routes
    // that change the network answer 409, and panels are served from the copies below.
    bool running = false;
    bool resultUnsaved = false; // a run finished since the last save or open
    // The session's revision when the project was last new, opened (and
    // its data file read) or saved.
    uint64_t cleanRevision = 0;
    // Set by stop under the lock, so that no erosion can begin after stop has taken over the
    // runner thread.
    bool stopping = false;
    std::string selected;
    std::optional<std::string> projectPath;
    // Moves only with changes that alter the picture, and is sent with the state, so that a page
    // can tell when the view it has is out of date.
    uint64_t viewRevision = 1;
    uint64_t changeCount = 0; // every change of the session
    // Panels by node name, copied as a run starts: the run may change the nodes' values while
    // handlers are asked for them.
    std::map<std::string, json> panelsAtRunStart;
    std::optional<json> updateAtRunStart;
    // An encoded view with the change count and the detail it was made for. Outside a run it is
    // used again only while both still match.
    struct CachedView {
        uint64_t change = 0;
        int32_t detail = 0;
        std::string bytes;
    };
    std::optional<CachedView> lastView;
    std::thread runner;

    // ---- the run's progress, under progressMutex
    std::mutex progressMutex;
    std::optional<json> progress;

    explicit State(const StudioOptions& o) : options(o) {}

    // ---- JSON of the state (sessionMutex held)
    json nodesJson() {
        json nodes = json::array();
        // A class that the session does not list gets an empty type, as operator[] adds an empty
        // string for an unknown name.
        std::map<std::string, std::string> types;
        for (const session::ClassInfo& c : session->classes())
            types[c.name] = c.type;
        for (const session::NodeInfo& n : session->nodes())
            nodes.push_back({{"id", n.id},
                             {"name", n.id},
                             {"class", n.className},
                             {"type", types[n.className]},
                             {"role", role(n)}});
        return nodes;
    }

    // The part a node plays: the Vantrel node, the mask image it links to
    // (or any colour image), or the input terrain.
    std::string role(const session::NodeInfo& n) const {
        if (n.isVantrel)
            return "vantrel";
        // Without a Vantrel node, link is -1, and the test below stops there before it would use
        // the null pointer. The class test then still finds a mask.
        trBase* vantrel = session->vantrelNode();
        const int link = vantrel ? vantrel->FindParam("mask_shader") : -1;
        if ((link >= 0 && vantrel->ParamInfo(link).linked == session->node(n.id)) ||
            n.className == host::imageColourClass)
            return "mask";
        return "input";
    }

    trBase* vantrelNode() const { return session->vantrelNode(); }

    // The update notice reads the node's panel, whose values a run may
    // change: while one runs, the notice as it stood at its start.
    json updateJson() {
        if (running && updateAtRunStart)
            return *updateAtRunStart;
        const session::UpdateNotice notice = session->updateNotice();
        json update = {{"available", notice.available}};
        if (notice.available && !notice.downloadPage.empty())
            update["downloadPage"] = notice.downloadPage;
        return update;
    }

    json stateJson() {
        json progressNow;
        {
            // sessionMutex is not enough here: onProgress writes this value from the run without
            // holding it. The copy keeps progressMutex out of the building of the JSON below.
            std::lock_guard lock(progressMutex);
            progressNow = progress ? *progress : json();
        }
        // "dirty" has two sources: the session's revision has moved since the last new, open or
        // save, or a run has finished and its result is not written yet. A missing project path
        // and a missing progress are sent as null, not left out.
        return {{"version", VANTREL_VERSION},
                {"folder", folder.string()},
                {"project",
                 {{"path", projectPath ? json(*projectPath) : json()},
                  {"dirty", session->revision() != cleanRevision || resultUnsaved}}},
                {"running", running},
                {"progress", running ? progressNow : json()},
                {"nodes", nodesJson()},
                {"selected", selected},
                {"viewRevision", viewRevision},
                {"update", updateJson()}};
    }

    json panelOf(trBase* node) {
        if (running) {
            auto it = panelsAtRunStart.find(node->Name());
            if (it != panelsAtRunStart.end())
                return it->second;
        }
        return panelJson(*node, session->network()->className(node));
    }

    // A path the request names, inside the folder; otherwise refused (404
    // for an existing file that is not there, 400 for the rest).
    std::optional<fs::path> requestPath(Response& res, const std::string& path, bool mustExist) {
        // The text of the error decides the status: "no such file" is word for word what
        // pathInFolder gives for a missing file when mustExist is set, so the two must be changed
        // together.
        std::string error;
        auto resolved = pathInFolder(folder, path, mustExist, error);
        if (!resolved)
            refuse(res, error == "no such file" ? 404 : 400, path + ": " + error);
        return resolved;
    }

    // The answer of the project and network endpoints: the state and the
    // Vantrel node's panel.
    json sessionAnswer() {
        trBase* node = vantrelNode();
        return {{"state", stateJson()}, {"panel", node ? panelOf(node) : json()}};
    }

    // After a change: the state to every stream (sessionMutex held).
    void changed(bool viewChanged) {
        // Every call retires the cached view, even one for a mere selection, because /api/view
        // compares changeCount. viewRevision is what the pages are told, and it moves only when
        // the caller says that the picture differs.
        ++changeCount;
        if (viewChanged)
            ++viewRevision;
        // Sent with sessionMutex still held, so that the states reach the streams in the order of
        // the changes. Callers must set every field of the state first.
        events.broadcast("state", stateJson().dump());
    }

    void resetSelection() {
        trBase* node = vantrelNode();
        selected = node ? node->Name() : "";
    }

    // ---- the run
    void onProgress(const session::Progress& p) {
        // A negative remaining time stands for no estimate and is sent as null.
        const json event = {
            {"title", p.title},
            {"phase", p.phase == session::Phase::Sampling ? "sampling" : "eroding"},
            {"permille", p.permille},
            {"elapsed", p.elapsedSeconds},
            {"remaining", p.remainingSeconds >= 0 ? json(p.remainingSeconds) : json()}};
        {
            // Stored before it is broadcast, so that a state built after the event is at least as
            // recent as the event. The lock is released before the broadcast, which has a lock of
            // its own.
            std::lock_guard lock(progressMutex);
            progress = event;
        }
        events.broadcast("progress", event.dump());
    }

    // Must not take sessionMutex: the button handler holds it while pressButton logs through here,
    // and locking it a second time on the same thread would never end.
    void onLog(trMessageKind kind, std::string_view text) {
        const std::string line(text);
        // quiet holds back only routine output lines, and only on the terminal; the streams get
        // every line.
        if (!(options.quiet && kind == trMessageKind::Output && session::isRoutineLogLine(text)))
            std::fprintf(stderr, "%s%s\n", kind == trMessageKind::Information ? "[info] " : "",
                         line.c_str());
        events.broadcast(
            "log", json{{"line", line},
                        {"kind", kind == trMessageKind::Information ? "information" : "output"}}
                       .dump());
    }

    // The body of the runner thread. erode is called without sessionMutex, so that handlers can
    // answer during the run; the lock is taken only for the change of state at the end.
    void runErosion() {
        session::RunSinks sinks;
        sinks.progress = [this](const session::Progress& p) { onProgress(p); };
        sinks.log = [this](trMessageKind kind, std::string_view text) { onLog(kind, text); };
        session::RunResult run;
        // An exception that left a thread's function would end the program; a standard one becomes
        // a failed run with its text as the message.
        try {
            run = session->erode(sinks);
        } catch (const std::exception& e) {
            run = {session::RunOutcome::Failed, e.what()};
        }
        std::lock_guard lock(sessionMutex);
        // All of this happens under one lock, so no handler sees running cleared while the old
        // copies still stand. It must also come before changed, whose state reads these fields.
        running = false;
        panelsAtRunStart.clear();
        updateAtRunStart.reset();
        {
            std::lock_guard progressLock(progressMutex);
            progress.reset();
        }
        // Only a finished run leaves a new result to save. An aborted or failed one does not clear
        // the flag, so an earlier result that is still unsaved stays marked.
        resultUnsaved = resultUnsaved || run.outcome == session::RunOutcome::Finished;
        json finished = {{"result", run.outcome == session::RunOutcome::Aborted  ? "aborted"
                                    : run.outcome == session::RunOutcome::Failed ? "failed"
                                                                                 : "finished"}};
        if (run.outcome == session::RunOutcome::Failed)
            finished["error"] = run.message;
        // The outcome goes out first, then the state in which running is false, so a page knows
        // why the run ended when it sees that it did.
        events.broadcast("finished", finished.dump());
        changed(true);
    }

    // sessionMutex held, nothing running.
    void startErosion() {
        // The thread of the last run stays joinable after its function returns, and assigning to a
        // joinable std::thread ends the program. The join is short: running was cleared under
        // sessionMutex, which is held here again, so the old thread has nothing left but to
        // return.
        if (runner.joinable())
            runner.join();
        // The copies are made while running is still false, because panelOf and updateJson read
        // the live nodes only then.
        for (const session::NodeInfo& n : session->nodes())
            panelsAtRunStart[n.id] = panelOf(session->node(n.id));
        updateAtRunStart = updateJson();
        {
            std::lock_guard lock(progressMutex);
            trBase* node = vantrelNode();
            // A first progress at zero, so that the state sent below and any stream opened at once
            // have one to show before the session reports.
            progress = json{{"title", node ? node->Name() : ""},
                            {"phase", "sampling"},
                            {"permille", 0},
                            {"elapsed", 0.0},
                            {"remaining", json()}};
        }
        running = true;
        // Cleared before the thread exists. An Abort pressed while nothing ran leaves the flag
        // set, and would otherwise stop this run at its start; clearing it later could lose an
        // Abort meant for it.
        abortFlag = false;
        // The caller holds sessionMutex, which runErosion needs at its end, so even a very short
        // run cannot finish before the state below and the caller's answer are made.
        runner = std::thread([this] { runErosion(); });
        events.broadcast("state", stateJson().dump());
    }

    // The view data of docs/studio-api.md: the network's last shader over
    // the Vantrel node's area and a margin of a quarter of its side around.
    bool viewData(int32_t detail, std::string& bytes, std::string& error) {
        prepareToLook();
        // A heightmap_size of 4000 gives a margin of 1000. The parameter must be declared and hold
        // a double: its index is not tested, and std::get throws for another type.
        session::SurfaceRequest request;
        request.detail = detail;
        if (trBase* node = vantrelNode())
            request.margin =
                std::get<double>(node->ParamValue(node->FindParam("heightmap_size"))) * 0.25;
        session::Surface surface;
        if (const session::Status sampled = session->surface(request, surface); !sampled) {
            error = sampled.error;
            return false;
        }
        // last is null in a network without a shader; the view is then encoded without colours.
        trShader* last = session::lastShader(*session->network());
        bytes = encodeView(surface, last && last->coloursQuery());
        return true;
    }

    // A new network: the demo terrain or a heightmap file, and a new
    // Vantrel node after it, which names its data file in the folder.
    session::Status newNetwork(const std::string& input,
                               std::optional<std::pair<double, double>> range) {
        // "demo" is the one input that is not a file name; for it the file stays unset. Any other
        // text is passed on as a path relative to the studio's folder, which start makes the
        // working folder.
        session::InputTerrain terrain;
        if (input != "demo")
            terrain.file = input;
        if (range)
            terrain.heightRange = cli::HeightRange{range->first, range->second};
        session::Status made = session->newNetwork(terrain);
        if (made)
            if (trBase* node = vantrelNode())
                made = session->setParameter(node->Name(), "datafile", "");
        // The revision is read last, after the datafile parameter is set, so that the steps of
        // making the network do not count as unsaved changes.
        resultUnsaved = false;
        cleanRevision = session->revision();
        return made;
    }

    session::Status openProject(const std::string& path) {
        session::Status opened = session->loadProject(path);
        if (opened)
            prepareToLook(); // the node reads its data file
        // Read after prepareToLook, so that whatever the node changes while it reads its data file
        // belongs to the opening and does not mark the project as changed.
        resultUnsaved = false;
        cleanRevision = session->revision();
        return opened;
    }

    // A result newer than its data file is written first, through the node.
    session::Status saveProject(const std::string& path) {
        // If the data file cannot be written, the project file is not written either and
        // resultUnsaved stays set, so that the next save tries both again.
        if (trBase* node = vantrelNode(); node && resultUnsaved)
            if (const session::Status written = session->writeDataFile(node->Name()); !written)
                return written;
        session::Status saved = session->saveProject(path);
        if (saved) {
            resultUnsaved = false;
            cleanRevision = session->revision();
        }
        return saved;
    }

    // The images of the network are read (an input or mask file may have
    // changed); nothing long starts.
    void prepareToLook() { session->prepare(trRenderContext::Inspect); }

    void routes();
    void apiRoutes();
    void fileRoutes();
    void projectRoutes();
};

void Studio::State::routes() {
    // ---- the one security layer, before any handler
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        RequestFacts facts{req.method,
                           req.path,
                           req.get_header_value("Host"),
                           req.get_header_value("Origin"),
                           req.get_header_value("Cookie"),
                           std::nullopt,
                           0};
        if (req.has_param("token"))
            facts.token = req.get_param_value("token");
        const std::string length = req.get_header_value("Content-Length");
        // More than 12 characters count as too large without being parsed, so stoull cannot
        // overflow. The leading "0" gives it a digit to start with: "2000000" is read as that
        // number and refused by the guard, while a text such as "abc" is read as 0 and does not
        // throw.
        if (!length.empty())
            facts.contentLength =
                length.size() > 12 ? largestRequestBody + 1 : size_t(std::stoull("0" + length));
        const Verdict verdict = guard->check(facts);
        // Unhandled lets the library go on to the matching route; Handled ends the request with
        // what res holds, and no handler runs.
        if (verdict.kind == Verdict::Kind::pass)
            return httplib::Server::HandlerResponse::Unhandled;
        if (verdict.kind == Verdict::Kind::exchange) {
            // The redirect leads to the same page without the query, so the token does not stay in
            // the browser's address bar, and the next request signs in with the cookie.
            res.status = 303;
            res.set_header("Set-Cookie", guard->cookieHeader());
            res.set_header("Location", "/");
            return httplib::Server::HandlerResponse::Handled;
        }
        refuse(res, verdict.status, verdict.reason);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_payload_max_length(largestRequestBody);
    // The library calls this for error statuses that handlers set themselves as well, so a body
    // already written is kept. What is left are the library's own errors, which get the same JSON
    // shape as the rest.
    server.set_error_handler([](const Request&, Response& res) {
        if (!res.body.empty())
            return;
        refuse(res, res.status,
               res.status == 404   ? "no such endpoint"
               : res.status == 413 ? "the request body is larger than 1 MiB"
                                   : "bad request");
    });
    // By the time this runs, unwinding has released the handler's locks. bad_alloc is caught
    // before its base std::exception, which would otherwise take it, and a thrown value of any
    // other type keeps the general text.
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::bad_alloc&) {
            what = "not enough memory";
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        refuse(res, 500, what);
    });
    // no-store makes the browser fetch the page, the views and the files again each time, so it
    // does not show an older copy after a change. nosniff holds it to the types that contentType
    // gives.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});

    // ---- the page
    server.Get("/", [this](const Request&, Response& res) {
        std::string bytes;
        if (!readWholeFile(fs::path(options.webFolder) / "index.html", bytes))
            return refuse(res, 500, "the studio's page is not built");
        // Scripts fall under default-src, so index.html can load them from this server but cannot
        // hold them inline; styles may be inline, and images may also be data or blob URLs. No
        // other page can show this one in a frame.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
                       "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'");
        res.set_content(bytes, "text/html; charset=utf-8");
    });
    server.Get(R"(/assets/([^/]+))", [this](const Request& req, Response& res) {
        const std::string name = req.matches[1];
        const fs::path file = fs::path(options.webFolder) / name;
        PageAsset asset;
        // The route's pattern lets no slash through, and a name that begins with a dot, as ".."
        // does, or holds a backslash is refused here, so the file is looked up directly in the web
        // folder.
        if (name.empty() || name.front() == '.' || name.find('\\') != std::string::npos ||
            !readPageAsset(file, asset))
            return refuse(res, 404, "no such asset");
        const bool gzipAccepted =
            req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
        // Only scripts are sent from the cached compression; with an empty gzip text, the result
        // of a failed compression, they go out raw. Vary tells a cache in between that the answer
        // depends on Accept-Encoding.
        if (file.extension() == ".js" && gzipAccepted && !asset.gzip.empty()) {
            res.set_header("Content-Encoding", "gzip");
            res.set_header("Vary", "Accept-Encoding");
            return res.set_content(asset.gzip, contentType(name));
        }
        res.set_content(asset.raw, contentType(name));
    });
    apiRoutes();
    fileRoutes();
    projectRoutes();
}

void Studio::State::apiRoutes() {
    server.Get("/api/state", [this](const Request&, Response& res) {
        std::lock_guard lock(sessionMutex);
        send(res, 200, stateJson());
    });

    server.Get(R"(/api/nodes/([^/]+)/panel)", [this](const Request& req, Response& res) {
        std::lock_guard lock(sessionMutex);
        trBase* node = session->node(req.matches[1]);
        if (!node)
            return refuse(res, 404, "no node \"" + std::string(req.matches[1]) + "\"");
        send(res, 200, panelOf(node));
    });

    server.Post(R"(/api/nodes/([^/]+)/params)", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        if (!body)
            return;
        auto name = stringMember(*body, "name", res);
        // The value is looked for only when the name was found, so that one bad body gets one
        // refusal.
        auto value = name ? stringMember(*body, "value", res) : std::nullopt;
        if (!value)
            return;
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        trBase* node = session->node(req.matches[1]);
        if (!node)
            return refuse(res, 404, "no node \"" + std::string(req.matches[1]) + "\"");
        const int index = node->FindParam(name->c_str());
        if (index < 0)
            return send(res, 404, {{"error", "no parameter \"" + *name + "\""}, {"name", *name}});
        const trParamInfo& info = node->ParamInfo(index);
        if (*name == "action")
            return send(res, 400,
                        {{"error", "\"action\" is set by the Erode button"}, {"name", *name}});
        const bool file =
            info.kind == trParamKind::FileForRead || info.kind == trParamKind::FileForWrite;
        std::string error;
        // An empty value is no path and passes unchecked. A file to read must exist, a file to
        // write need not. The test only decides: the value is set as it was given, relative to the
        // working folder.
        if (file && !value->empty() &&
            !pathInFolder(folder, *value, info.kind == trParamKind::FileForRead, error))
            return send(res, 400, {{"error", *name + ": " + error}, {"name", *name}});
        const session::Status set = info.kind == trParamKind::NodeLink
                                        ? session->link(node->Name(), *name, *value)
                                        : session->setParameter(node->Name(), *name, *value);
        if (!set)
            return send(res, 400, {{"error", set.error}, {"name", *name}});
        // Another file, or a change on a node that feeds the Vantrel node, can bring in other
        // images; they are read before the panel and the state are made from the nodes.
        if (file || node != vantrelNode())
            prepareToLook();
        // What the view shows: the input, the mask, and the node's area,
        // render, maps and mask parameters.
        bool viewChanged = node != vantrelNode();
        // info.tab is the position of the parameter's tab among the Tab items, counted from 0.
        // With the items Tab, parameter, Tab, parameter, a tab of 1 means the third item: the
        // count moves only on Tab items, because && stops before ++tab on the others. A negative
        // tab belongs to none and leaves viewChanged as it was.
        if (info.tab >= 0) {
            int tab = -1;
            for (const trPanelItem& item : node->Panel())
                if (item.kind == trPanelItem::Kind::Tab && ++tab == info.tab)
                    viewChanged = viewChanged || item.identifier == "heightmap_tab" ||
                                  item.identifier == "render_tab" ||
                                  item.identifier == "maps_tab" || item.identifier == "mask_tab";
        }
        changed(viewChanged);
        send(res, 200, {{"panel", panelOf(node)}, {"state", stateJson()}});
    });

    server.Post(R"(/api/nodes/([^/]+)/buttons/([^/]+))", [this](const Request& req, Response& res) {
        std::lock_guard lock(sessionMutex);
        trBase* node = session->node(req.matches[1]);
        const std::string name = req.matches[2];
        if (!node)
            return refuse(res, 404, "no node \"" + std::string(req.matches[1]) + "\"");
        const trPanelItem* button = nullptr;
        for (const trPanelItem& item : node->Panel())
            if (item.kind == trPanelItem::Kind::Button && item.label == name)
                button = &item;
        if (!button)
            return refuse(res, 404, "no button \"" + name + "\"");
        if (running)
            return refuse(res, 409,
                          name == "erode" ? "An erosion is already running"
                                          : "An erosion is running");
        if (!button->button || !button->button->enabled)
            return refuse(res, 409, "the button \"" + name + "\" is disabled");
        // Erode does not go through pressButton, which is called with sessionMutex held and would
        // keep the other requests waiting. startErosion gives it a thread of its own, and 202 says
        // that it has begun, not that it is done.
        if (name == "erode" && node == vantrelNode()) {
            // stop sets this under the same lock and joins only the run it finds then, so one
            // started afterwards would not be joined by it.
            if (stopping)
                return refuse(res, 503, "the studio is stopping");
            startErosion();
            return send(res, 202, {{"state", stateJson()}});
        }
        if (name == "download") {
            // The page opens the download page in a tab of its own: the
            // node's own button would open it on the server's machine, which
            // may not be the user's.
            const std::string page = session->updateNotice().downloadPage;
            json answer = {{"panel", panelOf(node)}, {"state", stateJson()}};
            // Only web addresses are handed to the page to open; with any other text, the empty
            // one included, the answer has no "open" member.
            if (page.starts_with("http://") || page.starts_with("https://"))
                answer["open"] = page;
            return send(res, 200, answer);
        }
        session::RunSinks sinks;
        sinks.log = [this](trMessageKind kind, std::string_view text) { onLog(kind, text); };
        const session::ButtonResult pressed = session->pressButton(node->Name(), name, sinks);
        if (!pressed.status)
            return refuse(res, 409, pressed.status.error);
        changed(false);
        send(res, 200, {{"panel", panelOf(node)}, {"state", stateJson()}});
    });

    server.Post("/api/abort", [this](const Request&, Response& res) {
        // Set before the lock is taken: a render holds sessionMutex until it is done and is handed
        // this same flag, so an abort that waited for the lock would come too late. The answer may
        // still say running, as a run ends only when the session notices the flag.
        abortFlag = true;
        std::lock_guard lock(sessionMutex);
        send(res, 200, {{"state", stateJson()}});
    });

    server.Post("/api/select", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        auto id = body ? stringMember(*body, "node", res) : std::nullopt;
        if (!id)
            return;
        std::lock_guard lock(sessionMutex);
        trBase* node = session->node(*id);
        if (!node)
            return refuse(res, 404, "no node \"" + *id + "\"");
        // Allowed during a run, since it changes which node is selected and nothing in the
        // network.
        selected = *id;
        changed(false);
        send(res, 200, {{"state", stateJson()}, {"panel", panelOf(node)}});
    });

    server.Get("/api/events", [this](const Request&, Response& res) {
        std::string first;
        {
            std::lock_guard lock(sessionMutex);
            first = EventHub::eventText("state", stateJson().dump());
        }
        // Both functions below share the stream. The second runs when the answer is over, however
        // it ended, and takes the stream out of the hub.
        auto stream = events.open(std::move(first));
        // Asks a proxy such as nginx to pass events on at once instead of collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& sink) {
                // The library calls this again as long as it returns true, and each call waits up
                // to the heartbeat for text. An empty text means that the stream or the hub is
                // closed, and done ends the answer in order; a failed write returns false and ends
                // it too.
                const std::string text = events.next(stream, heartbeat);
                if (text.empty()) {
                    sink.done();
                    return true;
                }
                return sink.write(text.data(), text.size());
            },
            [this, stream](bool) { events.close(stream); });
    });

    server.Get("/api/view", [this](const Request& req, Response& res) {
        int32_t detail = 512;
        if (req.has_param("detail")) {
            const std::string text = req.get_param_value("detail");
            long long n = 0;
            // from_chars has to use up the whole text: "512px" stops at the p, and an empty text
            // or a number too large for n gives an error. The range test also makes the narrowing
            // to int32_t below exact.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n < smallestViewDetail ||
                n > largestViewDetail)
                return refuse(res, 400, "detail must be a whole number from 16 to 2048");
            detail = int32_t(n);
        }
        std::lock_guard lock(sessionMutex);
        // During a run the last view is sent whatever its age or detail, since sampling would use
        // the network that the run is working on; a page that asked for 1024 may get the 512 made
        // before. With no view yet the answer is 409.
        if (running ||
            (lastView && lastView->change == changeCount && lastView->detail == detail)) {
            if (!lastView)
                return refuse(res, 409, "An erosion is running");
            return res.set_content(lastView->bytes, "application/octet-stream");
        }
        std::string bytes, error;
        if (!viewData(detail, bytes, error))
            return refuse(res, 500, error);
        // bytes is moved into the cache, so the answer is set from lastView and not from bytes.
        lastView = CachedView{changeCount, detail, std::move(bytes)};
        res.set_content(lastView->bytes, "application/octet-stream");
    });

    server.Post("/api/render", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        if (!body)
            return;
        host::RenderSettings settings;
        try {
            // An absent member takes the default given here. A member of the wrong type, or a
            // point with fewer than three numbers, throws a json exception, which becomes the 400
            // below.
            settings.width = body->value("width", 1280);
            settings.height = body->value("height", 720);
            if (body->contains("camera")) {
                const json& camera = (*body)["camera"];
                auto point = [](const json& v) {
                    return host::Vec3{v.at(0).get<double>(), v.at(1).get<double>(),
                                      v.at(2).get<double>()};
                };
                settings.camera = point(camera.at("position"));
                settings.target = point(camera.at("target"));
                settings.fov = camera.value("fov", 40.0);
            }
            if (body->contains("sun")) {
                settings.lighting.sunAzimuth = (*body)["sun"].value("azimuth", 300.0);
                settings.lighting.sunElevation = (*body)["sun"].value("elevation", 30.0);
            }
        } catch (const json::exception&) {
            return refuse(res, 400, "width, height, camera or sun are not numbers as documented");
        }
        if (settings.width < 1 || settings.height < 1 || settings.width > host::largestImageSide ||
            settings.height > host::largestImageSide)
            return refuse(res, 400, "width and height must be 1 to 16384 pixels");
        if (!(settings.fov >= 1 && settings.fov <= 170))
            return refuse(res, 400, "fov must be 1 to 170 degrees");
        // From its own target a camera would have no direction to look in.
        if (settings.camera && settings.target && *settings.camera == *settings.target)
            return refuse(res, 400, "the camera's target is its position");
        std::string name;
        bool overwrite = false;
        try {
            name = body->value("file", std::string("render.png"));
            overwrite = body->value("overwrite", false);
        } catch (const json::exception&) {
            return refuse(res, 400, "file must be a path and overwrite true or false");
        }
        // The file need not exist yet, but the path is resolved now, so the existence test and the
        // writing below use the resolved one; name stays as given for the answers.
        auto path = requestPath(res, name, false);
        if (!path)
            return;
        if (!matchesPattern(name, "*.png"))
            return refuse(res, 400, "the render is saved as a .png file");
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        std::error_code ec;
        // Tested with sessionMutex held, which the writing below still holds, so two renders to
        // one new name cannot both find it free.
        if (fs::exists(*path, ec) && !overwrite)
            return refuse(res, 409, name + " exists; set overwrite to replace it");
        // The network as it stands: a render starts no erosion.
        prepareToLook();
        host::RenderedImage image;
        if (const session::Status rendered = session->render(settings, image, &abortFlag);
            !rendered)
            return refuse(res, 500, rendered.error);
        if (const session::Status written = session->writeImage(image, path->string()); !written)
            return refuse(res, 500, name + ": " + written.error);
        send(res, 200, {{"file", name}, {"url", "/api/files/" + name}});
    });
}

void Studio::State::fileRoutes() {
    server.Get("/api/files", [this](const Request& req, Response& res) {
        const std::string kind = req.get_param_value("kind");
        std::vector<std::string> patterns;
        // The filters the nodes declare for their files: a new node's of
        // the class, or the Vantrel node's own.
        auto declared = [&patterns](const std::optional<host::PanelModel>& panel,
                                    const char* param) {
            // When the class panel cannot be had, the patterns stay empty and the answer is an
            // empty list, not an error.
            if (panel)
                for (const host::PanelEntry& e : panel->entries)
                    if (e.name == param)
                        for (const host::PanelFileFilter& f : e.fileFilters)
                            patterns.push_back("*." + f.extension);
        };
        std::lock_guard lock(sessionMutex);
        session::Status status;
        if (kind == "heightmap") {
            declared(session->classPanel(host::heightfieldImageClass, session::Placement::ByHost,
                                         false, status),
                     "file");
        } else if (kind == "mask") {
            declared(session->classPanel(host::imageColourClass, session::Placement::ByHost, false,
                                         status),
                     "file");
        } else if (kind == "datafile") {
            // From the panel as the page sees it (during a run, as it stood
            // at its start).
            const json panel = vantrelNode() ? panelOf(vantrelNode()) : json::object();
            // The items are the ones panelJson made, and headings, notes and most others lack a
            // name or filters, hence the defaults.
            for (const json& item : panel.value("items", json::array()))
                if (item.value("name", "") == "datafile")
                    for (const json& filter : item.value("filters", json::array()))
                        for (const json& pattern : filter["patterns"])
                            patterns.push_back(pattern);
        } else if (kind == "project") {
            patterns = {"*.json"};
        } else if (kind == "render") {
            patterns = {"*.png"};
        } else {
            return refuse(res, 400, "kind must be heightmap, mask, project, datafile or render");
        }
        std::vector<std::string> files;
        std::error_code ec;
        // Errors go into ec instead of being thrown, and one in the stepping itself ends the walk
        // with the files found so far. Linked folders are not entered, as the option to follow
        // them is not given.
        for (auto it = fs::recursive_directory_iterator(
                 folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator() && files.size() < mostListedFiles;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Hidden names are left out. For a hidden folder the recursion must be called off
            // before the next increment, which would otherwise step into it.
            if (name.starts_with(".")) {
                if (it->is_directory(ec))
                    it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec))
                continue;
            const std::string relative = fs::relative(it->path(), folder, ec).generic_string();
            std::string why;
            // A link to a file counts as a regular file, so each match is also resolved, and one
            // that leads out of the folder is dropped; GET /api/files/... would refuse it as well.
            // The cheaper test of the name comes first.
            if (std::any_of(patterns.begin(), patterns.end(),
                            [&name](const std::string& p) { return matchesPattern(name, p); }) &&
                pathInFolder(folder, relative, true, why))
                files.push_back(relative);
        }
        // A directory walk comes in no fixed order; sorted, the list is the same each time for the
        // same files.
        std::sort(files.begin(), files.end());
        send(res, 200, {{"files", files}});
    });

    server.Get(R"(/api/files/(.+))", [this](const Request& req, Response& res) {
        auto path = requestPath(res, req.matches[1], true);
        if (!path)
            return;
        std::error_code ec;
        std::string bytes;
        // A folder inside the studio's folder resolves like a file, so the type is tested before
        // anything is read.
        if (!fs::is_regular_file(*path, ec) || !readWholeFile(*path, bytes))
            return refuse(res, 404, "no such file");
        res.set_content(bytes, contentType(*path));
    });
}

void Studio::State::projectRoutes() {
    server.Post("/api/project/new", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        auto input = body ? stringMember(*body, "input", res) : std::nullopt;
        if (!input)
            return;
        std::optional<std::pair<double, double>> range;
        if (body->contains("heightRange")) {
            const json& r = (*body)["heightRange"];
            // The order of the tests matters: the two members are looked at only once r is known
            // to be an array of two. [0, 800] passes; [5, 5] is refused, as lo must be strictly
            // below hi.
            if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number() ||
                !(r[0].get<double>() < r[1].get<double>()))
                return refuse(res, 400, "heightRange must be [lo, hi] with lo below hi");
            range = {r[0].get<double>(), r[1].get<double>()};
        }
        // Called for its refusal only; the session gets the input as it was given.
        if (*input != "demo" && !requestPath(res, *input, true))
            return;
        std::string error;
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        if (const session::Status made = newNetwork(*input, range); !made)
            return refuse(res, 400, made.error);
        // A new project has no file of its own, so the next save has to name one. The path and the
        // selection are set before changed, whose state carries both.
        projectPath.reset();
        resetSelection();
        changed(true);
        send(res, 200, sessionAnswer());
    });

    server.Post("/api/project/open", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        auto path = body ? stringMember(*body, "path", res) : std::nullopt;
        if (!path)
            return;
        if (!requestPath(res, *path, true))
            return;
        std::string error;
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        if (const session::Status opened = openProject(*path); !opened)
            return refuse(res, 400, opened.error);
        // Set only after the project has opened. The selection is reset too, since the node named
        // by the old one may not be in this network.
        projectPath = *path;
        resetSelection();
        changed(true);
        send(res, 200, sessionAnswer());
    });

    server.Post("/api/project/save", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        if (!body)
            return;
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        // A path in the body wins over the project's own. If it is there but is not a string, the
        // request is refused, and the project's own file is not written in its place.
        std::string path;
        if (body->contains("path")) {
            auto given = stringMember(*body, "path", res);
            if (!given)
                return;
            path = *given;
        } else if (projectPath) {
            path = *projectPath;
        } else {
            return refuse(res, 400, "the project has no file yet; give a path");
        }
        auto resolved = requestPath(res, path, false);
        if (!resolved)
            return;
        std::string error;
        std::error_code ec;
        // Saving to the project's own file needs no overwrite flag. The paths are compared as
        // text, so for the project "a.json" the path "./a.json" counts as another file and needs
        // the flag if it exists.
        if (path != projectPath.value_or("") && fs::exists(*resolved, ec) &&
            !body->value("overwrite", false))
            return refuse(res, 409, path + " exists; set overwrite to replace it");
        if (const session::Status saved = saveProject(path); !saved)
            return refuse(res, 500, saved.error);
        projectPath = path;
        // The picture is the same, but the path and the dirty flag in the state are not, so the
        // pages still need the event.
        changed(false);
        send(res, 200, sessionAnswer());
    });

    server.Post("/api/network/mask", [this](const Request& req, Response& res) {
        auto body = bodyObject(req, res);
        if (!body)
            return;
        std::optional<std::string> file;
        auto it = body->find("file");
        // Null and a missing member are told apart: null is passed on to the session as an empty
        // text, while a body without "file" is refused.
        if (it == body->end() || !(it->is_null() || it->is_string()))
            return refuse(res, 400, "\"file\" must be a path or null");
        if (it->is_string()) {
            file = it->get<std::string>();
            if (!requestPath(res, *file, true))
                return;
        }
        std::lock_guard lock(sessionMutex);
        if (running)
            return refuse(res, 409, "An erosion is running");
        if (const session::Status masked = session->setMaskImage(file.value_or("")); !masked)
            return refuse(res, 400, masked.error);
        // The new mask's image is read before the state and the panel are made from the network.
        prepareToLook();
        // The selected node may have gone with the old mask; a name that no longer leads to a node
        // falls back to the Vantrel node.
        if (!session->node(selected))
            resetSelection();
        changed(true);
        send(res, 200, sessionAnswer());
    });
}

Studio::Studio(const StudioOptions& options) : state(std::make_unique<State>(options)) {}

// stop comes first, as the run's thread uses the state. The message sink holds a reference to the
// state too, so the earlier sink is put back before the state is destroyed.
Studio::~Studio() {
    stop();
    trSetMessageSink(state->previousSink);
}

bool Studio::start(std::string& error) {
    State& s = *state;
    // A browser that goes away while an answer is written ends that answer,
    // not the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::error_code ec;
    // An empty option means the current folder. The path must be canonical, because pathInFolder
    // compares its components with those of resolved paths.
    s.folder = fs::canonical(s.options.folder.empty() ? "." : s.options.folder, ec);
    if (ec || !fs::is_directory(s.folder, ec)) {
        error = s.options.folder + ": not a folder";
        return false;
    }
    // The node names its own files relative to the working folder.
    fs::current_path(s.folder, ec);
    if (ec) {
        error = s.folder.string() + ": " + ec.message();
        return false;
    }
    // Installed before the session is created, so that messages from its creation are heard as
    // well. The reference it captures is good until the destructor puts the earlier sink back.
    s.previousSink =
        trSetMessageSink([&s](trMessageKind kind, std::string_view text) { s.onLog(kind, text); });
    session::Options options;
    options.pluginFolder = s.options.pluginFolder;
    // What the program was told for the nodes' update check.
    options.run.updateHost = trSettings().updateHost;
    options.run.downloadPage = trSettings().downloadPage;
    // The session gets the address of the flag and not a copy, so that setting it from a handler's
    // thread reaches a run under way.
    options.abortFlag = &s.abortFlag;
    session::Status status;
    s.session = session::Session::create(options, status);
    if (!s.session) {
        error = status.error;
        return false;
    }
    if (!s.options.project.empty()) {
        if (!pathInFolder(s.folder, s.options.project, true, error)) {
            error = s.options.project + ": " + error;
            return false;
        }
        status = s.openProject(s.options.project);
        s.projectPath = s.options.project;
    } else {
        status = s.newNetwork("demo", std::nullopt);
    }
    if (!status) {
        error = status.error;
        return false;
    }
    s.resetSelection();

    // Streams hold a thread each while open.
    s.server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    s.server.set_keep_alive_max_count(100);
    const std::string& bind = s.options.bind;
    // No port asked for: the default, or any free one if that is taken. Port 0: any free one.
    // Another number: that port or a failure, without a silent change to a different one. Each
    // failure leaves boundPort at zero or below, which the single test after this catches.
    if (!s.options.port) {
        if (s.server.bind_to_port(bind, defaultPort))
            s.boundPort = defaultPort;
        else
            s.boundPort = s.server.bind_to_any_port(bind);
    } else if (*s.options.port == 0) {
        s.boundPort = s.server.bind_to_any_port(bind);
    } else {
        s.boundPort = s.server.bind_to_port(bind, *s.options.port) ? *s.options.port : -1;
    }
    if (s.boundPort <= 0) {
        error = "cannot listen on " + bind + ":" +
                (s.options.port ? std::to_string(*s.options.port) : std::string("any port"));
        return false;
    }
    // The guard comes after the binding, because the Host values it allows carry the port that was
    // really bound. The routes come after the guard, and requests are answered only once serve is
    // called.
    s.guard = std::make_unique<Guard>(bind, s.boundPort);
    s.routes();
    return true;
}

int Studio::port() const {
    return state->boundPort;
}

// Needs a start that succeeded, as the guard is made there.
std::string Studio::address() const {
    const std::string& bind = state->options.bind;
    // These addresses mean every interface when listening and are nothing to open in a browser, so
    // the loopback address is named instead. An IPv6 address gets its brackets below: "::1"
    // becomes "[::1]", which keeps its colons apart from the port's.
    const bool everywhere = bind == "0.0.0.0" || bind == "::" || bind == "[::]";
    std::string host = everywhere ? "127.0.0.1" : bind;
    if (host.find(':') != std::string::npos && !host.starts_with("["))
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(state->boundPort) +
           "/?token=" + state->guard->token();
}

void Studio::serve() {
    // Blocks the calling thread until stop is called, and relies on start having bound the port.
    state->server.listen_after_bind();
}

// Can be called more than once: the destructor calls it again, and by then there is no thread left
// to join.
void Studio::stop() {
    State& s = *state;
    std::thread run;
    {
        // The thread is moved out under the lock and joined after it is released, because
        // runErosion takes sessionMutex before it ends; a join with the lock held would wait
        // forever.
        std::lock_guard lock(s.sessionMutex);
        s.stopping = true;
        s.abortFlag = true;
        run = std::move(s.runner);
    }
    if (run.joinable())
        run.join();
    // Ended before the server stops: each open stream keeps a pool thread waiting in events.next,
    // for up to the whole heartbeat, and serve returns only when the pool's threads are done.
    s.events.closeAll();
    s.server.stop();
}

} // namespace vantrel::studio
