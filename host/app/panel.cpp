/*
 * Turns a node's live declarations into a list of panel entries, and such a list into text.
 * panelModel walks the node's panel items in order and numbers the tabs as it meets them;
 * parameterEntry fills the entries that stand for parameters, including the nameless ones shown as
 * headings and notes. panelText prints from the model alone and never goes back to the node, so
 * the text shows the values of the moment the model was built. Nothing is kept between calls.
 */
#include "host/app/panel.h"

#include "host/parameter_text.h"

#include <cstdio>
#include <vector>

namespace vantrel::host {

namespace {

// Takes the tab from the parameter's own declaration, not from the counter in panelModel, so both
// must number tabs alike: -1 above the first, then from 0.
PanelEntry parameterEntry(const trBase& node, int index) {
    const trParamInfo& p = node.ParamInfo(index);
    PanelEntry e;
    e.index = index;
    e.tab = p.tab;
    e.value = node.GetStringFromParam(index);
    if (p.name.empty()) {
        // A missing hint or one of another type casts to null and gives style 0, hence a note. The
        // style is compared as a whole, not bit by bit: 4 is a heading, 5 would be a note.
        auto style = dynamic_cast<const trStringHint*>(p.hint);
        e.labelStyle = style ? style->styleFlags : 0;
        e.kind = e.labelStyle == headingStyle ? PanelEntry::Kind::Heading : PanelEntry::Kind::Note;
        e.label = e.value;
        return e;
    }
    e.kind = PanelEntry::Kind::Parameter;
    e.name = p.name;
    e.displayName = p.displayName;
    e.paramKind = p.kind;
    e.kindName = trParamKindName(p.kind);
    e.saved = p.shouldBeSaved;
    e.enabled = p.guiEnabled;
    e.readsFile = p.kind == trParamKind::FileForRead;
    e.writesFile = p.kind == trParamKind::FileForWrite;
    // The type of the hint decides which extras are filled, not the parameter's kind; for a null
    // hint each of these casts yields null.
    if (auto menu = dynamic_cast<const trIntHint*>(p.hint))
        for (const trIntHint::MenuItem& item : menu->items)
            e.menu.push_back({item.text, item.value});
    if (auto slider = dynamic_cast<const trDoubleHint*>(p.hint)) {
        // Limits the hint does not declare stay empty, so a missing minimum differs from a minimum
        // of 0.
        PanelSlider s;
        if (slider->hasMin)
            s.min = slider->minValue;
        if (slider->hasMax)
            s.max = slider->maxValue;
        if (slider->hasFocusPower)
            s.focusPower = slider->focusPower;
        e.slider = s;
    }
    if (auto files = dynamic_cast<const trLinkHint*>(p.hint))
        for (const trLinkHint::FileFilter& f : files->filters)
            e.fileFilters.push_back({f.description, f.extension});
    return e;
}

// Joins the remarks with "; ", as in "not saved; disabled". Returns empty text when a parameter
// has none, which panelText relies on to trim its line.
std::string notesText(const PanelEntry& p) {
    std::vector<std::string> notes;
    if (!p.menu.empty()) {
        std::vector<TextMenuItem> items;
        for (const PanelMenuItem& item : p.menu)
            items.push_back({item.text, item.value});
        notes.push_back("menu " + menuText(items));
    }
    if (p.slider) {
        const PanelSlider& s = *p.slider;
        if (s.min && s.max)
            notes.push_back("slider " + numberText(*s.min) + " .. " + numberText(*s.max));
        else if (s.min)
            notes.push_back("slider min " + numberText(*s.min));
        else if (s.max)
            notes.push_back("slider max " + numberText(*s.max));
        if (s.focusPower)
            notes.push_back("focus power " + numberText(*s.focusPower));
    }
    for (const PanelFileFilter& f : p.fileFilters)
        notes.push_back(f.description + " (*." + f.extension + ")");
    if (!p.displayName.empty())
        notes.push_back("shown as " + quotedText(p.displayName));
    if (!p.saved)
        notes.push_back("not saved");
    if (!p.enabled)
        notes.push_back("disabled");
    std::string text;
    for (const std::string& n : notes)
        text += text.empty() ? n : "; " + n;
    return text;
}

} // namespace

PanelModel panelModel(const trBase& node) {
    PanelModel model;
    int tab = -1;
    for (const trPanelItem& item : node.Panel()) {
        PanelEntry e;
        switch (item.kind) {
        case trPanelItem::Kind::Tab:
            e.kind = PanelEntry::Kind::Tab;
            e.label = item.label;
            e.identifier = item.identifier;
            // Incremented before use: the first tab gets 0, and the buttons and layout codes after
            // it carry 0 until the next tab.
            e.tab = ++tab;
            break;
        case trPanelItem::Kind::Button:
            e.kind = PanelEntry::Kind::Button;
            e.identifier = item.label;
            // An item without a button object still yields an entry, with an empty caption and
            // enabled.
            e.label = item.button ? item.button->caption : "";
            e.enabled = !item.button || item.button->enabled;
            e.tab = tab;
            break;
        case trPanelItem::Kind::Layout:
            e.kind = PanelEntry::Kind::Layout;
            e.code = item.code;
            e.codeValue = item.value;
            e.hasValue = item.hasValue;
            e.codeName = trGuiHintName(item.code);
            e.tab = tab;
            break;
        case trPanelItem::Kind::Parameter:
            // Replaces the whole entry, so nothing set on e before the switch would survive here.
            e = parameterEntry(node, item.param);
            break;
        }
        model.entries.push_back(std::move(e));
    }
    return model;
}

std::string panelText(const PanelModel& panel) {
    std::string out;
    char line[1024];
    for (const PanelEntry& e : panel.entries) {
        switch (e.kind) {
        case PanelEntry::Kind::Tab:
            out += "[" + e.label + "] (" + e.identifier + ")\n";
            break;
        case PanelEntry::Kind::Button:
            std::snprintf(line, sizeof line, "  button %s %s%s\n", e.identifier.c_str(),
                          quotedText(e.label).c_str(), e.enabled ? "" : " (disabled)");
            out += line;
            break;
        case PanelEntry::Kind::Layout:
            break; // the host's own layout codes
        case PanelEntry::Kind::Heading:
            out += "  -- " + e.label + " --\n";
            break;
        case PanelEntry::Kind::Note:
            out += "  note: " + e.label + "\n";
            break;
        case PanelEntry::Kind::Parameter: {
            const bool text = e.paramKind == trParamKind::String ||
                              e.paramKind == trParamKind::FileForRead ||
                              e.paramKind == trParamKind::FileForWrite;
            // The widths are minimums: a name longer than 34 characters is not cut but pushes the
            // later columns right.
            std::snprintf(line, sizeof line, "  %-34s %-12s %-15s %s", e.name.c_str(),
                          e.kindName.c_str(), (text ? quotedText(e.value) : e.value).c_str(),
                          notesText(e).c_str());
            std::string l = line;
            // Drops the blanks that padding leaves when there are no notes. With no trailing
            // blank, the erase starts at the end of the text and removes nothing.
            l.erase(l.find_last_not_of(' ') + 1);
            out += l + "\n";
            break;
        }
        }
    }
    return out;
}

std::string panelText(const trBase& node) {
    return panelText(panelModel(node));
}

} // namespace vantrel::host
