/*
 * Turns the node's parameter values into text and back, and builds the listing of parameters with
 * their defaults. The type of the member pointer in a description decides how its value is read or
 * written, while the host's text functions do the number, bool, vector and menu work. An
 * assignment is split, its name is looked up in the parameter table, and the rest goes to
 * setParameterText. The listing walks a table of the same descriptions and formats defaults with
 * parameterText.
 */
#include "cli/node_parameter_text.h"

#include "host/parameter_text.h"
#include "node/update_check.h"

#include <cstdio>
#include <vector>

namespace vantrel::cli {

namespace {

// Copies the menu into the item type that the host's text functions take, keeping the order of the
// items.
std::vector<TextMenuItem> menuItems(const IntMenu& menu) {
    std::vector<TextMenuItem> items;
    for (const MenuItem& item : menu.items)
        items.push_back({item.text, item.value});
    return items;
}

std::string menuText(const IntMenu& menu) {
    // The qualified name picks the host's function, which takes the converted list, over this one.
    return vantrel::menuText(menuItems(menu));
}

} // namespace

std::string parameterText(const ParameterValues& values, const ParameterDescription& p) {
    struct Visitor {
        const ParameterValues& v;
        std::string operator()(int32_t ParameterValues::*m) const { return std::to_string(v.*m); }
        std::string operator()(double ParameterValues::*m) const { return numberText(v.*m); }
        std::string operator()(bool ParameterValues::*m) const { return boolText(v.*m); }
        std::string operator()(std::string ParameterValues::*m) const { return v.*m; }
        std::string operator()(Vector2 ParameterValues::*m) const {
            return vectorText((v.*m).x, (v.*m).z);
        }
    };
    // The variant holds a pointer to member, and its type selects the overload: a double member
    // goes to numberText, a bool member to boolText.
    return std::visit(Visitor{values}, p.member);
}

bool setParameterText(ParameterValues& values, const ParameterDescription& p, std::string_view text,
                      std::string& error) {
    if (auto m = std::get_if<int32_t ParameterValues::*>(&p.member)) {
        // Stays empty for a parameter without a menu, so one call serves both plain integers and
        // menu values.
        std::vector<TextMenuItem> menu;
        if (p.menu)
            menu = menuItems(*p.menu);
        return intFromText(p.name, text, menu, values.*(*m), error);
    }
    if (auto m = std::get_if<double ParameterValues::*>(&p.member))
        return doubleFromText(p.name, text, values.*(*m), error);
    if (auto m = std::get_if<bool ParameterValues::*>(&p.member))
        return boolFromText(p.name, text, values.*(*m), error);
    if (auto m = std::get_if<std::string ParameterValues::*>(&p.member)) {
        // Text is stored as it stands: NAME= sets an empty string, and no text is refused.
        values.*(*m) = std::string(text);
        return true;
    }
    // Vector2 is the one alternative left here. std::get throws std::bad_variant_access for
    // another, so a new member type needs its own branch above.
    auto m = std::get<Vector2 ParameterValues::*>(p.member);
    return vectorFromText(p.name, text, (values.*m).x, (values.*m).z, error);
}

bool applyAssignment(ParameterValues& values, std::string_view assignment, std::string& error) {
    size_t equals = assignment.find('=');
    // The split is at the first equals sign, so a value may contain more of them: a=b=c gives the
    // name a and the value b=c. Text such as =5, with an empty name, is refused.
    if (equals == std::string_view::npos || equals == 0) {
        error = quotedText(assignment) + " is not NAME=VALUE";
        return false;
    }
    std::string_view name = assignment.substr(0, equals);
    const ParameterDescription* p = findParameter(name);
    if (!p) {
        error = "unknown parameter " + quotedText(name) + " (vantrel params lists them)";
        return false;
    }
    return setParameterText(values, *p, assignment.substr(equals + 1), error);
}

std::string parameterListing(bool updateAvailable) {
    // Two sets of values are kept: one as the constructor leaves it and one with the new-node
    // defaults applied on top. Comparing them below finds the parameters that need the new-node
    // note.
    const ParameterValues constructed;
    ParameterValues defaults;
    applyNewNodeDefaults(defaults);

    std::string out =
        "Parameters of the node Vantrel, in the order the node declares them.\n"
        "Defaults are those of a newly placed node: the command line acts as a user who\n"
        "places a new node, so the new-node defaults apply where marked. The default\n"
        "seed is random (0 to 65535); every erode run prints the seed it used.\n"
        "Set any parameter with --set NAME=VALUE: numbers, true or false, the 2-vector\n"
        "as X,Z, a menu by its value or item text. Slider ranges are hints, not limits.\n"
        "Not datafile, read_now and export_maps: the program writes its files into --out.\n";
    // Tabs are compared by address, and a heading is printed when the tab changes, so the
    // parameters of one tab must stand together in the table or its heading would repeat.
    // Parameters without a tab get no heading.
    const ParameterTab* tab = nullptr;
    char line[512];
    std::snprintf(line, sizeof line, "\n%-36s %-9s %-15s %s\n", "NAME", "KIND", "DEFAULT",
                  "RANGE, MENU, NOTES");
    out += line;
    for (const ParameterDescription& p : nodeParameters()) {
        if (p.tab != tab) {
            tab = p.tab;
            if (tab)
                out += std::string("[") + tab->label + "]\n";
        }
        std::string value = parameterText(defaults, p);
        // The seed's stored default is not shown, since the heading says it is random. String
        // defaults are quoted, which makes an empty one visible.
        if (std::string_view(p.name) == "seed")
            value = "random";
        else if (std::holds_alternative<std::string ParameterValues::*>(p.member))
            value = quotedText(value);

        std::string notes;
        auto note = [&notes](const std::string& text) {
            notes += notes.empty() ? text : "; " + text;
        };
        if (p.hint) {
            const DoubleHint& h = *p.hint;
            if (h.hasMin && h.hasMax)
                note("slider " + numberText(h.minValue) + " .. " + numberText(h.maxValue));
            else if (h.hasMin)
                note("slider min " + numberText(h.minValue));
            else if (h.hasMax)
                note("slider max " + numberText(h.maxValue));
            if (h.hasFocusPower)
                note("focus power " + numberText(h.focusPower));
        }
        if (p.menu)
            note("menu " + menuText(*p.menu));
        const bool isSeed = std::string_view(p.name) == "seed";
        // Values are compared as text, which works for every member type without a comparison of
        // its own. The seed is left out because its column says random.
        if (!isSeed && parameterText(defaults, p) != parameterText(constructed, p))
            note("new-node default; " + parameterText(constructed, p) + " when constructed");
        if (p.fileFilter)
            note(std::string(p.readsFile ? "reads " : "writes ") + p.fileFilter->description +
                 " (*." + p.fileFilter->extension + ")");
        if (p.kind == ParameterKind::NodeLink)
            note("on the command line: a greyscale mask image (PNG or .r32)");
        if (p.displayName)
            note(std::string("shown as ") + quotedText(p.displayName));
        if (!p.saved)
            note("not saved");
        std::snprintf(line, sizeof line, "%-36s %-9s %-15s %s", p.name, parameterKindName(p.kind),
                      value.c_str(), notes.c_str());
        std::string text = line;
        // A row without notes ends in the padding of the default column; this removes it.
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
        if (updateAvailable && updateNoticeFollows(p.name))
            out += std::string("  ") + updateNoticeText + "  [Download]\n";
    }
    out += "\nThe parameters of the Render, Maps and HDD tabs are accepted but do not change\n"
           "an erosion; the command line writes its outputs under fixed names.\n";
    return out;
}

} // namespace vantrel::cli
