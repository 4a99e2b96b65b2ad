/*
 * Turns the host's panel model of a node into JSON. panelJson walks the model's entries once and
 * sorts them into two lists, tabs and items; an item carries the tab value of its entry, which
 * ties the lists together again. A parameter goes through parameterJson, which reads the value and
 * the default live from the node and the rest from the entry. Nothing is kept between calls, so
 * the answer shows the node as it is at that moment.
 */
#include "studio/panel_json.h"

namespace vantrel::studio {

using nlohmann::json;

// With no default label, a compiler that warns about unhandled enumerators points out a kind added
// later; until it has a case here, it is named "string".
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

namespace {

// A value as JSON of its kind: a number, a boolean, a string, [x, z]; a
// link, the linked node's name or "".
json typedValue(const trParamValue& value, trParamKind kind) {
    // A link that holds no string has no node name to give; without this test the visit would
    // write whatever the variant holds.
    if (kind == trParamKind::NodeLink && !std::holds_alternative<trString>(value))
        return "";
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            // Chosen at compile time, since v.x compiles only for the vector: x 2 and y 5 become
            // an array of 2 and 5.
            if constexpr (std::is_same_v<T, tr2Vector>)
                return json::array({v.x, v.y});
            else
                return v;
        },
        value);
}

json parameterJson(const trBase& node, const host::PanelEntry& e) {
    json item = {{"type", "param"},
                 {"tab", e.tab},
                 {"name", e.name},
                 {"label", e.displayName.empty() ? e.name : e.displayName},
                 {"kind", panelKindName(e.paramKind)},
                 {"value", typedValue(node.ParamValue(e.index), e.paramKind)},
                 {"text", e.value},
                 {"default", typedValue(node.ParamInfo(e.index).defaultValue, e.paramKind)},
                 {"enabled", e.enabled},
                 {"saved", e.saved}};
    // Menu, slider and filters are added only where the entry has them, so a reader tests for the
    // member and not for null.
    if (!e.menu.empty()) {
        json items = json::array();
        for (const host::PanelMenuItem& m : e.menu)
            items.push_back({{"value", m.value}, {"text", m.text}});
        item["menu"] = std::move(items);
    }
    if (e.slider) {
        // Each bound is optional by itself: a slider with only a minimum gives an object with only
        // "min", and one with no bounds an empty object.
        json s = json::object();
        if (e.slider->min)
            s["min"] = *e.slider->min;
        if (e.slider->max)
            s["max"] = *e.slider->max;
        if (e.slider->focusPower)
            s["focusPower"] = *e.slider->focusPower;
        item["slider"] = std::move(s);
    }
    if (e.readsFile || e.writesFile) {
        json filters = json::array();
        for (const host::PanelFileFilter& f : e.fileFilters)
            filters.push_back({{"label", f.description}, {"patterns", {"*." + f.extension}}});
        item["filters"] = std::move(filters);
    }
    return item;
}

} // namespace

json panelJson(const trBase& node, const std::string& className) {
    json tabs = json::array();
    json items = json::array();
    for (const host::PanelEntry& e : host::panelModel(node).entries) {
        switch (e.kind) {
        case host::PanelEntry::Kind::Tab:
            tabs.push_back({{"id", e.identifier}, {"label", e.label}});
            break;
        case host::PanelEntry::Kind::Parameter:
            items.push_back(parameterJson(node, e));
            break;
        case host::PanelEntry::Kind::Heading:
        case host::PanelEntry::Kind::Note:
            items.push_back(
                {{"type", e.kind == host::PanelEntry::Kind::Heading ? "heading" : "note"},
                 {"tab", e.tab},
                 {"text", e.label},
                 {"style", e.labelStyle}});
            break;
        case host::PanelEntry::Kind::Button:
            items.push_back({{"type", "button"},
                             {"tab", e.tab},
                             {"name", e.identifier},
                             {"label", e.label},
                             {"enabled", e.enabled}});
            break;
        case host::PanelEntry::Kind::Layout: {
            json layout = {
                {"type", "layout"}, {"tab", e.tab}, {"code", e.code}, {"name", e.codeName}};
            // Left out where the entry has no value, so that none can be told from an empty or
            // zero one.
            if (e.hasValue)
                layout["value"] = e.codeValue;
            items.push_back(std::move(layout));
            break;
        }
        }
    }
    return {{"node", node.Name()}, {"class", className}, {"tabs", tabs}, {"items", items}};
}

} // namespace vantrel::studio
