#include "studio/panel_json.h"

namespace vantrel::studio {

using nlohmann::json;

const char* panelKindName(trParamKind kind) {
    switch (kind) {
    case trParamKind::Int:
        return "int";
    case trParamKind::Double:
        return "double";
    case trParamKind::Bool:
        return "bool";
    case trParamKind::String:
        return "string";
    case trParamKind::FileForRead:
        return "file-read";
    case trParamKind::FileForWrite:
        return "file-write";
    case trParamKind::NodeLink:
        return "link";
    case trParamKind::Vector2:
        return "vec2";
    }
    return "string";
}

json parameterValueJson(const trParamValue& value, trParamKind kind) {
    if (kind == trParamKind::NodeLink && !std::holds_alternative<trString>(value))
        return "";
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, tr2Vector>)
                return json::array({v.x, v.y});
            else
                return v;
        },
        value);
}

namespace {

json parameterJson(const trBase& node, int index, int tab) {
    const trParamInfo& p = node.ParamInfo(index);
    const std::string text = node.GetStringFromParam(index);
    if (p.name.empty()) {
        // A label: its hint's style tells a heading (4) from a note.
        const auto* style = dynamic_cast<const trStringHint*>(p.hint);
        const int flags = style ? style->styleFlags : 0;
        return {{"type", flags == 4 ? "heading" : "note"},
                {"tab", tab},
                {"text", text},
                {"style", flags}};
    }
    json item = {{"type", "param"},
                 {"tab", tab},
                 {"name", p.name},
                 {"label", p.displayName.empty() ? p.name : p.displayName},
                 {"kind", panelKindName(p.kind)},
                 {"value", parameterValueJson(node.ParamValue(index), p.kind)},
                 {"text", text},
                 {"default", parameterValueJson(p.defaultValue, p.kind)},
                 {"enabled", p.guiEnabled},
                 {"saved", p.shouldBeSaved}};
    if (const auto* menu = dynamic_cast<const trIntHint*>(p.hint); menu && !menu->items.empty()) {
        json items = json::array();
        for (const trIntHint::MenuItem& m : menu->items)
            items.push_back({{"value", m.value}, {"text", m.text}});
        item["menu"] = std::move(items);
    }
    if (const auto* slider = dynamic_cast<const trDoubleHint*>(p.hint)) {
        json s = json::object();
        if (slider->hasMin)
            s["min"] = slider->minValue;
        if (slider->hasMax)
            s["max"] = slider->maxValue;
        if (slider->hasFocusPower)
            s["focusPower"] = slider->focusPower;
        item["slider"] = std::move(s);
    }
    if (const auto* files = dynamic_cast<const trLinkHint*>(p.hint)) {
        json filters = json::array();
        for (const trLinkHint::FileFilter& f : files->filters)
            filters.push_back({{"label", f.description}, {"patterns", {"*." + f.extension}}});
        item["filters"] = std::move(filters);
    }
    return item;
}

} // namespace

json panelJson(const trBase& node, const std::string& className) {
    json tabs = json::array();
    json items = json::array();
    int tab = -1;
    for (const trPanelItem& item : node.Panel()) {
        switch (item.kind) {
        case trPanelItem::Kind::Tab:
            tabs.push_back({{"id", item.identifier}, {"label", item.label}});
            tab = int(tabs.size()) - 1;
            break;
        case trPanelItem::Kind::Parameter:
            items.push_back(parameterJson(node, item.param, tab));
            break;
        case trPanelItem::Kind::Button:
            items.push_back({{"type", "button"},
                             {"tab", tab},
                             {"name", item.label},
                             {"label", item.button ? item.button->caption : item.label},
                             {"enabled", item.button && item.button->enabled}});
            break;
        case trPanelItem::Kind::Layout: {
            json layout = {{"type", "layout"}, {"tab", tab}, {"code", item.code}};
            if (item.hasValue)
                layout["value"] = item.value;
            items.push_back(std::move(layout));
            break;
        }
        }
    }
    return {{"node", node.Name()}, {"class", className}, {"tabs", tabs}, {"items", items}};
}

} // namespace vantrel::studio
