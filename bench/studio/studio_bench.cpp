// The studio as the page uses it, through HTTP on the loopback: GET
// /api/view at detail 512 and 1024 just after a change (what the page asks
// for when an Erode has finished or a Render parameter changed; nothing is
// cached), over the demo terrain and over a 1024 result of it; and a panel
// edit's round trip (the edit, the node's change handling, the panel and the
// state in the answer).
#include "studio/server.h"

#include <httplib.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// Runs a studio inside the benchmark process, on a thread and in a temporary folder of its own.
// The constructor also signs in once, so each client made later can send the cookie it was given.
class Served {
public:
    Served() {
        folder = fs::temp_directory_path() / ("vantrel-studio-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        studio::StudioOptions options;
        options.folder = folder.string();
        // Port 0 lets the system pick a free port; the one it picked is read back from
        // server->port().
        options.port = 0;
        server = std::make_unique<studio::Studio>(options);
        std::string error;
        if (!server->start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        serving = std::thread([this] { server->serve(); });
        // Requesting the part of the address from "/?token=" on answers with the session cookie.
        // Of that header only the text before the first semicolon is kept: "a=b; Path=/" becomes
        // "a=b". A failed request leaves the cookie empty.
        const std::string address = server->address();
        httplib::Client c("127.0.0.1", server->port());
        auto r = c.Get(address.substr(address.find("/?token=")).c_str());
        const std::string setCookie = r ? r->get_header_value("Set-Cookie") : "";
        cookie = setCookie.substr(0, setCookie.find(';'));
    }
    // The order matters: stop() must come before join(), which waits for serve() to return, and
    // the studio may go only when its thread no longer uses it. Passing ec keeps a failed removal
    // from throwing out of the destructor.
    ~Served() {
        server->stop();
        serving.join();
        server.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(600, 0);
        c.set_default_headers(
            {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}});
        return c;
    }
    // The name and value are pasted into the JSON as they are, so they must hold no quotes or
    // backslashes.
    bool edit(httplib::Client& c, const std::string& name, const std::string& value) const {
        auto r = c.Post("/api/nodes/Vantrel/params",
                        "{\"name\": \"" + name + "\", \"value\": \"" + value + "\"}",
                        "application/json");
        return r && r->status == 200;
    }
    // Erodes at the resolution and waits for the end.
    bool erode(int resolution) {
        auto c = client();
        if (!edit(c, "heightmap_resolution", std::to_string(resolution)))
            return false;
        auto r = c.Post("/api/nodes/Vantrel/buttons/erode", "{}", "application/json");
        // 202 means accepted, not finished: the erosion goes on after the answer, hence the
        // polling below.
        if (!r || r->status != 202)
            return false;
        for (;;) {
            auto s = c.Get("/api/state");
            if (!s || s->status != 200)
                return false;
            // A plain text search, which relies on the state being written without a space after
            // the colon.
            if (s->body.find("\"running\":false") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path folder;
    std::unique_ptr<studio::Studio> server;
    std::thread serving;
    std::string cookie;
};

// One studio for all benchmarks, started at first use and stopped at exit, so what one benchmark
// changes is what the next one finds.
Served& served() {
    static Served s;
    return s;
}

void viewAfterChange(benchmark::State& state, bool result) {
    Served& s = served();
    // Static, so that the erosion runs once per process, not once per detail and repetition.
    static bool eroded = false;
    if (result && !eroded) {
        if (!s.erode(1024)) {
            state.SkipWithError("the erosion did not run");
            return;
        }
        eroded = true;
    }
    auto c = s.client();
    const std::string path = "/api/view?detail=" + std::to_string(state.range(0));
    size_t bytes = 0;
    int flip = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Alternates 0.12 and 0.1, so successive edits in a run always change the value; the edit
        // itself is not timed.
        const bool changed = s.edit(c, "border_blending", flip++ % 2 ? "0.1" : "0.12");
        state.ResumeTiming();
        auto r = c.Get(path.c_str());
        if (!changed || !r || r->status != 200) {
            state.SkipWithError("the view was not answered");
            return;
        }
        bytes = r->body.size();
    }
    state.counters["MiB"] = double(bytes) / (1 << 20);
}

void BM_ViewOfTheInput(benchmark::State& state) {
    viewAfterChange(state, false);
}

void BM_ViewOfAResult(benchmark::State& state) {
    viewAfterChange(state, true);
}

void BM_PanelEditRoundTrip(benchmark::State& state) {
    Served& s = served();
    auto c = s.client();
    // The values alternate as in viewAfterChange, but here the edit is what is timed.
    int flip = 0;
    for (auto _ : state)
        if (!s.edit(c, "erosion_duration", flip++ % 2 ? "0.15" : "0.2")) {
            state.SkipWithError("the edit was refused");
            return;
        }
}

} // namespace

// The input must be measured before BM_ViewOfAResult erodes the shared studio. Real time is used
// because the work is done on the server's threads, which the benchmark thread's processor time
// would leave out.
BENCHMARK(BM_ViewOfTheInput)->Arg(512)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewOfAResult)->Arg(512)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelEditRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
