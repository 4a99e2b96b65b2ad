// The node's parameters as one table: name, kind, the ParameterValues member
// each binds, its tab, its GUI hint (slider range, menu, file filter) and
// whether the host saves it, in the order the node declares them. The node
// declares its parameters from this table; the command line lists and sets
// them from it. Defaults are not repeated here: they are the initial values
// of the bound ParameterValues members.
//
// The panel steps between the parameters (layout codes, heading and note
// labels, push buttons and the update notice) ride with the parameter they
// precede, so that this one table is the whole declaration sequence. A tab
// opens after the steps of the first parameter that lies in it.
#pragma once

#include "engine/settings.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace vantrel {

enum class ParameterKind { Int, Double, Bool, String, File, NodeLink, Vector2 };

// "int", "double", "bool", "string", "file", "node link", "2-vector".
const char* parameterKindName(ParameterKind kind);

struct ParameterTab {
    const char* label;
    const char* identifier;
};

// Slider range of a double parameter. The bounds are the slider's ends, not
// limits on the value; a hint may give any of the three.
struct DoubleHint {
    bool hasMin = false;
    double minValue = 0;
    bool hasMax = false;
    double maxValue = 0;
    bool hasFocusPower = false;
    double focusPower = 0;
};

struct MenuItem {
    const char* text;
    int32_t value;
};

// Menu of an int parameter; its items in menu order.
struct IntMenu {
    std::span<const MenuItem> items;

    const MenuItem* findValue(int32_t value) const;
    const MenuItem* findText(std::string_view text) const;
};

struct FileFilter {
    const char* description;
    const char* extension;
};

// One panel step of the declaration sequence. An update notice is its leading
// layout codes, the "New version available!" note, layout 4, layout 12 and
// the Download button, declared only when an update is available.
struct PanelStep {
    enum class Kind { Layout, Heading, Note, Button, UpdateNotice };
    Kind kind;
    int code = 0;          // Layout: the code; UpdateNotice: its first leading code
    int value = -1;        // Layout: the second argument (-1: none); UpdateNotice: the second code
    const char* text = ""; // Heading, Note: the label; Button: the name it is placed as
};

using ParameterMember =
    std::variant<int32_t ParameterValues::*, double ParameterValues::*, bool ParameterValues::*,
                 std::string ParameterValues::*, Vector2 ParameterValues::*>;

struct ParameterDescription {
    const char* name;
    ParameterKind kind;
    ParameterMember member;
    const ParameterTab* tab = nullptr; // none for the parameters above the first tab
    const DoubleHint* hint = nullptr;  // shared between parameters that share a hint object
    const IntMenu* menu = nullptr;     // likewise
    const FileFilter* fileFilter = nullptr;
    bool readsFile = false; // a file to read (else, for files, one to write)
    bool saved = true;
    const char* displayName = nullptr;      // null: the host's default for the name
    std::span<const PanelStep> before = {}; // panel steps declared before this parameter
};

// Every parameter in declaration order.
std::span<const ParameterDescription> nodeParameters();

// The panel steps after the last parameter.
std::span<const PanelStep> closingPanelSteps();

// The parameter of that name, or null.
const ParameterDescription* findParameter(std::string_view name);

// The menu of "heightmap_resolution": 64 to 16384.
const IntMenu& resolutionMenu();

} // namespace vantrel
