/*
 * Holds the node's parameters as constant data: one table entry for each, with its kind, its place
 * in the values record, its tab, its limits or menu, and the layout steps that go before it. The
 * node walks the table in order to build its panel, and later looks entries up by name to reach
 * their menus. Tabs, hints, menus and filters are told apart by address, so sharing an object here
 * means sharing the host's object too. Layout steps open and close groups across entries, so
 * moving an entry can unbalance the panel.
 */
#include "node/parameters.h"

#include "host/base.h"

#include <algorithm>

namespace vantrel {

namespace {

using P = ParameterValues;
using K = ParameterKind;

// The node compares tabs by address and opens one when it differs from the previous entry's, so
// each tab is a single object and its entries stand together in the table.
constexpr ParameterTab heightmapTab{"Heightmap", "heightmap_tab"};
constexpr ParameterTab fluvialTab{"Fluvial", "fluvial_tab"};
constexpr ParameterTab thermalTab{"Thermal", "thermal_tab"};
constexpr ParameterTab riversTab{"Rivers", "rivers_tab"};
constexpr ParameterTab renderTab{"Render", "render_tab"};
constexpr ParameterTab mapsTab{"Maps", "maps_tab"};
constexpr ParameterTab maskTab{"Mask", "mask_tab"};
constexpr ParameterTab hddTab{"HDD", "hdd_tab"};

// The values come in pairs of a flag and a number, for minimum, maximum and focus power: here 1,
// 20000 and 3. A number whose flag is false is not passed on.
constexpr DoubleHint erosionScaleHint{true, 1, true, 20000, true, 3};
constexpr DoubleHint heightmapSizeHint{true, 100, true, 100000, true, 3};
// Sets only a maximum of 2; the zeros beside the false flags have no effect.
constexpr DoubleHint downcuttingHint{false, 0, true, 2.0, false, 0};
constexpr DoubleHint thermalEffectSizeHint{true, 1, true, 250, true, 3};
// One hint object for both angles.
constexpr DoubleHint angleHint{false, 0, true, 90, false, 0};
// Has no minimum of its own, but a maximum of 10 and a focus power of 2.
constexpr DoubleHint headwatersDensityHint{false, 0, true, 10, true, 2};
constexpr DoubleHint maxRiversDepthHint{false, 0, true, 100, true, 2};
// The range ends at 0, so the panel is given no positive offsets; the same holds for the water
// level below.
constexpr DoubleHint outerDisplacementOffsetHint{true, -4000, true, 0, false, 0};
constexpr DoubleHint waterLevelAdjustHint{true, -10, true, 0, false, 0};

// Each value equals its text, and the sizes alternate between a power of two and one and a half
// times it: 64, 96, 128, 192. The node falls back to 1024 when memory runs out, so that item has
// to stay.
constexpr MenuItem resolutionItems[] = {
    {"64", 64},       {"96", 96},       {"128", 128},   {"192", 192},   {"256", 256},
    {"384", 384},     {"512", 512},     {"768", 768},   {"1024", 1024}, {"1536", 1536},
    {"2048", 2048},   {"3072", 3072},   {"4096", 4096}, {"6144", 6144}, {"8192", 8192},
    {"12288", 12288}, {"16384", 16384},
};
// The node tests these values directly: 0 enables "min_angle_effected", the other two enable the
// talus parameters, and 2 also enables "smoothness". Renumbering them means changing
// OnParamChanged.
constexpr MenuItem thermalModelItems[] = {{"A", 0}, {"B", 1}, {"C", 2}};
// Item 0 reads "Banks map" in river mode; the node rewrites it.
constexpr MenuItem mapItems[] = {
    {"Deposition map", 0}, {"Flow map", 1},        {"Wear map", 2},
    {"Streamline map", 3}, {"Water depth map", 4},
};
// Items 1 and 2 change with river mode; the node rewrites them.
constexpr MenuItem maskingItems[] = {
    {"Mask as blend", 0},
    {"Mask as fluvial erosion strength", 1},
    {"Mask as rock softness", 2},
    {"Mask as precipitation amount", 3},
};

// A menu's address is the key under which the node keeps its host hint, so an entry that needs its
// own labels needs its own menu object.
constexpr IntMenu resolutionMenuObject{resolutionItems};
constexpr IntMenu thermalModelMenu{thermalModelItems};
// One menu object for the three colour channels.
constexpr IntMenu mapMenu{mapItems};
// Used by one entry only, so relabelling its items for river mode affects no other menu.
constexpr IntMenu maskingMenu{maskingItems};

// The extension is given without its dot; the names the node generates end in the matching ".erd".
// "datafile" and "read_now" both use this object.
constexpr FileFilter erosionDataFilter{"Erosion data", "erd"};
constexpr FileFilter mapsFilter{"Maps", "png"};

using S = PanelStep::Kind;

// A value of -1 means that the code is issued without an argument; layout(trGuiIndent, 4) passes
// the 4 along.
constexpr PanelStep layout(int code, int value = -1) {
    return {S::Layout, code, value};
}
// Carries up to two layout codes that are issued before the notice, and only if there is an
// update. A second code of -1 is left out.
constexpr PanelStep updateNotice(int first, int second = -1) {
    return {S::UpdateNotice, first, second};
}

// Steps precede their entry, so these run right after "seed" has been declared and put the button
// on the seed's row.
constexpr PanelStep beforeDuration[] = {
    layout(trGuiSameRow), layout(trGuiNarrow), {S::Button, 0, -1, "random_seed"}};
// Attached to the first Fluvial entry but issued before the tab changes, so the notice stands at
// the end of the Heightmap tab.
constexpr PanelStep beforeFluvial[] = {updateNotice(trGuiGap, trGuiFill)};
constexpr PanelStep beforeDowncutting[] = {{S::Heading, 0, -1, "Downcutting"}};
constexpr PanelStep beforeSpecial[] = {{S::Heading, 0, -1, "Special"}};
// Ends the Fluvial tab in the same way, on the row of its last parameter.
constexpr PanelStep beforeThermal[] = {updateNotice(trGuiSameRow, trGuiFill)};
// Opens one level of indent, which a later entry must close. The level opened before
// "thermal_erosion_model" is closed by the steps before "rivers_mode".
constexpr PanelStep indentSteps[] = {layout(trGuiIndent)};
// The outdent comes first, so that the notice stands at the outer level of the Thermal tab.
constexpr PanelStep beforeRivers[] = {layout(trGuiOutdent), updateNotice(trGuiFill)};
// Opened before "lakes" and closed before the next entry, so the hidden group holds that one
// parameter, which is still declared to the host.
constexpr PanelStep hiddenBeginSteps[] = {layout(trGuiHiddenBegin)};
constexpr PanelStep hiddenEndSteps[] = {layout(trGuiHiddenEnd)};
// The first outdent closes the level opened before "headwaters_density". The outdent by 4 and the
// indent by 4 enclose the two notes and cancel out, so the notice and the next tab start level.
constexpr PanelStep beforeRender[] = {
    layout(trGuiOutdent),
    layout(trGuiSeparator),
    layout(trGuiOutdent, 4),
    layout(trGuiFill),
    {S::Note, 0, -1, "Use \"Random sedimentation\" parameter to add more meandering"},
    layout(trGuiFill),
    {S::Note, 0, -1, "Use \"Base level\" parameter to add more braiding"},
    layout(trGuiIndent, 4),
    updateNotice(trGuiGap, trGuiFill),
};
constexpr PanelStep gapSteps[] = {layout(trGuiGap)};
// Closes the level opened before "mask_by_deposition"; the gap then separates the water settings.
constexpr PanelStep outdentThenGapSteps[] = {layout(trGuiOutdent), layout(trGuiGap)};
// Closes the level opened before "water_level_adjust", while the Render tab is still current.
constexpr PanelStep outdentSteps[] = {layout(trGuiOutdent)};
// The columns opened here end before "normalize_wear_map", so they hold exactly the three
// channels. The indent lasts longer, to the end of the Maps tab.
constexpr PanelStep beforeChannels[] = {layout(trGuiIndent), layout(trGuiColumnsBegin)};
constexpr PanelStep columnsEndSteps[] = {layout(trGuiColumnsEnd)};
// Used at two tab ends: before "mask_by_shader" it closes the indent of the Maps tab, and before
// "datafile" the one opened before "invert_mask".
constexpr PanelStep outdentThenNoticeSteps[] = {layout(trGuiOutdent),
                                                updateNotice(trGuiGap, trGuiFill)};
// Puts the shader link on the row of the "mask_by_shader" switch declared just before it.
constexpr PanelStep sameRowFillSteps[] = {layout(trGuiSameRow), layout(trGuiFill)};
constexpr PanelStep separatorSteps[] = {layout(trGuiSeparator)};
// Closes the level opened before "read_erosion_data_on_project_loading".
constexpr PanelStep beforeReadNow[] = {layout(trGuiOutdent), layout(trGuiSeparator, 2)};
// The notice still belongs to the HDD tab; the second step then moves below the tabs, so
// "auto_calculate" is not inside the tab that its entry names.
constexpr PanelStep beforeAutoCalculate[] = {updateNotice(trGuiGap, trGuiFill),
                                             layout(trGuiBelowTabs)};
// The two buttons follow "auto_calculate" on its row, and their texts are the names that
// buttonNamed looks for. The hidden group then takes in "action", which the erode button sets and
// the user need not see.
constexpr PanelStep beforeAction[] = {
    layout(trGuiSameRow),     layout(trGuiWide),   {S::Button, 0, -1, "erode"},
    layout(trGuiSameRow),     layout(trGuiNarrow), {S::Button, 0, -1, "about"},
    layout(trGuiHiddenBegin),
};
// Ends the hidden group opened before "action"; no entry follows that could carry this step.
constexpr PanelStep closingSteps[] = {layout(trGuiHiddenEnd)};

// The order is the order of declaration in the host. For a new entry the kind must match the type
// of the member, and its steps must leave indents, columns and hidden groups balanced. Unless its
// name is also added to the node's list of render and file parameters, changing it calls for a new
// erosion. An entry without a tab has to stand before the first one with a tab.
const ParameterDescription table[] = {
    {.name = "seed", .kind = K::Int, .member = &P::seed},
    {.name = "erosion_duration",
     .kind = K::Double,
     .member = &P::erosion_duration,
     .before = beforeDuration},
    {.name = "erosion_scale",
     .kind = K::Double,
     .member = &P::erosion_scale,
     .hint = &erosionScaleHint},

    {.name = "heightmap_position",
     .kind = K::Vector2,
     .member = &P::heightmap_position,
     .tab = &heightmapTab},
    {.name = "heightmap_size",
     .kind = K::Double,
     .member = &P::heightmap_size,
     .tab = &heightmapTab,
     .hint = &heightmapSizeHint},
    {.name = "heightmap_resolution",
     .kind = K::Int,
     .member = &P::heightmap_resolution,
     .tab = &heightmapTab,
     .menu = &resolutionMenuObject},

    {.name = "fluvial_erosion_strength",
     .kind = K::Double,
     .member = &P::fluvial_erosion_strength,
     .tab = &fluvialTab,
     .before = beforeFluvial},
    {.name = "rock_softness", .kind = K::Double, .member = &P::rock_softness, .tab = &fluvialTab},
    {.name = "downcutting",
     .kind = K::Double,
     .member = &P::downcutting,
     .tab = &fluvialTab,
     .hint = &downcuttingHint,
     .before = beforeDowncutting},
    {.name = "base_level", .kind = K::Double, .member = &P::base_level, .tab = &fluvialTab},
    {.name = "retardation_of_downcutting",
     .kind = K::Double,
     .member = &P::retardation_of_downcutting,
     .tab = &fluvialTab,
     .displayName = "Downcutting retardation"},
    {.name = "random_sedimentation",
     .kind = K::Double,
     .member = &P::random_sedimentation,
     .tab = &fluvialTab,
     .before = beforeSpecial},
    {.name = "flow_volume", .kind = K::Double, .member = &P::flow_volume, .tab = &fluvialTab},
    {.name = "laminar_flow", .kind = K::Bool, .member = &P::laminar_flow, .tab = &fluvialTab},

    {.name = "enable_thermal_erosion",
     .kind = K::Bool,
     .member = &P::enable_thermal_erosion,
     .tab = &thermalTab,
     .before = beforeThermal},
    {.name = "thermal_erosion_model",
     .kind = K::Int,
     .member = &P::thermal_erosion_model,
     .tab = &thermalTab,
     .menu = &thermalModelMenu,
     .before = indentSteps},
    {.name = "thermal_erosion_strength",
     .kind = K::Double,
     .member = &P::thermal_erosion_strength,
     .tab = &thermalTab},
    {.name = "thermal_effect_size",
     .kind = K::Double,
     .member = &P::thermal_effect_size,
     .tab = &thermalTab,
     .hint = &thermalEffectSizeHint},
    {.name = "smoothness", .kind = K::Double, .member = &P::smoothness, .tab = &thermalTab},
    {.name = "min_angle_effected",
     .kind = K::Double,
     .member = &P::min_angle_effected,
     .tab = &thermalTab,
     .hint = &angleHint},
    {.name = "talus_angle",
     .kind = K::Double,
     .member = &P::talus_angle,
     .tab = &thermalTab,
     .hint = &angleHint},
    {.name = "talus_settling", .kind = K::Double, .member = &P::talus_settling, .tab = &thermalTab},
    {.name = "talus_washing_away",
     .kind = K::Double,
     .member = &P::talus_washing_away,
     .tab = &thermalTab},

    {.name = "rivers_mode",
     .kind = K::Bool,
     .member = &P::rivers_mode,
     .tab = &riversTab,
     .before = beforeRivers},
    {.name = "headwaters_density",
     .kind = K::Double,
     .member = &P::headwaters_density,
     .tab = &riversTab,
     .hint = &headwatersDensityHint,
     .before = indentSteps},
    {.name = "lakes",
     .kind = K::Double,
     .member = &P::lakes,
     .tab = &riversTab,
     .before = hiddenBeginSteps},
    {.name = "max_rivers_depth",
     .kind = K::Double,
     .member = &P::max_rivers_depth,
     .tab = &riversTab,
     .hint = &maxRiversDepthHint,
     .before = hiddenEndSteps},
    {.name = "rivers_width", .kind = K::Double, .member = &P::rivers_width, .tab = &riversTab},

    {.name = "border_blending",
     .kind = K::Double,
     .member = &P::border_blending,
     .tab = &renderTab,
     .before = beforeRender},
    {.name = "render_outer_terrain",
     .kind = K::Bool,
     .member = &P::render_outer_terrain,
     .tab = &renderTab},
    {.name = "outer_displacement_offset",
     .kind = K::Double,
     .member = &P::outer_displacement_offset,
     .tab = &renderTab,
     .hint = &outerDisplacementOffsetHint},
    {.name = "render_original_hf_details",
     .kind = K::Bool,
     .member = &P::render_original_hf_details,
     .tab = &renderTab,
     .before = gapSteps},
    {.name = "mask_by_deposition",
     .kind = K::Double,
     .member = &P::mask_by_deposition,
     .tab = &renderTab,
     .before = indentSteps},
    {.name = "mask_by_flows", .kind = K::Double, .member = &P::mask_by_flows, .tab = &renderTab},
    {.name = "render_water_surface",
     .kind = K::Bool,
     .member = &P::render_water_surface,
     .tab = &renderTab,
     .before = outdentThenGapSteps},
    {.name = "water_level_adjust",
     .kind = K::Double,
     .member = &P::water_level_adjust,
     .tab = &renderTab,
     .hint = &waterLevelAdjustHint,
     .before = indentSteps},

    {.name = "enable_maps",
     .kind = K::Bool,
     .member = &P::enable_maps,
     .tab = &mapsTab,
     .before = outdentSteps},
    {.name = "red",
     .kind = K::Int,
     .member = &P::red,
     .tab = &mapsTab,
     .menu = &mapMenu,
     .before = beforeChannels},
    {.name = "green", .kind = K::Int, .member = &P::green, .tab = &mapsTab, .menu = &mapMenu},
    {.name = "blue", .kind = K::Int, .member = &P::blue, .tab = &mapsTab, .menu = &mapMenu},
    {.name = "normalize_wear_map",
     .kind = K::Bool,
     .member = &P::normalize_wear_map,
     .tab = &mapsTab,
     .before = columnsEndSteps},
    {.name = "normalize_deposition_map",
     .kind = K::Bool,
     .member = &P::normalize_deposition_map,
     .tab = &mapsTab},

    {.name = "mask_by_shader",
     .kind = K::Bool,
     .member = &P::mask_by_shader,
     .tab = &maskTab,
     .before = outdentThenNoticeSteps},
    {.name = "mask_shader",
     .kind = K::NodeLink,
     .member = &P::mask_shader,
     .tab = &maskTab,
     .before = sameRowFillSteps},
    {.name = "invert_mask",
     .kind = K::Bool,
     .member = &P::invert_mask,
     .tab = &maskTab,
     .before = indentSteps},
    {.name = "masking_mode",
     .kind = K::Int,
     .member = &P::masking_mode,
     .tab = &maskTab,
     .menu = &maskingMenu,
     .before = separatorSteps},
    {.name = "mask_as_thermal_erosion_strength",
     .kind = K::Bool,
     .member = &P::mask_as_thermal_erosion_strength,
     .tab = &maskTab},

    {.name = "datafile",
     .kind = K::File,
     .member = &P::datafile,
     .tab = &hddTab,
     .fileFilter = &erosionDataFilter,
     .displayName = "Erosion data file",
     .before = outdentThenNoticeSteps},
    {.name = "read_erosion_data_on_project_loading",
     .kind = K::Bool,
     .member = &P::read_erosion_data_on_project_loading,
     .tab = &hddTab,
     .before = indentSteps},
    // Whether a completed erosion writes its data file when none is there yet.
    {.name = "write_erosion_data_on_eroding_if_file_is_absent",
     .kind = K::Bool,
     .member = &P::write_erosion_data_on_eroding_if_file_is_absent,
     .tab = &hddTab},
    {.name = "read_now",
     .kind = K::File,
     .member = &P::read_now,
     .tab = &hddTab,
     .fileFilter = &erosionDataFilter,
     .readsFile = true,
     .saved = false,
     .before = beforeReadNow},
    {.name = "export_maps",
     .kind = K::File,
     .member = &P::export_maps,
     .tab = &hddTab,
     .fileFilter = &mapsFilter,
     .saved = false,
     .before = gapSteps},
    {.name = "auto_calculate",
     .kind = K::Bool,
     .member = &P::auto_calculate,
     .tab = &hddTab,
     .before = beforeAutoCalculate},
    {.name = "action",
     .kind = K::String,
     .member = &P::action,
     .tab = &hddTab,
     .saved = false,
     .before = beforeAction},
};

} // namespace

const char* parameterKindName(ParameterKind kind) {
    // There is no default label, so a compiler can warn when a new kind is left out here.
    switch (kind) {
    case K::Int:
        return "int";
    case K::Double:
        return "double";
    case K::Bool:
        return "bool";
    case K::String:
        return "string";
    case K::File:
        return "file";
    case K::NodeLink:
        return "node link";
    case K::Vector2:
        return "2-vector";
    }
    // Reached only by a value that is none of the kinds above.
    return "?";
}

// Returns the first item with this value, or null if there is none: 1024 is found in the
// resolution menu, 1000 is not. The pointer refers to the menu's own items and is not to be freed.
const MenuItem* IntMenu::findValue(int32_t value) const {
    for (const MenuItem& item : items)
        if (item.value == value)
            return &item;
    return nullptr;
}

// Compares the whole text, including case, with the labels as they stand in the table. A label
// that the node rewrites in its panel, such as "Banks map", is therefore not found.
const MenuItem* IntMenu::findText(std::string_view text) const {
    for (const MenuItem& item : items)
        if (text == item.text)
            return &item;
    return nullptr;
}

// A view of static data, valid as long as the program runs; callers may keep pointers to its
// entries, as the node does with their hints and menus.
std::span<const ParameterDescription> nodeParameters() {
    return table;
}

// Meant to be issued once, after the last entry, since these steps close what the table leaves
// open.
std::span<const PanelStep> closingPanelSteps() {
    return closingSteps;
}

// Gives null for an unknown name. The node uses the result for "red" and "masking_mode" without
// testing it, so renaming either entry means changing the node as well.
const ParameterDescription* findParameter(std::string_view name) {
    // A linear search that compares the exact name and stops at the first match.
    auto it = std::find_if(std::begin(table), std::end(table),
                           [name](const ParameterDescription& p) { return name == p.name; });
    return it == std::end(table) ? nullptr : &*it;
}

// The same object that the "heightmap_resolution" entry points to, so a check against it agrees
// with what the panel offers.
const IntMenu& resolutionMenu() {
    return resolutionMenuObject;
}

} // namespace vantrel
