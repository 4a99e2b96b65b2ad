// The node's parameters as one table: name, kind, the ParameterValues member
// each binds, its tab, its GUI hint (slider range, menu, file filter) and
// whether the host saves it, in the order the node declares them. The node
// declares its parameters from this table; the command line lists and sets
// them from it. Defaults are not repeated here: they are the initial values
// of the bound ParameterValues members.
//
// Layout codes, heading and note labels, push buttons and the update notice
// sit between the parameters in the node's declaration sequence; they carry
// no value and are not part of this table.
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
    const char* displayName = nullptr; // null: the host's default for the name
};

// Every parameter in declaration order.
std::span<const ParameterDescription> nodeParameters();

// The parameter of that name, or null.
const ParameterDescription* findParameter(std::string_view name);

// The menu of "heightmap_resolution": 64 to 16384.
const IntMenu& resolutionMenu();

} // namespace vantrel
