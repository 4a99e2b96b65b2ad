// The studio's API as the page uses it, against the built program: the
// panel drawn from the node's declarations, edits through the node's change
// handling, Erode with its progress stream, Abort, projects and the view.
#include "studio_fixture.h"

#include "host/app/input_shaders.h"
#include "host/app/network.h"
#include "host/app/registry.h"
#include "studio/panel_json.h"

#include <cmath>
#include <cstring>

namespace vantrel::test {
namespace {

// A Vantrel node of this process, placed as the studio places its own.
class LocalNode {
public:
    // The node stays null if the creation fails, and the error text is dropped, so a test has to
    // check the node before using it.
    LocalNode() : network(classes()) {
        std::string error;
        node = network.create("Vantrel", "Vantrel", host::Network::Creation::NewByUser, error);
    }
    static const host::ClassRegistry& classes() {
        // Built by the lambda on the first call and kept to the end of the process, so the plug-in
        // folder is loaded once however many LocalNodes are made.
        static const host::ClassRegistry registry = [] {
            host::ClassRegistry r;
            host::registerHostClasses(r);
            r.loadFolder(host::defaultPluginFolder());
            return r;
        }();
        return registry;
    }
    host::Network network;
    // Obtained from the network's create() and not deleted here.
    trBase* node = nullptr;
};

// The panel JSON holds every declaration of the node in order, as the node
// holds it now. The seed and the data file's name are drawn at random per
// node; only their kind is compared.
void expectPanelMatches(const json& panel, const trBase& node) {
    const json& items = panel["items"];
    const json& tabs = panel["tabs"];
    // Two cursors, because the JSON splits the node's single list: tabs go into an array of their
    // own, and everything else into "items" with the index of its tab.
    size_t at = 0, tab = 0;
    for (const trPanelItem& item : node.Panel()) {
        if (item.kind == trPanelItem::Kind::Tab) {
            ASSERT_LT(tab, tabs.size());
            EXPECT_EQ(tabs[tab]["label"], item.label);
            EXPECT_EQ(tabs[tab]["id"], item.identifier);
            ++tab;
            continue;
        }
        // Guards the index below. An ASSERT in a helper leaves only the helper, so the calling
        // test carries on with its next line.
        ASSERT_LT(at, items.size());
        const json& j = items[at++];
        SCOPED_TRACE(j.dump());
        // "tab" counts the tabs already passed: after the second it is 2 and the item belongs to
        // index 1. An item ahead of the first tab gets -1.
        EXPECT_EQ(j["tab"], int(tab) - 1);
        if (item.kind == trPanelItem::Kind::Layout) {
            EXPECT_EQ(j["type"], "layout");
            EXPECT_EQ(j["code"], item.code);
            const char* name = trGuiHintName(item.code);
            // A layout code without a name gives null, which the JSON carries as an empty string.
            EXPECT_EQ(j["name"], name ? name : "");
            EXPECT_EQ(j.contains("value"), item.hasValue);
            // Read only when it should be there: looking up a missing key in a const json object
            // is undefined, so the presence check comes first. The menu, slider and filter blocks
            // below follow the same order.
            if (item.hasValue) {
                EXPECT_EQ(j["value"], item.value);
            }
            continue;
        }
        if (item.kind == trPanelItem::Kind::Button) {
            EXPECT_EQ(j["type"], "button");
            EXPECT_EQ(j["name"], item.label);
            EXPECT_EQ(j["label"], item.button->caption);
            EXPECT_EQ(j["enabled"], item.button->enabled);
            continue;
        }
        const trParamInfo& p = node.ParamInfo(item.param);
        const std::string text = node.GetStringFromParam(item.param);
        // A parameter without a name is text on the panel. Its hint must be a string hint, as the
        // cast to a reference throws otherwise; style 4 is a heading, and every other style a
        // note.
        if (p.name.empty()) {
            const int style = dynamic_cast<const trStringHint&>(*p.hint).styleFlags;
            EXPECT_EQ(j["type"], style == 4 ? "heading" : "note");
            EXPECT_EQ(j["style"], style);
            EXPECT_EQ(j["text"], text);
            continue;
        }
        EXPECT_EQ(j["type"], "param");
        EXPECT_EQ(j["name"], p.name);
        EXPECT_EQ(j["kind"], studio::panelKindName(p.kind));
        // Without a display name the label falls back to the parameter's name.
        EXPECT_EQ(j["label"], p.displayName.empty() ? p.name : p.displayName);
        EXPECT_EQ(j["enabled"], p.guiEnabled);
        EXPECT_EQ(j["saved"], p.shouldBeSaved);
        if (p.name != "seed" && p.name != "datafile") {
            EXPECT_EQ(j["text"], text);
        }
        // The cast gives null for any other kind of hint, so the next line also demands that such
        // parameters have no "menu" key. A menu hint without items must leave the key out too.
        const auto* menu = dynamic_cast<const trIntHint*>(p.hint);
        EXPECT_EQ(j.contains("menu"), menu && !menu->items.empty());
        if (j.contains("menu")) {
            ASSERT_EQ(j["menu"].size(), menu->items.size());
            for (size_t k = 0; k < menu->items.size(); ++k) {
                EXPECT_EQ(j["menu"][k]["text"], menu->items[k].text);
                EXPECT_EQ(j["menu"][k]["value"], menu->items[k].value);
            }
        }
        const auto* slider = dynamic_cast<const trDoubleHint*>(p.hint);
        EXPECT_EQ(j.contains("slider"), slider != nullptr);
        if (slider) {
            // Each bound is optional by itself: a slider with a minimum but no maximum must have
            // "min" and lack "max", rather than carry a made-up limit.
            EXPECT_EQ(j["slider"].contains("min"), slider->hasMin);
            EXPECT_EQ(j["slider"].contains("max"), slider->hasMax);
            EXPECT_EQ(j["slider"].contains("focusPower"), slider->hasFocusPower);
            if (slider->hasMin) {
                EXPECT_EQ(j["slider"]["min"], slider->minValue);
            }
            if (slider->hasMax) {
                EXPECT_EQ(j["slider"]["max"], slider->maxValue);
            }
            if (slider->hasFocusPower) {
                EXPECT_EQ(j["slider"]["focusPower"], slider->focusPower);
            }
        }
        const auto* files = dynamic_cast<const trLinkHint*>(p.hint);
        EXPECT_EQ(j.contains("filters"), files != nullptr);
        if (files) {
            ASSERT_EQ(j["filters"].size(), files->filters.size());
            for (size_t k = 0; k < files->filters.size(); ++k) {
                EXPECT_EQ(j["filters"][k]["label"], files->filters[k].description);
                // The node holds the bare extension and the JSON a pattern, so "png" would become
                // "*.png". Only the first pattern of a filter is compared.
                EXPECT_EQ(j["filters"][k]["patterns"][0], "*." + files->filters[k].extension);
            }
        }
    }
    // The checks inside the loop catch a panel with too few entries; these two catch entries left
    // over that the node never declared.
    EXPECT_EQ(at, items.size());
    EXPECT_EQ(tab, tabs.size());
}

// Returns a copy of the first item with that name, or a null value when there is none. Items that
// have no name count as "" and are passed over.
json item(const json& panel, const std::string& name) {
    for (const json& i : panel["items"])
        if (i.value("name", "") == name)
            return i;
    return {};
}

TEST(StudioPanel, EqualsTheDeclarationsBeforeAndAfterAnEditThatTheNodeHandles) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    // The yardstick: a second node in this process that is given the same edits as the server's.
    // Both should declare the same panel after every step.
    LocalNode local;
    ASSERT_TRUE(local.node);

    const json before = studio.get("/api/nodes/Vantrel/panel");
    expectPanelMatches(before, *local.node);
    EXPECT_EQ(before["tabs"].size(), 8u);

    // The change handling of "rivers_mode" greys parameters, renames a menu
    // item and a display name: the panel follows the node, both ways.
    const json on = studio.edit("rivers_mode", "true")["panel"];
    // trWhoUser marks the edit as the user's, so the local node handles the change as the server's
    // node does; without it the two panels could drift apart.
    local.node->SetParamFromString("rivers_mode", "true", trWhoUser);
    expectPanelMatches(on, *local.node);
    EXPECT_FALSE(item(on, "erosion_duration")["enabled"]);
    EXPECT_TRUE(item(on, "render_water_surface")["enabled"]);
    EXPECT_EQ(item(on, "red")["menu"][0]["text"], "Banks map");
    EXPECT_EQ(item(on, "mask_by_deposition")["label"], "Mask by banks");
    const json off = studio.edit("rivers_mode", "false")["panel"];
    local.node->SetParamFromString("rivers_mode", "false", trWhoUser);
    expectPanelMatches(off, *local.node);
    EXPECT_TRUE(item(off, "erosion_duration")["enabled"]);
    EXPECT_FALSE(item(off, "render_water_surface")["enabled"]);
    EXPECT_EQ(item(off, "red")["menu"][0]["text"], "Deposition map");
    // The mode is back at its first value, yet the project stays dirty: the flag records that
    // edits were made and does not compare values.
    EXPECT_TRUE(studio.get("/api/state")["project"]["dirty"]);

    // Refusals carry the host's own text and change nothing.
    std::string hostError;
    // The local node refuses the same text first and so supplies the wording that the server's
    // answer must match exactly.
    EXPECT_FALSE(local.node->SetParamFromString("erosion_duration", "abc", trWhoUser, &hostError));
    const json refused = studio.edit("erosion_duration", "abc", 400);
    EXPECT_EQ(refused["error"], hostError);
    EXPECT_EQ(refused["name"], "erosion_duration");
    // Still the default, so the refused text left no trace on the server's node.
    EXPECT_EQ(item(studio.get("/api/nodes/Vantrel/panel"), "erosion_duration")["text"], "0.15");
    studio.edit("no_such_parameter", "1", 404);
    studio.edit("action", "erode", 400);
    studio.get("/api/nodes/nobody/panel", 404);
}

TEST(StudioRun, ErodeStreamsProgressToTheEndAndWritesTheDataFile) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    studio.edit("heightmap_resolution", "128");
    // Drawn at random for each node, so the name has to be read from the panel before the run; the
    // checks after it look for exactly this file.
    const std::string dataFile = item(studio.get("/api/nodes/Vantrel/panel"), "datafile")["text"];
    ASSERT_FALSE(dataFile.empty());
    const uint64_t revision = studio.get("/api/state")["viewRevision"];

    // Opened before the button is pressed. A reader that joined later could miss the first events
    // of a short run.
    EventReader events(studio);
    studio.post("/api/nodes/Vantrel/buttons/erode", json::object(), 202);
    ASSERT_TRUE(events.finished());
    const std::vector<json> finished = events.named("finished");
    // Exactly one closing event for one run; a second would make a listener take it for another
    // run.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["result"], "finished");
    const std::vector<json> progress = events.named("progress");
    ASSERT_FALSE(progress.empty());
    // The last report must reach the full 1000, so a progress bar does not stop short of its end
    // when the run is over.
    EXPECT_EQ(progress.back()["permille"], 1000);
    EXPECT_EQ(progress.back()["phase"], "eroding");
    EXPECT_EQ(progress.back()["title"], "Vantrel");
    bool logged = false;
    for (const json& log : events.named("log"))
        logged = logged || log["line"] == "Vantrel: eroding started...";
    EXPECT_TRUE(logged);

    EXPECT_TRUE(fs::is_regular_file(fs::path(studio.folder) / dataFile));
    // The list is compared whole, so the run must have left this one data file and no other.
    EXPECT_EQ(studio.get("/api/files?kind=datafile")["files"], json::array({dataFile}));
    const json state = studio.get("/api/state");
    EXPECT_FALSE(state["running"]);
    // Only growth is asked for, not a certain step: a changed number is enough to tell that the
    // view is out of date.
    EXPECT_GT(state["viewRevision"].get<uint64_t>(), revision);
}

TEST(StudioRun, AbortEndsARunAsAbortedWhileTheServerKeepsAnswering) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    // 1024 samples a side and a long duration keep the run going while the requests below are
    // made.
    studio.edit("heightmap_resolution", "1024");
    studio.edit("erosion_duration", "2");
    studio.get("/api/view?detail=64"); // a view to show while the run goes

    EventReader events(studio);
    studio.post("/api/nodes/Vantrel/buttons/erode", json::object(), 202);
    // Waits for the eroding phase and not just any progress, since sampling reports first. From
    // here on the run is known to be under way.
    ASSERT_TRUE(events.waitFor([&events] {
        for (const auto& [name, data] : events.events)
            if (name == "progress" && data["phase"] == "eroding")
                return true;
        return false;
    }));
    // While it runs: a second Erode and edits are refused, reading goes on.
    EXPECT_EQ(studio.post("/api/nodes/Vantrel/buttons/erode", json::object(), 409)["error"],
              "An erosion is already running");
    // An edit during the run is answered with 409 like the second Erode, so the parameters stay as
    // the run found them.
    studio.edit("seed", "7", 409);
    EXPECT_TRUE(studio.get("/api/state")["running"]);
    // item() gives null for a name it does not find, so this checks that the panel is still served
    // in full use, not merely answered.
    EXPECT_FALSE(item(studio.get("/api/nodes/Vantrel/panel"), "seed").is_null());
    auto c = studio.client();
    auto view = c.Get("/api/view?detail=64");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200);
    studio.get("/api/files?kind=datafile");

    studio.post("/api/abort", json::object());
    ASSERT_TRUE(events.finished());
    // An aborted run also ends with a single "finished" event; only its result tells it from a
    // completed one.
    ASSERT_EQ(events.named("finished").size(), 1u);
    EXPECT_EQ(events.named("finished")[0]["result"], "aborted");
    EXPECT_FALSE(studio.get("/api/state")["running"]);
}

TEST(StudioRun, SigtermDuringARunAbortsItAndEndsTheProgramCleanly) {
    ScratchFolder scratch;
    auto studio = std::make_unique<StudioServer>(scratch);
    ASSERT_TRUE(studio->ready());
    studio->edit("heightmap_resolution", "1024");
    studio->edit("erosion_duration", "2");
    {
        // Lives in a block of its own, so the reader is gone before the program's end is awaited
        // below.
        EventReader events(*studio);
        studio->post("/api/nodes/Vantrel/buttons/erode", json::object(), 202);
        ASSERT_TRUE(events.waitFor([&events] {
            for (const auto& [name, data] : events.events)
                if (name == "progress" && data["phase"] == "eroding")
                    return true;
            return false;
        }));
        studio->program->signal(SIGTERM);
        // The stream must still deliver the closing event after the signal, so the server may not
        // drop its listeners before the run has ended.
        EXPECT_TRUE(events.finished());
    }
    // Bounded by stopsWithin, so a program that ignores the signal fails the test and does not
    // hang it.
    const RunResult r = studio->program->wait(stopsWithin);
    studio->program.reset();
    // Status 0 means that the program handled the signal and left by itself; the log text shows
    // that the run was aborted on the way.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Vantrel: eroding aborted"), std::string::npos) << r.err;
}

TEST(StudioProject, SaveAndReopenRoundTrip) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    // The values differ from the defaults, as with 0.3 against 0.15 for the duration, so a project
    // that failed to store them would show.
    studio.edit("seed", "4242");
    studio.edit("erosion_duration", "0.3");
    studio.edit("heightmap_position", "100,-50");
    studio.edit("heightmap_resolution", "64");
    {
        EventReader events(studio);
        studio.post("/api/nodes/Vantrel/buttons/erode", json::object(), 202);
        ASSERT_TRUE(events.finished());
    }
    auto c = studio.client();
    // Kept as raw bytes, to be compared with the view after the project has been reopened.
    auto eroded = c.Get("/api/view?detail=32");
    ASSERT_TRUE(eroded);
    const json saved = studio.post("/api/project/save", {{"path", "p.json"}});
    EXPECT_EQ(saved["state"]["project"]["path"], "p.json");
    EXPECT_FALSE(saved["state"]["project"]["dirty"]);
    EXPECT_TRUE(fs::is_regular_file(fs::path(studio.folder) / "p.json"));

    // A new project puts the defaults back, which the next line confirms. What the panel shows
    // after the open can then only come from the file.
    studio.post("/api/project/new", {{"input", "demo"}});
    EXPECT_EQ(item(studio.get("/api/nodes/Vantrel/panel"), "erosion_duration")["text"], "0.15");
    const json opened = studio.post("/api/project/open", {{"path", "p.json"}});
    EXPECT_EQ(item(opened["panel"], "seed")["text"], "4242");
    EXPECT_EQ(item(opened["panel"], "erosion_duration")["text"], "0.3");
    // The text "100,-50" is held as two numbers, so the JSON value is an array and not the string
    // that was typed.
    EXPECT_EQ(item(opened["panel"], "heightmap_position")["value"], json::array({100, -50}));
    EXPECT_EQ(opened["state"]["project"]["path"], "p.json");
    EXPECT_FALSE(opened["state"]["project"]["dirty"]);
    // The result came back from the data file written at the save.
    auto reopened = c.Get("/api/view?detail=32");
    ASSERT_TRUE(reopened);
    // Byte for byte the same grid, so the eroded result was restored and not just the parameters.
    EXPECT_EQ(reopened->body, eroded->body);

    // Saving over another existing file needs the word; the project's own
    // file is saved over without it.
    studio.post("/api/project/save", {{"path", "q.json"}});
    // Saving as q.json made that the project's own file. Opening p.json again turns q.json into a
    // different existing file, which is what the 409 below needs.
    studio.post("/api/project/open", {{"path", "p.json"}});
    studio.post("/api/project/save", {{"path", "q.json"}}, 409);
    studio.post("/api/project/save", {{"path", "q.json"}, {"overwrite", true}});
    // No path is given, so the save goes to the file the project already has, and no "overwrite"
    // is asked for.
    studio.post("/api/project/save", json::object());
    studio.post("/api/project/open", {{"path", "missing.json"}}, 404);
}

TEST(StudioView, GridCoversTheAreaWithItsMarginInTheDocumentedLayout) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    auto c = studio.client();
    auto r = c.Get("/api/view?detail=64");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const std::string& b = r->body;
    const size_t cells = 64 * 64;
    // A header of 64 bytes, then four bytes of height and three of normal for each of 4096 cells:
    // 64 + 16384 + 12288 = 28736 bytes.
    ASSERT_EQ(b.size(), 64 + cells * 4 + cells * 3); // no colours: maps are off
    EXPECT_EQ(b.substr(0, 4), "VTV1");
    uint32_t side = 0, flags = 0;
    float header[5];
    // Copied out with memcpy because the body is a string of characters and gives no promise of
    // alignment. The side lies at offset 4, the flags at 8 and five floats from 12 up to 32.
    std::memcpy(&side, b.data() + 4, 4);
    std::memcpy(&flags, b.data() + 8, 4);
    std::memcpy(header, b.data() + 12, sizeof header);
    EXPECT_EQ(side, 64u);
    EXPECT_EQ(flags, 0u);
    // The node's default area, 10000 around the origin, and half as much
    // again around it.
    EXPECT_EQ(header[0], -7500.0f);
    EXPECT_EQ(header[1], -7500.0f);
    // One and a half times 10000 is 15000, and half of that lies on either side of the origin,
    // hence the corner at -7500.
    EXPECT_EQ(header[2], 15000.0f);
    std::vector<float> heights(cells);
    std::memcpy(heights.data(), b.data() + 64, cells * 4);
    const auto [lo, hi] = std::minmax_element(heights.begin(), heights.end());
    // The header's bounds must equal the lowest and highest height exactly, so they come from the
    // same values that are sent.
    EXPECT_EQ(*lo, header[3]);
    EXPECT_EQ(*hi, header[4]);
    EXPECT_LT(*lo, *hi);
    // The normals follow the heights, three signed bytes each, and the second is the vertical one.
    // The cast is needed because plain char may be unsigned, and a negative value would then look
    // positive.
    const int8_t up = static_cast<int8_t>(b[64 + cells * 4 + 1]);
    EXPECT_GT(up, 0); // normals point up

    // Maps on: colours follow.
    studio.edit("enable_maps", "true");
    r = c.Get("/api/view?detail=64");
    ASSERT_TRUE(r);
    // Three more bytes per cell for the colours: 64 + 16384 + 24576 = 41024 bytes.
    EXPECT_EQ(r->body.size(), 64 + cells * 4 + cells * 6);
    // Two numbers beyond either end of the accepted range, a word and a negative number: each is
    // refused with 400 and not clamped to the nearest size.
    for (const char* detail : {"8", "4096", "abc", "-1"})
        studio.get(std::string("/api/view?detail=") + detail, 400);
}

TEST(StudioRender, SavesTheStillInTheFolderAndKeepsAnExistingOne) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    const json still = {{"width", 64}, {"height", 36}, {"file", "stills/a.png"}};
    // The folder for the stills is made beforehand, so the render finds it in place.
    fs::create_directories(fs::path(studio.folder) / "stills");
    EXPECT_EQ(studio.post("/api/render", still)["url"], "/api/files/stills/a.png");
    // Read from the disk and not from the answer, so the file itself must be a complete image of
    // the size asked for.
    const PngImage image = readTestPng(studio.folder + "/stills/a.png");
    EXPECT_TRUE(image.ok);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 36u);
    EXPECT_EQ(studio.get("/api/files?kind=render")["files"], json::array({"stills/a.png"}));
    studio.post("/api/render", still, 409);
    // A copy of the refused request with one key added, so "overwrite" alone makes the difference
    // between 409 and success.
    json replace = still;
    replace["overwrite"] = true;
    studio.post("/api/render", replace);
    // Three requests that cannot give an image: no width, a name that does not end in .png, and a
    // camera placed on its own target, which leaves it no direction to look in.
    studio.post("/api/render", {{"width", 0}, {"height", 36}, {"file", "b.png"}}, 400);
    studio.post("/api/render", {{"file", "b.txt"}}, 400);
    studio.post("/api/render",
                {{"camera", {{"position", {1, 2, 3}}, {"target", {1, 2, 3}}}}, {"file", "c.png"}},
                400);
    studio.get("/api/files?kind=everything", 400);
}

} // namespace
} // namespace vantrel::test
