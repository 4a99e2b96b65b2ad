// The panel of a node as data, read from the node's own live declarations:
// tabs, parameters with their kind, value, display name, menu, slider, file
// filters, save flag and enabled state, headings and notes in their label
// styles, push buttons and the layout codes by name. Every front end shows
// a panel from this model: the panel text of `vantrel plugins` and `vantrel
// project` below, the studio's page from its JSON.
#pragma once

#include "host/base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::host {

struct PanelSlider {
    std::optional<double> min, max, focusPower;
};

struct PanelMenuItem {
    std::string text;
    int32_t value = 0;
};

struct PanelFileFilter {
    std::string description, extension;
};

// Label styles of the string hint of a heading or a note.
inline constexpr int headingStyle = 4;
inline constexpr int noteStyle = 1;

struct PanelEntry {
    enum class Kind { Tab, Parameter, Heading, Note, Button, Layout };
    Kind kind = Kind::Parameter;

    // Tab: its label and identifier. Button: its caption (label) and the
    // name it is placed as (identifier). Heading, Note: the text (label).
    std::string label, identifier;
    int tab = -1; // the tab the entry lies in (index among the tabs); -1 above the first

    // Parameter
    int index = -1; // the node's parameter index (labels too)
    std::string name, displayName;
    trParamKind paramKind = trParamKind::Int;
    std::string kindName; // "int", "double", "file (read)", ...
    std::string value;    // as text, as SetParamFromString reads it back
    std::vector<PanelMenuItem> menu;
    std::optional<PanelSlider> slider;
    std::vector<PanelFileFilter> fileFilters;
    bool readsFile = false, writesFile = false;
    bool saved = true;
    bool enabled = true; // the parameter's or the button's
    int labelStyle = 0;  // Heading, Note: the style flags of the label's hint

    // Layout
    int code = 0, codeValue = 0;
    bool hasValue = false;
    std::string codeName; // trGuiHintName; empty for a code the host does not know
};

struct PanelModel {
    std::vector<PanelEntry> entries;
};

PanelModel panelModel(const trBase& node);

// The panel as text.
std::string panelText(const PanelModel& panel);
std::string panelText(const trBase& node);

} // namespace vantrel::host
