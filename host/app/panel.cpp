#include "host/app/panel.h"

#include "host/parameter_text.h"

#include <cstdio>
#include <vector>

namespace vantrel::host {

namespace {

std::string hintNotes(const trParamInfo& p) {
    std::vector<std::string> notes;
    if (auto menu = dynamic_cast<const trIntHint*>(p.hint); menu && !menu->items.empty()) {
        std::vector<TextMenuItem> items;
        for (const trIntHint::MenuItem& item : menu->items)
            items.push_back({item.text, item.value});
        notes.push_back("menu " + menuText(items));
    }
    if (auto slider = dynamic_cast<const trDoubleHint*>(p.hint)) {
        if (slider->hasMin && slider->hasMax)
            notes.push_back("slider " + numberText(slider->minValue) + " .. " +
                            numberText(slider->maxValue));
        else if (slider->hasMin)
            notes.push_back("slider min " + numberText(slider->minValue));
        else if (slider->hasMax)
            notes.push_back("slider max " + numberText(slider->maxValue));
        if (slider->hasFocusPower)
            notes.push_back("focus power " + numberText(slider->focusPower));
    }
    if (auto files = dynamic_cast<const trLinkHint*>(p.hint))
        for (const trLinkHint::FileFilter& f : files->filters)
            notes.push_back(f.description + " (*." + f.extension + ")");
    if (!p.displayName.empty())
        notes.push_back("shown as " + quotedText(p.displayName));
    if (!p.shouldBeSaved)
        notes.push_back("not saved");
    if (!p.guiEnabled)
        notes.push_back("disabled");
    std::string text;
    for (const std::string& n : notes)
        text += text.empty() ? n : "; " + n;
    return text;
}

} // namespace

std::string panelText(const trBase& node) {
    std::string out;
    char line[1024];
    for (const trPanelItem& item : node.Panel()) {
        switch (item.kind) {
        case trPanelItem::Kind::Tab:
            out += "[" + item.label + "] (" + item.identifier + ")\n";
            break;
        case trPanelItem::Kind::Button:
            std::snprintf(line, sizeof line, "  button %s %s%s\n", item.label.c_str(),
                          quotedText(item.button ? item.button->caption : "").c_str(),
                          item.button && !item.button->enabled ? " (disabled)" : "");
            out += line;
            break;
        case trPanelItem::Kind::Layout:
            break; // the host's own layout codes
        case trPanelItem::Kind::Parameter: {
            const trParamInfo& p = node.ParamInfo(item.param);
            const std::string value = node.GetStringFromParam(item.param);
            if (p.name.empty()) {
                auto style = dynamic_cast<const trStringHint*>(p.hint);
                out += std::string(style && style->styleFlags == 4 ? "  -- " : "  note: ") + value +
                       (style && style->styleFlags == 4 ? " --\n" : "\n");
                break;
            }
            const bool text = p.kind == trParamKind::String || p.kind == trParamKind::FileForRead ||
                              p.kind == trParamKind::FileForWrite;
            std::snprintf(line, sizeof line, "  %-34s %-12s %-15s %s", p.name.c_str(),
                          trParamKindName(p.kind), (text ? quotedText(value) : value).c_str(),
                          hintNotes(p).c_str());
            std::string l = line;
            l.erase(l.find_last_not_of(' ') + 1);
            out += l + "\n";
            break;
        }
        }
    }
    return out;
}

} // namespace vantrel::host
