/*
 * Ties the host's node interface to the erosion state. The constructor declares the panel from the
 * parameter table; afterwards parameter and upstream changes mostly just raise needsSampling and
 * needsErosion, and the erode button or prepareRender turns these into work by calling erodeNow.
 * The values record is what the settings are derived from, so code here updates it before it calls
 * SetParam, whose handler may read it again. The layer is owned by the node and only pointed at by
 * the erosion state, so the two pointers must be set and cleared together.
 */
#include "node/erosion_shader.h"

#include "host/engine_log.h"
#include "host/written_results.h"
#include "io/export.h"
#include "node/download_page.h"
#include "node/parameters.h"
#include "node/progress_window.h"
#include "node/update_check.h"
#include "terrain/displacement.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <string_view>
#include <thread>

namespace vantrel {

namespace {

// Holds 36 characters, the count that the modulus in OnParamChanged relies on when it picks
// letters for a generated file name.
constexpr const char* dataFileAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Render and input/output parameters: changing one never marks the
// simulation for recalculation.
constexpr std::string_view renderAndFileParameters[] = {
    "render_original_hf_details",
    "render_water_surface",
    "water_level_adjust",
    "action",
    "enable_maps",
    "red",
    "green",
    "blue",
    "border_blending",
    "render_outer_terrain",
    "outer_displacement_offset",
    "auto_calculate",
    "mask_by_deposition",
    "mask_by_flows",
    "datafile",
    "write_erosion_data_on_eroding_if_file_is_absent",
    "read_erosion_data_on_project_loading",
    "read_now",
    "export_maps",
    "normalize_deposition_map",
    "normalize_wear_map",
};

// The list names the exceptions, so a parameter that is added to the table and not to the list
// counts as a simulation parameter, and changing it sets needsErosion.
bool isSimulationParameter(std::string_view name) {
    return std::find(std::begin(renderAndFileParameters), std::end(renderAndFileParameters),
                     name) == std::end(renderAndFileParameters);
}

// Seconds since 1970 mixed with the generator's own next value, so that two
// seeds drawn in the same second still differ.
void reseedGlobalRandom() {
    // The sum is made in 64 bits and cut to its low 32, so a large time value only wraps.
    trGlobalRand.Seed(uint32_t(uint64_t(std::time(nullptr)) + trGlobalRand.Int()));
}

// The hint object of the node for a hint of the table; table entries that
// share a hint share the node's object too.
template <class Hint, class Description>
Hint& hintFor(std::vector<std::pair<const void*, std::unique_ptr<trBase>>>& hints,
              const Description* description) {
    // The key is the address of the table's description object, not its contents: two equal
    // descriptions at different addresses get two hint objects. The cast is unchecked, so one
    // description must be asked for with the same Hint type each time.
    for (auto& [key, hint] : hints)
        if (key == description)
            return static_cast<Hint&>(*hint);
    // The vector holds pointers, so a reference returned earlier stays valid when the vector
    // grows.
    hints.emplace_back(description, std::make_unique<Hint>());
    return static_cast<Hint&>(*hints.back().second);
}

} // namespace

// Asks the affinity mask first and the standard library second; an empty mask or a failed call
// leads to the second way.
int32_t hardwareThreadCount() {
    // The hardware threads this process may run on, which a host may narrow.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return int32_t(CPU_COUNT(&set));
    // The standard lets this return 0 when the number is not known, hence the floor of 1.
    unsigned n = std::thread::hardware_concurrency();
    return n ? int32_t(n) : 1;
}

std::string durationText(double elapsed) {
    // The seconds keep their fraction and are padded to five characters, so 5.5 s ends in "05.50".
    ElapsedTime t = splitElapsed(elapsed);
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%05.2f", t.hours, t.minutes, t.seconds);
    return text;
}

// Builds the fixed tail first and gives the name what is left of 79 characters. For the phase
// "eroding" and 3725.5 s the tail is 5 + 7 + 11 + 11 = 34 characters, so the name keeps at most
// 45.
std::string finishedLine(const char* nodeName, const char* phase, double elapsed) {
    constexpr size_t longest = 79;
    const std::string rest = std::string(": ...") + phase + " finished: " + durationText(elapsed);
    std::string name = nodeName;
    // The sizes are unsigned: without the inner test a tail longer than 79 would wrap the
    // subtraction to a huge length. In that case the name is dropped and the tail stays whole.
    if (name.size() + rest.size() > longest)
        name.resize(rest.size() < longest ? longest - rest.size() : 0);
    return name + rest;
}

// ---- Buttons ----

void RandomSeedButton::Pressed() {
    reseedGlobalRandom();
    // The mask keeps the low 16 bits, so a seed lies between 0 and 65535, the same range as the
    // one drawn in the constructor.
    node->SetParam("seed", int32_t(trGlobalRand.Int() & 0xffffu), trWhoUserIndirect, true);
}

void DownloadButton::Pressed() {
    openDownloadPage(trSettings().downloadPage);
}

void ErodeButton::Pressed() {
    // Nothing is eroded here directly: the "action" branch of OnParamChanged recognises the word
    // and calls erodeNow.
    node->SetParam("action", "erode", trWhoUser, true);
}

void AboutButton::Pressed() {
    trInfoMsg("Vantrel v%s", pluginVersion);
}

// ---- Construction ----

ErosionShader::ErosionShader()
    : randomSeedButton(this), downloadButton(this), erodeButton(this), aboutButton(this) {
    // The engine and the files write their lines to the host's log.
    useHostMessageLog();
    // Must come before declareParameters, which reads updateAvailable to decide whether the
    // notices go into the panel.
    updateAvailable = checkForUpdate(trSettings().updateHost);
    headingHint.SetStyleFlags(4);
    noteHint.SetStyleFlags(1);

    reseedGlobalRandom();
    // Drawn before the parameters are declared, because declareParameters passes this value on as
    // the default of "seed".
    values.seed = int32_t(trGlobalRand.Int() & 0xffffu);
    declareParameters();

    // The level-0 layer is made when it is first used (ensureLayer): a node
    // that is only looked at holds no grids.
    erosion = std::make_unique<Erosion>(this);
    // declareParameters has set threadCount by now, on reaching "heightmap_resolution"; copied any
    // earlier it would still be 1.
    erosion->threadCount = threadCount;
    erosion->resolution = values.heightmap_resolution;
    erosion->fluvialLevels = 1.0;
}

// Maps the button names used in the panel steps to the node's own button objects. A name that
// matches none of the first three gives the About button, so a misspelt name shows up as a second
// About.
trGuiPushButton* ErosionShader::buttonNamed(std::string_view name) {
    if (name == "random_seed")
        return &randomSeedButton;
    if (name == "erode")
        return &erodeButton;
    if (name == "download")
        return &downloadButton;
    return &aboutButton;
}

// Walks the table once, in order. For each entry it issues the layout steps, then the tab change,
// then the parameter itself, so the order of the table is the order of the host calls.
void ErosionShader::declareParameters() {
    const ParameterTab* tab = nullptr;
    auto declareSteps = [this](std::span<const PanelStep> steps) {
        for (const PanelStep& step : steps) {
            switch (step.kind) {
            case PanelStep::Kind::Layout:
                // A negative value means that the layout code takes no argument.
                if (step.value < 0)
                    Gui(step.code);
                else
                    Gui(step.code, step.value);
                break;
            case PanelStep::Kind::Heading:
                // The host is handed a reference to the new label. A deque leaves its existing
                // elements in place when it grows at the end; a vector could move them.
                Param("", labels.emplace_back(), step.text, &headingHint);
                break;
            case PanelStep::Kind::Note:
                Param("", labels.emplace_back(), step.text, &noteHint);
                break;
            case PanelStep::Kind::Button:
                PushButton(buttonNamed(step.text), step.text);
                break;
            case PanelStep::Kind::UpdateNotice:
                // Leaves the whole step out, its layout codes included, so that no empty row
                // remains when there is no update.
                if (!updateAvailable)
                    break;
                Gui(step.code);
                // The second code is optional: updateNotice(trGuiGap, trGuiFill) issues both,
                // updateNotice(trGuiFill) only the first.
                if (step.value >= 0)
                    Gui(step.value);
                Param("", updateNoticeLabel, updateNoticeText, &noteHint);
                Gui(trGuiSameRow);
                Gui(trGuiNarrow);
                PushButton(&downloadButton, "download");
                break;
            }
        }
    };

    for (const ParameterDescription& p : nodeParameters()) {
        // These steps run before the tab changes, so they still land in the tab of the previous
        // entry. That is how an update notice attached to the first Fluvial parameter closes the
        // Heightmap tab.
        declareSteps(p.before);
        if (p.tab && p.tab != tab)
            GuiTab(p.tab->label, p.tab->identifier);
        // Remembered by address, so a tab is opened once for a run of neighbouring entries; an
        // entry placed away from its tab's others would open the tab again.
        tab = p.tab;

        trBase* hint = nullptr;
        if (p.hint) {
            // Both angle parameters share one hint; the second pass sets the same limits on the
            // same object again.
            auto& h = hintFor<trDoubleHint>(hints, p.hint);
            if (p.hint->hasMin)
                h.SetParam("min_value", p.hint->minValue, this, true);
            if (p.hint->hasMax)
                h.SetParam("max_value", p.hint->maxValue, this, true);
            if (p.hint->hasFocusPower)
                h.SetParam("focus_power", p.hint->focusPower, this, true);
            hint = &h;
        } else if (p.menu) {
            // The menu for the three colour channels is filled when "red" is declared; "green" and
            // "blue" find its items there and reuse the object.
            auto& h = hintFor<trIntHint>(hints, p.menu);
            if (h.items.empty())
                for (size_t i = 0; i < p.menu->items.size(); ++i)
                    h.SetMenuItemTextAndValue(int(i), p.menu->items[i].text,
                                              p.menu->items[i].value);
            hint = &h;
        } else if (p.fileFilter) {
            // The data file and "read_now" share one filter object, so the filter is added only
            // the first time.
            auto& h = hintFor<trLinkHint>(hints, p.fileFilter);
            if (h.filters.empty())
                h.AddFileFilter(p.fileFilter->description, p.fileFilter->extension);
            hint = &h;
        }

        // The record's initial values are the defaults.
        const ParameterValues defaults;
        // The kind decides which alternative of the member variant is taken; std::get throws if
        // the two disagree in a table entry. Bool, node link and vector parameters are declared
        // without a hint.
        switch (p.kind) {
        case ParameterKind::Int: {
            // The seed's default is the one drawn above.
            auto member = std::get<int32_t ParameterValues::*>(p.member);
            Param(p.name, values.*member,
                  member == &ParameterValues::seed ? values.seed : defaults.*member, hint);
            break;
        }
        case ParameterKind::Double: {
            auto member = std::get<double ParameterValues::*>(p.member);
            Param(p.name, values.*member, defaults.*member, hint);
            break;
        }
        case ParameterKind::Bool: {
            auto member = std::get<bool ParameterValues::*>(p.member);
            Param(p.name, values.*member, defaults.*member);
            break;
        }
        case ParameterKind::String: {
            auto member = std::get<std::string ParameterValues::*>(p.member);
            Param(p.name, values.*member, (defaults.*member).c_str(), hint);
            break;
        }
        case ParameterKind::File: {
            const std::string& path = defaults.*std::get<std::string ParameterValues::*>(p.member);
            // The host's file objects are separate members, so the entry is matched to one by
            // hand: a reading file is readNow, "datafile" is datafile, and any other writing file
            // would be bound to exportMaps.
            const std::string_view name = p.name;
            if (p.readsFile)
                Param(p.name, readNow, path.c_str(), hint);
            else
                Param(p.name, name == "datafile" ? datafile : exportMaps, path.c_str(), hint);
            break;
        }
        case ParameterKind::NodeLink:
            Param(p.name, maskShader);
            break;
        case ParameterKind::Vector2: {
            // The record names its second coordinate z and the host's vector names it y;
            // OnParamChanged makes the reverse copy.
            const Vector2 v = defaults.*std::get<Vector2 ParameterValues::*>(p.member);
            Param(p.name, heightmapPosition, tr2Vector{v.x, v.z});
            break;
        }
        }
        if (!p.saved)
            SetParamShouldBeSaved(p.name, false);
        if (p.displayName)
            SetParamDisplayName(FindParam(p.name), p.displayName);
        // The host program may give the runs fewer threads than the
        // hardware has; the process keeps every CPU it may use.
        if (std::string_view(p.name) == "heightmap_resolution")
            threadCount = trSettings().threads > 0
                              ? std::min(trSettings().threads, hardwareThreadCount())
                              : hardwareThreadCount();
    }
    // Closes the hidden group that the steps before "action" open, so it has to follow the last
    // entry.
    declareSteps(closingPanelSteps());
}

ErosionShader::~ErosionShader() {
    // The record kept for this node goes first, while the grids it was made from still exist.
    trForgetWrittenResult(this);
    // The window's completion refers to the erosion state: its thread ends
    // first.
    if (windowStarted)
        desktopProgressWindow().waitUntilEnded();
    // The level-0 layer, then the erosion state.
    if (erosion)
        erosion->layer = nullptr;
    // erosion->layer was cleared just before because it points at this object without owning it.
    layer.reset();
    erosion.reset();
}

void ErosionShader::PreDestroy() {
    trBase::PreDestroy();
}

int ErosionShader::applyNewNodeDefaults() {
    // These go through SetParam, so OnParamChanged sees each one. Model 1 is menu item "B":
    // outside river mode it enables the two talus parameters and disables "min_angle_effected" and
    // "smoothness".
    SetParam("base_level", 0.2, trWhoSystem, true);
    SetParam("retardation_of_downcutting", 0.5, trWhoSystem, true);
    SetParam("thermal_erosion_model", int32_t(1), trWhoSystem, true);
    SetParam("talus_settling", 0.15, trWhoSystem, true);
    return 1;
}

int ErosionShader::OnUserDestroy() {
    // Set before the base handler runs, so that whatever the handler sets off already finds the
    // flag.
    deletedByUser = true;
    return trShader::OnUserDestroy();
}

// ---- The data file ----

bool ErosionShader::writeDataFile(const std::string& path) {
    std::string reason;
    // The earlier record is dropped before the attempt, so a write that fails leaves no record
    // behind; a new one is made only after success.
    trForgetWrittenResult(this);
    if (!ensureLayer())
        return false;
    if (writeErosionData(*this, path, &reason)) {
        trRecordWrittenResult(this, path, *this);
        return true;
    }
    // The writer's own message says that it failed; this one says where and why.
    trOutMsg("Vantrel: ...cannot write erosion data \"%s\": %s", path.c_str(), reason.c_str());
    return false;
}

// ---- What the data-file reader and writer change ----

void ErosionShader::setReadNow(const std::string& fullPath) {
    // Sent as trWhoSystem because the "read_now" branch of OnParamChanged acts on
    // trWhoUserIndirect alone; with that value the file would be read again from within its own
    // reading.
    SetParam("read_now", fullPath, trWhoSystem, true);
}

void ErosionShader::setHeightmapResolution(int32_t resolution) {
    // The sender trWhoUserIndirect makes OnParamChanged skip its resolution branch. That branch
    // would drop the layer, which here belongs to the data just being read.
    values.heightmap_resolution = resolution;
    SetParam("heightmap_resolution", resolution, trWhoUserIndirect, true);
}

void ErosionShader::setRiversMode(bool value) {
    // The change still runs through OnParamChanged, which relabels the panel and sets a masking
    // mode of 1 or 2 back to 0 when river mode is on.
    values.rivers_mode = value;
    SetParam("rivers_mode", value, trWhoUserIndirect, true);
}

// ---- Change handling ----

void ErosionShader::invalidate() {
    // Goes further than onUpstreamParamChanged, which raises the first two flags and leaves
    // resultsValid as it is.
    erosion->needsSampling = true;
    erosion->needsErosion = true;
    erosion->resultsValid = false;
}

void ErosionShader::dropLayer() {
    // The order matters: first the record, then the borrowed pointer, then the grids, so that
    // nothing refers to freed memory in between.
    trForgetWrittenResult(this);
    erosion->layer = nullptr;
    layer.reset();
}

bool ErosionShader::buildLayer(int32_t n) {
    // The old grids go first, so that old and new are not held in memory together. After a failure
    // there is therefore no layer at all, and erosion->layer is null.
    dropLayer();
    try {
        layer = std::make_unique<LandscapeLayer>(0, n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The side of the square divided by the cells along it: a size of 8192 at resolution 1024
    // gives cells of 8. It is divided in double and narrowed once.
    layer->cellSize = float(values.heightmap_size / double(n));
    erosion->layer = layer.get();
    return true;
}

void ErosionShader::fallBackTo1024() {
    trInfoMsg("Not enough RAM!");
    // The record is set first, and the sender keeps OnParamChanged out of its resolution branch,
    // which calls this method and would otherwise be entered again.
    values.heightmap_resolution = 1024;
    SetParam("heightmap_resolution", int32_t(1024), trWhoUserIndirect, true);
}

bool ErosionShader::ensureLayer() {
    // The erosion state's resolution counts here, not the record's. A layer of another resolution
    // is replaced, and its contents are lost.
    const int32_t n = erosion->resolution;
    if (layer && layer->resolution == n)
        return true;
    if (buildLayer(n))
        return true;
    // The memory that the change of resolution found is gone since.
    fallBackTo1024();
    return buildLayer(1024);
}

void ErosionShader::refreshPanel(bool riversChanged) {
    const bool r = values.rivers_mode;
    SetParamGuiEnabled("outer_displacement_offset", !values.render_outer_terrain);
    // The labels and switches below depend on river mode alone, so they are touched only when that
    // parameter changed.
    if (riversChanged) {
        for (const char* name : {"erosion_duration", "fluvial_erosion_strength", "rock_softness",
                                 "downcutting", "flow_volume", "enable_thermal_erosion",
                                 "thermal_erosion_model", "thermal_erosion_strength",
                                 "thermal_effect_size", "min_angle_effected", "talus_angle"})
            SetParamGuiEnabled(name, !r);
        // Only the text of item 0 changes; its value stays 0, so stored selections keep their
        // meaning. The three channels share this hint object, so relabelling it through "red"
        // covers "green" and "blue" too.
        hintFor<trIntHint>(hints, findParameter("red")->menu)
            .SetMenuItemTextAndValue(0, r ? "Banks map" : "Deposition map", 0);
        SetParamDisplayName(FindParam("mask_by_deposition"),
                            r ? "Mask by banks" : "Mask by deposition");
        SetParamGuiEnabled("render_water_surface", r);
        SetParamGuiEnabled("water_level_adjust", r);
        for (const char* name :
             {"retardation_of_downcutting", "talus_settling", "talus_washing_away"})
            SetParamGuiEnabled(name, !r);
        // A "--disabled--" item is only a changed text and can still be picked; OnParamChanged
        // then sets the mode back to 0.
        trIntHint& masking = hintFor<trIntHint>(hints, findParameter("masking_mode")->menu);
        masking.SetMenuItemTextAndValue(1, r ? "--disabled--" : "Mask as erosion strength", 1);
        masking.SetMenuItemTextAndValue(2, r ? "--disabled--" : "Mask as rock softness", 2);
    }
}

// Runs for each change, including those made by SetParam calls in here, so it can be entered again
// while it is still at work. The sender tells the cases apart: trWhoUserIndirect starts the file
// actions, and trWhoSystem sets a value without them.
void ErosionShader::OnParamChanged(int index, trWho who) {
    erosion->threadCount = threadCount;
    trShader::OnParamChanged(index, who);
    const std::string name = ParamName(index);

    if (name == "datafile") {
        const std::string path = datafile.FullPath();
        if (path.empty()) {
            // An empty path gets a name such as "erosion_k3x9.erd". It is set as trWhoUser, so the
            // nested call finds a path but does not write the file.
            std::string generated = "erosion_";
            for (int i = 0; i < 4; ++i)
                generated += dataFileAlphabet[trGlobalRand.Int() % 36];
            generated += ".erd";
            SetParam("datafile", generated, trWhoUser, true);
        } else if (who == trWhoUserIndirect) {
            // The current results are written at once, and auto_calculate is switched off, so that
            // prepareRender does not erode over them while dialogs are in use.
            writeDataFile(path);
            SetParam("auto_calculate", false, trWhoUserIndirect, true);
        }
    }

    if ((name == "rivers_mode" || name == "masking_mode") && values.rivers_mode &&
        (values.masking_mode == 1 || values.masking_mode == 2)) {
        // Cleared in the record before SetParam, so that the nested call for "masking_mode" no
        // longer meets the condition and the recursion ends.
        values.masking_mode = 0;
        SetParam("masking_mode", int32_t(0), trWhoSystem, true);
    }

    if (name == "action") {
        // Returns before the settings are derived below, so erodeNow works with those of the last
        // real change. The word is then cleared, so that it does not stay in the record.
        if (values.action == "erode")
            erodeNow();
        values.action.clear();
        return;
    }

    if (isSimulationParameter(name)) {
        erosion->needsErosion = true;
        // After a load the layer holds the file's data, so the first change to a simulation
        // parameter asks for new samples of the input as well.
        if (dataFromFile) {
            erosion->needsSampling = true;
            dataFromFile = false;
        }
        if (name == "heightmap_size" || name == "heightmap_resolution" ||
            name == "heightmap_position")
            erosion->needsSampling = true;
    }

    refreshPanel(name == "rivers_mode");

    // Marks which of the five maps at least one channel shows. With red 0, green 2 and blue 2,
    // entries 0 and 2 are true and the others false.
    mapSelected[0] = values.red == 0 || values.green == 0 || values.blue == 0;
    for (int k = 1; k <= 4; ++k)
        mapSelected[size_t(k)] = values.red == k || values.green == k || values.blue == k;

    // Every setting from the whole parameter set, in the one derivation.
    values.heightmap_position = {heightmapPosition.x, heightmapPosition.y};
    // The host writes paths and links into its own members; they are copied over before
    // applyParameters, which is given only the record.
    values.datafile = datafile.FullPath();
    values.read_now = readNow.FullPath();
    values.export_maps = exportMaps.FullPath();
    values.mask_shader = maskShader.FullPath();
    applyParameters(values, *erosion);

    // Comes after refreshPanel, which enables these controls without regard to the model when
    // river mode ends; the other order would undo the choice made here.
    if (!values.rivers_mode) {
        const int32_t model = values.thermal_erosion_model;
        SetParamGuiEnabled("min_angle_effected", model == 0);
        SetParamGuiEnabled("talus_settling", model != 0);
        SetParamGuiEnabled("talus_washing_away", model != 0);
        SetParamGuiEnabled("smoothness", model == 2);
    }
    if (values.mask_by_shader)
        SetParamGuiEnabled("mask_as_thermal_erosion_strength", values.masking_mode != 0);

    // A new resolution drops the grids of the old one. Whether the memory for
    // the new ones is there is asked now; they are made when first used.
    if (name == "heightmap_resolution" && who != trWhoUserIndirect) {
        // The old grids are freed before levelZeroFits is asked, so they no longer occupy memory
        // at that point.
        dropLayer();
        if (!LandscapeLayer::levelZeroFits(values.heightmap_resolution))
            fallBackTo1024();
        invalidate();
    }
    if (name == "heightmap_size" || name == "heightmap_position")
        invalidate();
    if (name == "masking_mode" && (values.masking_mode == 0 || values.masking_mode == 4) && layer) {
        // Dropping the mask changes the layer, so the record of a file written from it no longer
        // applies.
        trForgetWrittenResult(this);
        layer->mask.reset();
    }
    if (name == "mask_by_shader" || name == "masking_mode" || name == "invert_mask")
        invalidate();

    // A path of four characters or fewer, such as a bare ".erd", is ignored.
    if (name == "read_now" && who == trWhoUserIndirect && readNow.FullPath().size() > 4) {
        const std::string path = readNow.FullPath();
        trForgetWrittenResult(this);
        readErosionData(*this, path);
        // Set as trWhoSystem, so the "datafile" branch does not write the file that was just read.
        // dataFromFile is raised last, because a resolution or river mode set during reading
        // passes through here and clears it.
        SetParam("datafile", path, trWhoSystem, true);
        dataFromFile = true;
    }
    if (name == "export_maps" && who == trWhoUserIndirect && exportMaps.FullPath().size() > 10 &&
        ensureLayer())
        vantrel::exportMaps(*erosion, riversResultFlag, exportMaps.FullPath());
}

void ErosionShader::onUpstreamParamChanged(trBase* reporter, int index, trBase* changedNode,
                                           trWho who) {
    // Switching an upstream node on or off in this way leaves the samples standing.
    if (who == trWhoUserIndirect && std::string_view(ParamName(index)) == "enable")
        return;
    // In mode 0 the layer keeps no mask grid, so a change in the mask shader does not touch what
    // was sampled.
    if (changedNode == maskShader.LinkedNode(true) && values.masking_mode == 0)
        return;
    // A change that reaches this node through a group it lies in.
    for (trBase* ancestor = Parent(); ancestor; ancestor = ancestor->Parent())
        if (reporter == ancestor)
            return;
    erosion->needsSampling = true;
    erosion->needsErosion = true;
}

int ErosionShader::prepareRender(trRenderingInterface& ri) {
    const std::string path = datafile.FullPath();
    // A data file that is there but cannot be read fails the preparation
    // (its reader has said why), rather than being eroded over; one that is
    // not there yet leaves the node to erode.
    bool damaged = false;
    // loadPending starts out true and is cleared below whatever happens, so the file is tried in
    // the first preparation only.
    if (loadPending && values.read_erosion_data_on_project_loading && path.size() > 4) {
        trForgetWrittenResult(this);
        std::error_code ec;
        // A failed read counts as damage only if the file exists. The error_code form of exists
        // reports trouble through ec instead of throwing.
        damaged = !readErosionData(*this, path) && std::filesystem::exists(path, ec);
        dataFromFile = true;
        // Heights that are not numbers are nothing to render.
        if (!damaged && erosion->layer && erosion->layer->height.nonFiniteCells() > 0) {
            trOutMsg("Vantrel: ...the file holds heights that are not finite numbers");
            erosion->resultsValid = false;
            damaged = true;
        }
    }
    loadPending = false;
    if (damaged)
        return 0;
    // Erodes only when work is due and the node is enabled, and not for an inspecting context.
    // With dialogs in use auto_calculate must be on as well; where trDoDlgBoxes is 0 it is not
    // asked.
    if (IsEnabled() && ri.RenderContext() != trRenderContext::Inspect &&
        (trDoDlgBoxes == 0 || values.auto_calculate) && erosion->needsErosion)
        erodeNow();
    return 1;
}

// ---- Render-time operations ----

// What the render-time displacement and colouring read of the node, taken
// afresh at every shading point (nothing is allocated).
static RenderNode renderNode(ErosionShader& node) {
    // The dynamic_cast gives null when nothing is linked or when the linked node is not a shader.
    return {*node.erosion,      node.values,
            node.InputShader(), dynamic_cast<trShader*>(node.maskShader.LinkedNode(true)),
            node.IsEnabled(),   node.riversResultFlag,
            node.mapSelected};
}

int ErosionShader::displaceShadingPoint(trShadingInterface& si) {
    // The namespace is spelt out because the plain name would find this member function first, not
    // the free one.
    return vantrel::displaceShadingPoint(renderNode(*this), si);
}

int ErosionShader::colourShadingPoint(trShadingInterface& si) {
    return vantrel::colourShadingPoint(renderNode(*this), si);
}

bool ErosionShader::displacesQuery() {
    return vantrel::displacesQuery();
}

bool ErosionShader::coloursQuery() {
    return vantrel::coloursQuery(values);
}

} // namespace vantrel
