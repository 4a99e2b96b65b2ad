/*
 * Drives sessions in this process, with no server in between. All tests but the thread-count one
 * begin with smallNetwork(), which builds a network from text assignments; they then edit
 * parameters as text, press buttons or call erode(), and read the effect back through the panel,
 * the sinks, the written files or the sampled surface. Every test makes its own session, so no
 * network carries over, while trSettings() is read without a session. Outputs, project and surface
 * are asked for after a run has finished.
 */
#include "session/session.h"

#include "host/host_settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <sched.h>
#include <thread>

using namespace vantrel;
using namespace vantrel::session;
using vantrel::test::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// ASSERT macros need a function that returns void, so a failed create is recorded here with the
// status text and does not end the test by itself.
std::unique_ptr<Session> newSession() {
    Status status;
    std::unique_ptr<Session> s = Session::create({}, status);
    EXPECT_TRUE(s) << status.error;
    return s;
}

// A small, quick network: the demo terrain under a node of 64 cells.
std::unique_ptr<Session> smallNetwork(std::vector<std::string> extra = {}) {
    std::unique_ptr<Session> s = newSession();
    std::vector<std::string> assignments{"heightmap_resolution=64", "seed=7",
                                         "erosion_duration=0.05"};
    // The extras go in after the defaults, so a test may name a parameter again:
    // AbortFromAnotherThread passes heightmap_resolution=512 behind the 64 set here and counts on
    // the later one.
    assignments.insert(assignments.end(), extra.begin(), extra.end());
    const Status built = s->newNetwork({}, assignments);
    EXPECT_TRUE(built) << built.error;
    return s;
}

// The result points into the panel's own entries, so it holds only until that panel is assigned
// anew or destroyed. A button can be found by its identifier as well as its name; null means no
// entry matched.
const host::PanelEntry* findEntry(const host::PanelModel& panel, const std::string& name) {
    for (const host::PanelEntry& e : panel.entries)
        if (e.name == name || (e.kind == host::PanelEntry::Kind::Button && e.identifier == name))
            return &e;
    return nullptr;
}

} // namespace

// Text as the live node's parameters read it: every kind, menus by value or
// item text; slider ranges do not limit.
TEST(SessionParameters, TextOfEveryKindReadsOnTheLiveNode) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected; // the value as text afterwards
    };
    // The expected text is the parameter's own way of writing the value, not an echo: "2.5e4"
    // comes back as 25000 and "0" for a toggle as false. Menus come back as the item's number, so
    // "B" gives 1 and "Wear map" gives 2.
    const Case cases[] = {
        {"seed", "-5", "-5"},
        {"erosion_duration", "0.3", "0.3"},
        {"heightmap_size", "2.5e4", "25000"},
        {"downcutting", "-1", "-1"},
        {"laminar_flow", "true", "true"},
        {"normalize_wear_map", "0", "false"},
        {"export_maps", "out/[map].png", "out/[map].png"},
        {"heightmap_position", "1200.5,-30", "1200.5,-30"},
        {"heightmap_resolution", "16384", "16384"},
        {"thermal_erosion_model", "B", "1"},
        {"red", "Wear map", "2"},
        {"masking_mode", "3", "3"},
    };
    std::unique_ptr<Session> s = smallNetwork();
    trBase* node = s->vantrelNode();
    ASSERT_TRUE(node);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check sees the whole NAME=VALUE text as a command line would give it; the value
        // itself is stored by the node calls below.
        EXPECT_TRUE(s->checkAssignment(std::string(c.name) + "=" + c.text));
        // Read without the change handler, which would build a grid of the
        // resolution.
        const int index = node->FindParam(c.name);
        trParamValue value;
        std::string error;
        ASSERT_TRUE(node->ParamValueFromString(index, c.text, value, &error)) << error;
        // The variant already holds the type that suits the parameter, and the visit hands it to
        // SetParam in that type. The closing false is what keeps the change handler out.
        std::visit([&](const auto& v) { node->SetParam(index, v, trWhoUser, false); }, value);
        EXPECT_EQ(node->GetStringFromParam(index), c.expected);
    }
    EXPECT_TRUE(s->checkAssignment("mask_shader=mask.png")); // a file on the command line
}

TEST(SessionParameters, RejectedAssignmentsNameTheParameterAndChangeNothing) {
    // The first three rows fail before any value is read: an unknown name, no equals sign, and an
    // empty name. The others have a known name and a value its kind cannot take, and the message
    // quotes both.
    const std::pair<const char*, const char*> cases[] = {
        {"no_such=1", "unknown parameter \"no_such\""},
        {"seed", "is not NAME=VALUE"},
        {"=5", "is not NAME=VALUE"},
        {"seed=1.5", "\"seed\": \"1.5\" is not a 32-bit integer"},
        {"erosion_duration=inf", "\"erosion_duration\": \"inf\" is not a finite number"},
        {"laminar_flow=yes", "\"laminar_flow\": \"yes\" is neither true nor false"},
        {"heightmap_position=5", "\"heightmap_position\": \"5\" is not X,Z"},
        {"heightmap_resolution=500", "\"heightmap_resolution\": \"500\" is not one of its menu"},
        {"thermal_erosion_model=D", "\"thermal_erosion_model\": \"D\" is not one of its menu"},
    };
    std::unique_ptr<Session> s = smallNetwork();
    // Copied before the refusals, so that the comparison at the end has the old value, 7 from
    // smallNetwork(), to hold against the live one.
    const std::string seedBefore = *s->parameter("Vantrel", "seed");
    for (const auto& [assignment, message] : cases) {
        SCOPED_TRACE(assignment);
        const Status checked = s->checkAssignment(assignment);
        EXPECT_FALSE(checked);
        // Besides the error text, every refused assignment must carry the usage flag, which lets a
        // caller tell wrong input from other failures.
        EXPECT_TRUE(checked.usage);
        EXPECT_NE(checked.error.find(message), std::string::npos) << checked.error;
    }
    // Unlike the check above, setParameter() would store the value if it took it, so this is the
    // call that could disturb the seed.
    const Status edit = s->setParameter("Vantrel", "seed", "abc");
    EXPECT_FALSE(edit);
    EXPECT_NE(edit.error.find("\"seed\""), std::string::npos) << edit.error;
    EXPECT_EQ(*s->parameter("Vantrel", "seed"), seedBefore);
    EXPECT_FALSE(s->setParameter("nobody", "seed", "1"));
}

// The panel as data, from the node's live declarations, and as it changes
// with an edit.
TEST(SessionPanel, LiveDeclarationsAsData) {
    std::unique_ptr<Session> s = smallNetwork();
    std::optional<host::PanelModel> panel = s->panel("Vantrel");
    ASSERT_TRUE(panel);
    int tabs = 0;
    bool sameRow = false, heading = false;
    for (const host::PanelEntry& e : panel->entries) {
        // The comparison counts as 0 or 1, so the sum is the number of tabs.
        tabs += e.kind == host::PanelEntry::Kind::Tab;
        sameRow = sameRow || e.codeName == "same_row";
        heading =
            heading || (e.kind == host::PanelEntry::Kind::Heading && e.label == "Downcutting");
    }
    EXPECT_EQ(tabs, 8);
    EXPECT_TRUE(sameRow);
    EXPECT_TRUE(heading);
    const host::PanelEntry* erode = findEntry(*panel, "erode");
    ASSERT_TRUE(erode);
    EXPECT_EQ(erode->label, "Erode");
    const host::PanelEntry* scale = findEntry(*panel, "erosion_scale");
    // The slider is tested along with the entry because the next line reads through both.
    ASSERT_TRUE(scale && scale->slider);
    EXPECT_EQ(scale->slider->max, 20000);

    ASSERT_TRUE(s->setParameter("Vantrel", "rivers_mode", "true"));
    // panel() returns its model by value, so the copy fetched earlier would not show the edit.
    // Fetching it again also ends the use of the pointers found in the old one.
    panel = s->panel("Vantrel");
    EXPECT_TRUE(findEntry(*panel, "render_water_surface")->enabled);
    EXPECT_FALSE(findEntry(*panel, "erosion_duration")->enabled);
    ASSERT_TRUE(s->setParameter("Vantrel", "rivers_mode", "false"));
    panel = s->panel("Vantrel");
    // Turning the mode off has to undo the greying, which shows that the flags follow the value
    // and are not just set once.
    EXPECT_FALSE(findEntry(*panel, "render_water_surface")->enabled);
    EXPECT_FALSE(s->updateNotice().available); // no update service asked
}

TEST(SessionButtons, PressesAndRefusals) {
    std::unique_ptr<Session> s = smallNetwork();
    const ButtonResult about = s->pressButton("Vantrel", "about");
    ASSERT_TRUE(about.status) << about.status.error;
    ASSERT_EQ(about.messages.size(), 1u);
    EXPECT_EQ(about.messages[0], std::string("Vantrel v") + VANTREL_VERSION);
    const std::string seed = *s->parameter("Vantrel", "seed");
    ASSERT_TRUE(s->pressButton("Vantrel", "random_seed").status);
    ASSERT_TRUE(s->pressButton("Vantrel", "random_seed").status);
    // Compared with the seed from before both presses, so the outcome of the first press alone is
    // not looked at.
    EXPECT_NE(*s->parameter("Vantrel", "seed"), seed);
    const ButtonResult none = s->pressButton("Vantrel", "download"); // no update notice
    EXPECT_FALSE(none.status);
    EXPECT_TRUE(none.status.usage);
}

// A run with its progress and log sinks, a second press with nothing due, and
// an abort from the progress sink.
TEST(SessionRun, ProgressLogAndAbort) {
    std::unique_ptr<Session> s = smallNetwork();
    // One mutex guards both vectors, so the sinks do not depend on which thread calls them. The
    // reads further down take no lock, since they come after erode() has returned.
    std::mutex mutex;
    std::vector<Progress> reports;
    std::vector<std::string> lines;
    RunSinks sinks;
    sinks.progress = [&](const Progress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    };
    sinks.log = [&](trMessageKind, std::string_view text) {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    };
    // Assignments given while the network is built do not count as edits; a later setParameter()
    // does, as the check before the second run shows.
    EXPECT_FALSE(s->dirty());
    const RunResult run = s->erode(sinks);
    EXPECT_EQ(run.outcome, RunOutcome::Finished) << run.message;
    EXPECT_FALSE(s->running());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().title, "Vantrel");
    EXPECT_EQ(reports.back().phase, Phase::Eroding);
    for (const Progress& p : reports) {
        // Progress is in thousandths: 0 is the start and 1000 the end, and a report outside that
        // range fails.
        EXPECT_GE(p.permille, 0);
        EXPECT_LE(p.permille, 1000);
        EXPECT_GE(p.elapsedSeconds, 0);
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Vantrel: sampling started...");
    // Nothing was edited since the finished run, so the same call must notice that and not erode
    // again.
    EXPECT_EQ(s->erode(sinks).outcome, RunOutcome::NothingDue);

    // A grid that takes long enough to report before it is done.
    ASSERT_TRUE(s->setParameter("Vantrel", "heightmap_resolution", "512"));
    ASSERT_TRUE(s->setParameter("Vantrel", "erosion_duration", "0.5"));
    EXPECT_TRUE(s->dirty());
    Session* raw = s.get();
    // Emptied so that the aborted line searched for below can only come from the coming run; the
    // log sink still appends to this vector.
    lines.clear();
    // The abort is called from inside the run's own callback, before erode() has returned, so
    // abort() may only ask for the end and not wait for it. It is repeated with every further
    // report, which must do no harm.
    sinks.progress = [raw](const Progress&) { raw->abort(); };
    const RunResult aborted = s->erode(sinks);
    EXPECT_EQ(aborted.outcome, RunOutcome::Aborted);
    // The first report already aborts, so the run is expected to stop while it samples and never
    // to reach the eroding phase.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Vantrel: sampling aborted") != lines.end());
    // The next run starts afresh.
    ASSERT_TRUE(s->setParameter("Vantrel", "heightmap_resolution", "64"));
    // No sinks are passed here, so a run must also work without them, and the earlier abort
    // request must not linger.
    EXPECT_EQ(s->erode().outcome, RunOutcome::Finished);
}

// The outputs all or nothing, a project that names them, and the dirty flag
// across save and load.
TEST(SessionOutputs, WrittenOnceThenRefusedAndSavedAsAProject) {
    ScratchFolder scratch;
    std::unique_ptr<Session> s = smallNetwork();
    ASSERT_EQ(s->erode().outcome, RunOutcome::Finished);
    const OutputResult written = s->writeOutputs({scratch / "out"});
    ASSERT_TRUE(written.ok()) << (written.errors.empty() ? "" : written.errors[0]);
    EXPECT_EQ(written.written.size(), 10u);
    for (const std::string& file : written.written)
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    // The same folder a second time: the whole set is refused because of what the first call left
    // there.
    const OutputResult again = s->writeOutputs({scratch / "out"});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.errors[0].find("already holds the outputs of a run"), std::string::npos);

    ASSERT_TRUE(s->saveProject(scratch / "p.json"));
    EXPECT_FALSE(s->dirty());
    // A fresh session knows nothing of the run, so whatever it shows has to come from the project
    // file and the data file it names.
    std::unique_ptr<Session> loaded = newSession();
    ASSERT_TRUE(loaded->loadProject(scratch / "p.json"));
    EXPECT_FALSE(loaded->dirty());
    // The saved parameter names the copy in the output folder by its absolute path, not the name
    // the node had before the outputs were written.
    EXPECT_EQ(*loaded->parameter("Vantrel", "datafile"),
              fs::absolute(scratch / "out/erosion.erd").string());
    DataFileResult result;
    ASSERT_TRUE(loaded->readNodeResult("Vantrel", result));
    // 64 is the resolution smallNetwork() set, so the layer read back is the one eroded above.
    EXPECT_EQ(result.layer->resolution, 64);
}

// The network's last shader on a grid over the node's area: finite heights,
// unit normals, colours.
TEST(SessionSurface, GridOverTheNodesArea) {
    std::unique_ptr<Session> s = smallNetwork({"heightmap_size=2000"});
    ASSERT_EQ(s->erode().outcome, RunOutcome::Finished);
    Surface surface;
    ASSERT_TRUE(s->surface({17, 100}, surface));
    EXPECT_EQ(surface.detail, 17);
    // Half of heightmap_size 2000 is 1000, and the margin of 100 puts the first sample at -1100.
    // The side is then 2200 long, and 17 samples leave 16 steps of 137.5 between them.
    EXPECT_DOUBLE_EQ(surface.x0, -1100);
    EXPECT_DOUBLE_EQ(surface.step, 2200.0 / 16);
    ASSERT_EQ(surface.heights.size(), 17u * 17u);
    ASSERT_EQ(surface.colours.size(), 3u * 17u * 17u);
    for (size_t i = 0; i < surface.heights.size(); ++i) {
        EXPECT_TRUE(std::isfinite(surface.heights[i]));
        const float* n = &surface.normals[3 * i];
        // The squared length is compared with 1, which needs no square root as a unit vector has 1
        // for both.
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-4f);
    }
    // One sample a side leaves no step, since the length is divided by the count less one; such a
    // grid is refused.
    EXPECT_FALSE(s->surface({1}, surface));
}

// As a server runs it: Erode on a thread of its own, abort and the state
// asked from another.
TEST(SessionRun, AbortFromAnotherThread) {
    std::unique_ptr<Session> s = smallNetwork({"heightmap_resolution=512", "erosion_duration=0.5"});
    // Written by the run's progress sink and read by this thread, so it is atomic. The result
    // beside it is a plain object and may be read only after the join.
    std::atomic<bool> reported{false};
    RunResult result;
    std::thread run([&] {
        result = s->erode({[&reported](const Progress&) { reported = true; }, {}});
    });
    // Waits for a first report, because an abort sent before erode() has begun would not show that
    // a run in progress can be stopped. The larger grid and longer duration give the run time to
    // be caught.
    while (!reported.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(s->running());
    s->abort();
    run.join();
    EXPECT_EQ(result.outcome, RunOutcome::Aborted);
    EXPECT_FALSE(s->running());
}

// The run's thread count reaches the node through the host's settings; the
// process stays free to run on every CPU it had, so that runs started
// together spread over the machine.
TEST(SessionSettings, ThreadsGoThroughTheHostNotTheCpuMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    Options options;
    options.run.threads = 1;
    Status status;
    std::unique_ptr<Session> s = Session::create(options, status);
    ASSERT_TRUE(s) << status.error;
    EXPECT_EQ(trSettings().threads, 1);
    // Starts from the settings in force and changes the thread count alone, so the other fields
    // keep their values.
    RunSettings more = s->runSettings();
    more.threads = 2;
    ASSERT_TRUE(s->setRunSettings(more));
    EXPECT_EQ(trSettings().threads, 2);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    // The mask is taken before the session exists and again after two changes of the count, so
    // neither creating the session nor changing its settings may narrow it.
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    // trSettings() is reached without a session, so a count left at 2 could carry over to tests
    // that run later in this process.
    more.threads = 0;
    ASSERT_TRUE(s->setRunSettings(more));
}
