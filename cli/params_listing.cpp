/*
 * Builds the text that lists the parameters of the Vantrel node. parameterListing takes two panels
 * from the session, one of the node as constructed and one as a user places it, and walks the
 * second in its own order. Each row holds one parameter, and notesOf compares the two values to
 * mark where the new-node default differs. The output string is assigned only after both panels
 * are there, so a failure leaves it as it was.
 */
#include "cli/params_listing.h"

#include "host/parameter_text.h"
#include "host/shader.h"

#include <cstdio>
#include <map>
#include <vector>

namespace vantrel::cli {

namespace {

using host::PanelEntry;

// Both file kinds read as "file" here; notesOf gives the direction with "reads" or "writes" when
// the entry has file filters.
const char* kindName(trParamKind kind) {
    switch (kind) {
    case trParamKind::FileForRead:
    case trParamKind::FileForWrite:
        return "file";
    default:
        return trParamKindName(kind);
    }
}

std::string notesOf(const PanelEntry& p, const std::string& constructed) {
    std::string notes;
    // The separator goes in only before a second or later note, so a single note stands without
    // one.
    auto note = [&notes](const std::string& text) { notes += notes.empty() ? text : "; " + text; };
    if (p.slider) {
        const host::PanelSlider& h = *p.slider;
        // Either bound may be absent, so a slider can give a range, one bound or none.
        if (h.min && h.max)
            note("slider " + numberText(*h.min) + " .. " + numberText(*h.max));
        else if (h.min)
            note("slider min " + numberText(*h.min));
        else if (h.max)
            note("slider max " + numberText(*h.max));
        if (h.focusPower)
            note("focus power " + numberText(*h.focusPower));
    }
    if (!p.menu.empty()) {
        std::vector<TextMenuItem> items;
        for (const host::PanelMenuItem& item : p.menu)
            items.push_back({item.text, item.value});
        note("menu " + menuText(items));
    }
    // The seed is left out because its default is random, so the two panels can differ without a
    // new-node default. For another parameter, placed as 5 but constructed as 3, the note reads
    // "new-node default; 3 when constructed".
    if (p.name != "seed" && p.value != constructed)
        note("new-node default; " + constructed + " when constructed");
    if (!p.fileFilters.empty())
        note(std::string(p.readsFile ? "reads " : "writes ") + p.fileFilters.front().description +
             " (*." + p.fileFilters.front().extension + ")");
    if (p.paramKind == trParamKind::NodeLink)
        note("on the command line: a greyscale mask image (PNG or .r32)");
    if (!p.displayName.empty())
        note("shown as " + quotedText(p.displayName));
    if (!p.saved)
        note("not saved");
    return notes;
}

} // namespace

session::Status parameterListing(session::Session& session, std::string& out) {
    session::Status status;
    // The defaults of a node as constructed, before the new-node defaults.
    const std::optional<host::PanelModel> constructed =
        session.classPanel("Vantrel", session::Placement::ByHost, false, status);
    if (!constructed)
        return status;
    const std::optional<host::PanelModel> placed =
        session.classPanel("Vantrel", session::Placement::ByUser, true, status);
    if (!placed)
        return status;
    std::map<std::string, std::string> constructedValues;
    for (const PanelEntry& e : constructed->entries)
        if (e.kind == PanelEntry::Kind::Parameter)
            constructedValues[e.name] = e.value;

    out = "Parameters of the node Vantrel, in the order the node declares them.\n"
          "Defaults are those of a newly placed node: the command line acts as a user who\n"
          "places a new node, so the new-node defaults apply where marked. The default\n"
          "seed is random (0 to 65535); every erode run prints the seed it used.\n"
          "Set any parameter with --set NAME=VALUE: numbers, true or false, the 2-vector\n"
          "as X,Z, a menu by its value or item text. Slider ranges are hints, not limits.\n";
    char line[512];
    std::snprintf(line, sizeof line, "\n%-36s %-9s %-15s %s\n", "NAME", "KIND", "DEFAULT",
                  "RANGE, MENU, NOTES");
    out += line;
    for (const PanelEntry& p : placed->entries) {
        if (p.kind == PanelEntry::Kind::Tab)
            out += "[" + p.label + "]\n";
        // A note with another label is left out; the test below skips whatever is not a parameter.
        if (p.kind == PanelEntry::Kind::Note && p.label == "New version available!")
            out += "  " + p.label + "  [Download]\n";
        // The host's own switch of every shader is not the node's.
        if (p.kind != PanelEntry::Kind::Parameter || p.name == trShaderEnableName)
            continue;
        std::string value = p.value;
        const bool text =
            p.paramKind == trParamKind::String || p.paramKind == trParamKind::FileForRead ||
            p.paramKind == trParamKind::FileForWrite || p.paramKind == trParamKind::NodeLink;
        if (p.name == "seed")
            value = "random";
        else if (text)
            value = quotedText(value);
        std::snprintf(line, sizeof line, "%-36s %-9s %-15s %s", p.name.c_str(),
                      kindName(p.paramKind), value.c_str(),
                      notesOf(p, constructedValues[p.name]).c_str());
        std::string l = line;
        // A row without notes ends in the padding of the DEFAULT column, which is cut here before
        // the line break is added.
        l.erase(l.find_last_not_of(' ') + 1);
        out += l + "\n";
    }
    out += "\nThe parameters of the Render, Maps and HDD tabs are accepted but do not change\n"
           "an erosion; the command line writes its outputs under fixed names.\n";
    return {};
}

} // namespace vantrel::cli
