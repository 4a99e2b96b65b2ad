/*
 * Converts parameter values to and from command-line text and writes the parameter listing, with
 * the number, bool, vector and menu rules kept in local helpers. applyAssignment splits the text,
 * finds the description and passes the value on to setParameterText, which picks a parser by the
 * type of the member pointer. Values are parsed into locals and stored after they pass, so a
 * refused text leaves the parameter as it was. The listing uses the same formatting helpers, so
 * its numbers follow the rules of parameterText.
 */
#include "cli/parameter_text.h"

#include "node/update_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantrel::cli {

namespace {

// Shortest text that reads back as v; plain decimals for the usual
// magnitudes (100000 rather than 1e+05).
std::string numberText(double v) {
    // Fixed notation is used for zero and for magnitudes from 1e-5 up to but not including 1e15,
    // so its output stays far below the buffer's size. Other values use the shorter of the two
    // notations: 100000 gives 100000, while 1e20 gives 1e+20.
    char text[400];
    const double magnitude = std::abs(v);
    auto result = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e15)
                      ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed)
                      : std::to_chars(text, text + sizeof text, v);
    // to_chars writes no terminating zero, so the end has to come from result.ptr.
    return std::string(text, result.ptr);
}

std::string quoted(std::string_view text) {
    std::string q;
    q.reserve(text.size() + 2);
    q += '"';
    q += text;
    q += '"';
    return q;
}

// A number in C notation; one too large for a double reads as infinite.
bool parseDouble(std::string_view text, double& v) {
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and takes neither leading spaces nor a plus sign. It stops at
    // the first character it cannot use, so comparing ptr with end is what refuses text such as
    // 1.5x.
    auto result = std::from_chars(text.data(), end, v);
    // from_chars leaves v unchanged when the number is out of range, so strtod supplies the value:
    // 1e999 becomes infinity and is turned down later by parseFinite. The copy into a std::string
    // is needed because a string_view need not end in a zero.
    if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
        // Overflow reads as infinite, underflow as the nearest small value.
        v = std::strtod(std::string(text).c_str(), nullptr);
        return true;
    }
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

bool parseInt(std::string_view text, int32_t& v) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, v);
    // The whole text must be one integer that fits: 3.0 stops at the point and 2147483648 is out
    // of range, so both are refused.
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Parsing and finiteness are checked apart to give different messages: abc is not a number, while
// inf, nan and 1e999 are numbers that are not finite. v may already be changed when this returns
// false, so callers pass a local.
bool parseFinite(const ParameterDescription& p, std::string_view text, double& v,
                 std::string& error) {
    if (!parseDouble(text, v)) {
        error = quoted(p.name) + ": " + quoted(text) + " is not a number";
        return false;
    }
    if (!std::isfinite(v)) {
        error = quoted(p.name) + ": " + quoted(text) + " is not a finite number";
        return false;
    }
    return true;
}

std::string menuText(const IntMenu& menu) {
    std::string text;
    for (const MenuItem& item : menu.items) {
        if (!text.empty())
            text += ", ";
        std::string value = std::to_string(item.value);
        // An item whose text is just its value is shown once: value 512 with text 512 gives 512,
        // value 1 with text Low gives 1 "Low".
        text += value == item.text ? value : value + " " + quoted(item.text);
    }
    return text;
}

} // namespace

std::string parameterText(const ParameterValues& values, const ParameterDescription& p) {
    struct Visitor {
        const ParameterValues& v;
        std::string operator()(int32_t ParameterValues::*m) const { return std::to_string(v.*m); }
        std::string operator()(double ParameterValues::*m) const { return numberText(v.*m); }
        std::string operator()(bool ParameterValues::*m) const { return v.*m ? "true" : "false"; }
        std::string operator()(std::string ParameterValues::*m) const { return v.*m; }
        std::string operator()(Vector2 ParameterValues::*m) const {
            return numberText((v.*m).x) + "," + numberText((v.*m).z);
        }
    };
    // std::visit calls the overload that matches the member pointer's type, so a new alternative
    // in the variant will not compile until the visitor handles it.
    return std::visit(Visitor{values}, p.member);
}

bool setParameterText(ParameterValues& values, const ParameterDescription& p, std::string_view text,
                      std::string& error) {
    if (auto m = std::get_if<int32_t ParameterValues::*>(&p.member)) {
        int32_t v = 0;
        if (p.menu) {
            // Item text is tried before the number, so if an item had the text 2 and the value 5,
            // entering 2 would select 5. A number counts only when it is the value of an item.
            const MenuItem* item = p.menu->findText(text);
            if (!item && parseInt(text, v))
                item = p.menu->findValue(v);
            if (!item) {
                error = quoted(p.name) + ": " + quoted(text) + " is not one of its menu items (" +
                        menuText(*p.menu) + ")";
                return false;
            }
            v = item->value;
        } else if (!parseInt(text, v)) {
            error = quoted(p.name) + ": " + quoted(text) + " is not a 32-bit integer";
            return false;
        }
        values.*(*m) = v;
    } else if (auto m = std::get_if<double ParameterValues::*>(&p.member)) {
        double v = 0;
        if (!parseFinite(p, text, v, error))
            return false;
        values.*(*m) = v;
    } else if (auto m = std::get_if<bool ParameterValues::*>(&p.member)) {
        if (text == "true" || text == "1") {
            values.*(*m) = true;
        } else if (text == "false" || text == "0") {
            values.*(*m) = false;
        } else {
            error = quoted(p.name) + ": " + quoted(text) + " is neither true nor false";
            return false;
        }
    } else if (auto m = std::get_if<std::string ParameterValues::*>(&p.member)) {
        values.*(*m) = std::string(text);
    } else if (auto m = std::get_if<Vector2 ParameterValues::*>(&p.member)) {
        size_t comma = text.find(',');
        // Both components go into a local first; if Z fails after X has parsed, the stored vector
        // keeps both old values.
        Vector2 v;
        if (comma == std::string_view::npos) {
            error = quoted(p.name) + ": " + quoted(text) + " is not X,Z";
            return false;
        }
        // The split is at the first comma, so 1,2,3 leaves 2,3 for Z and fails as not a number.
        // Spaces after the comma are refused too.
        if (!parseFinite(p, text.substr(0, comma), v.x, error) ||
            !parseFinite(p, text.substr(comma + 1), v.z, error))
            return false;
        values.*(*m) = v;
    }
    return true;
}

bool applyAssignment(ParameterValues& values, std::string_view assignment, std::string& error) {
    size_t equals = assignment.find('=');
    // Later equals signs belong to the value, so a file path may contain them; a missing sign or
    // an empty name ends here, before the lookup.
    if (equals == std::string_view::npos || equals == 0) {
        error = quoted(assignment) + " is not NAME=VALUE";
        return false;
    }
    std::string_view name = assignment.substr(0, equals);
    const ParameterDescription* p = findParameter(name);
    if (!p) {
        error = "unknown parameter " + quoted(name) + " (vantrel params lists them)";
        return false;
    }
    return setParameterText(values, *p, assignment.substr(equals + 1), error);
}

std::string parameterListing(bool updateAvailable) {
    // constructed keeps the plain constructor's values as the reference against which the new-node
    // defaults are compared below.
    const ParameterValues constructed;
    ParameterValues defaults;
    applyNewNodeDefaults(defaults);

    std::string out =
        "Parameters of the node Vantrel, in the order the node declares them.\n"
        "Defaults are those of a newly placed node: the command line acts as a user who\n"
        "places a new node, so the new-node defaults apply where marked. The default\n"
        "seed is random (0 to 65535); every erode run prints the seed it used.\n"
        "Set any parameter with --set NAME=VALUE: numbers, true or false, the 2-vector\n"
        "as X,Z, a menu by its value or item text. Slider ranges are hints, not limits.\n";
    const ParameterTab* tab = nullptr;
    char line[512];
    std::snprintf(line, sizeof line, "\n%-36s %-9s %-15s %s\n", "NAME", "KIND", "DEFAULT",
                  "RANGE, MENU, NOTES");
    out += line;
    for (const ParameterDescription& p : nodeParameters()) {
        // A change of tab pointer starts a new heading, so this relies on the table keeping a
        // tab's parameters next to each other.
        if (p.tab != tab) {
            tab = p.tab;
            if (tab)
                out += std::string("[") + tab->label + "]\n";
        }
        std::string value = parameterText(defaults, p);
        // The seed shows a word in place of a number, since the heading promises a random one.
        // Quotes around strings keep an empty default from looking like a missing column.
        if (std::string_view(p.name) == "seed")
            value = "random";
        else if (std::holds_alternative<std::string ParameterValues::*>(p.member))
            value = quoted(value);

        std::string notes;
        // Puts "; " between notes but not before the first, so the order of the calls below is the
        // order in the row.
        auto note = [&notes](const std::string& text) {
            notes += notes.empty() ? text : "; " + text;
        };
        if (p.hint) {
            const DoubleHint& h = *p.hint;
            // One-sided hints get their own wording; a hint with neither bound adds no slider note
            // but may still add a focus power.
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
        // Comparing the texts covers every member type with one test. The seed is skipped, as its
        // default is not a fixed value.
        if (!isSeed && parameterText(defaults, p) != parameterText(constructed, p))
            note("new-node default; " + parameterText(constructed, p) + " when constructed");
        if (p.fileFilter)
            note(std::string(p.readsFile ? "reads " : "writes ") + p.fileFilter->description +
                 " (*." + p.fileFilter->extension + ")");
        if (p.kind == ParameterKind::NodeLink)
            note("on the command line: a greyscale mask image (PNG or .r32)");
        if (p.displayName)
            note(std::string("shown as ") + quoted(p.displayName));
        if (!p.saved)
            note("not saved");
        // The widths are minimums: a longer name or default pushes the later columns to the right
        // instead of being cut.
        std::snprintf(line, sizeof line, "%-36s %-9s %-15s %s", p.name, parameterKindName(p.kind),
                      value.c_str(), notes.c_str());
        std::string text = line;
        // Without notes the row ends in padding, which is trimmed before the line break is added.
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
        // The notice goes directly below the row of the parameter it follows, and needs both the
        // caller's flag and the node's own placement rule.
        if (updateAvailable && updateNoticeFollows(p.name))
            out += std::string("  ") + updateNoticeText + "  [Download]\n";
    }
    out += "\nThe parameters of the Render, Maps and HDD tabs are accepted but do not change\n"
           "an erosion; the command line writes its outputs under fixed names.\n";
    return out;
}

} // namespace vantrel::cli
