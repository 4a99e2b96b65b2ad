/*
 * Gives every node of the network its parameters, its panel and its links to other nodes. The
 * Param overloads bind a name and a kind to a member variable and hand back an index; setters then
 * write straight into that member through the stored address, and changed() reports the write to
 * the node, its parents and the nodes downstream. Text passes through ParamValueFromString before
 * it reaches the same typed setters. A link is recorded at both ends, as inputNode or a
 * parameter's linked on one side and an entry in downstream on the other, and the two must change
 * together. New links are refused when they would close a cycle.
 */
#include "host/base.h"

#include "host/log.h"
#include "host/parameter_text.h"

#include <algorithm>
#include <deque>

namespace {
// Three objects whose addresses are the host's identities.
const char systemIdentity = 0, userIdentity = 0, userIndirectIdentity = 0;
} // namespace

// The three bytes hold the same value, so identities must be compared as pointers and not by what
// they point to.
const trWho trWhoSystem = &systemIdentity;
const trWho trWhoUser = &userIdentity;
const trWho trWhoUserIndirect = &userIndirectIdentity;

const char* trParamKindName(trParamKind kind) {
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
        return "file (read)";
    case trParamKind::FileForWrite:
        return "file (write)";
    case trParamKind::NodeLink:
        return "node link";
    case trParamKind::Vector2:
        return "2-vector";
    }
    return "?";
}

// Ignores its argument. The pointer is kept in step with the parameter's linked record by
// SetParam, and is cleared by PreDestroy of the node it points to.
trBase* trFile::LinkedNode(bool) const {
    return node;
}

trDestructionNotifier::~trDestructionNotifier() = default;

trBase::trBase() = default;

// Calling PreDestroy beforehand does no harm: the first run leaves downstream empty and the links
// null, so a second finds nothing to undo.
trBase::~trBase() {
    PreDestroy();
}

void trBase::PreDestroy() {
    // Links into this node: the nodes downstream lose their input or link.
    // Only the host's own records of this node are read, so that this also
    // runs from the destructor, after the node's members are gone.
    while (!downstream.empty()) {
        // Each pass removes one entry and undoes one link. A node that uses this one both as its
        // input and through a link parameter is listed twice: the first pass clears inputNode, the
        // second clears the parameter. This is also why the parameter loop stops at its first
        // match.
        trBase* d = downstream.back();
        removeDownstream(d);
        if (d->inputNode == this) {
            d->inputNode = nullptr;
            continue;
        }
        for (trParamInfo& p : d->params)
            if (p.kind == trParamKind::NodeLink && p.linked == this) {
                p.linked = nullptr;
                // The member belongs to the downstream node, which must still be alive here. That
                // holds because a node being destroyed takes itself out of the downstream lists of
                // the nodes it uses.
                static_cast<trFile*>(p.member)->node = nullptr;
                static_cast<trFile*>(p.member)->path.clear();
                break;
            }
    }
    // Links out of this node.
    if (inputNode) {
        inputNode->removeDownstream(this);
        inputNode = nullptr;
    }
    for (trParamInfo& p : params)
        if (p.kind == trParamKind::NodeLink && p.linked) {
            // The trFile behind p.member is left alone here, unlike in the loop above, since in
            // the destructor this node's own member may no longer exist.
            p.linked->removeDownstream(this);
            p.linked = nullptr;
        }
}

// --- Declarations

int trBase::declare(const char* paramName, trParamKind kind, void* member,
                    trParamValue defaultValue, const trBase* hint) {
    // The addresses of the member and the hint are kept, not copies, so both must stay in place
    // for as long as the parameter is used. The returned index is the position in params; nothing
    // here removes entries, so it stays valid.
    trParamInfo info;
    info.name = paramName ? paramName : "";
    info.kind = kind;
    info.member = member;
    info.defaultValue = std::move(defaultValue);
    info.hint = hint;
    // The parameter joins the tab that the latest GuiTab call opened, so the order of the
    // declarations decides the layout of the panel.
    info.tab = currentTab;
    params.push_back(std::move(info));
    const int index = int(params.size()) - 1;
    trPanelItem item;
    item.kind = trPanelItem::Kind::Parameter;
    item.param = index;
    panel.push_back(item);
    return index;
}

int trBase::Param(const char* paramName, int32_t& member, int32_t defaultValue, trBase* hint) {
    // The default is written directly, without changed(), so declaring a parameter notifies
    // nobody. The other overloads do the same.
    member = defaultValue;
    return declare(paramName, trParamKind::Int, &member, defaultValue, hint);
}

int trBase::Param(const char* paramName, double& member, double defaultValue, trBase* hint) {
    member = defaultValue;
    return declare(paramName, trParamKind::Double, &member, defaultValue, hint);
}

int trBase::Param(const char* paramName, bool& member, bool defaultValue) {
    member = defaultValue;
    return declare(paramName, trParamKind::Bool, &member, defaultValue, nullptr);
}

int trBase::Param(const char* paramName, trString& member, const char* defaultValue, trBase* hint) {
    member = defaultValue ? defaultValue : "";
    return declare(paramName, trParamKind::String, &member, member, hint);
}

int trBase::Param(const char* paramName, trFileForRead& member, const char* defaultPath,
                  trBase* hint) {
    member.path = defaultPath ? defaultPath : "";
    // The cast to trFile* must come before the address turns into a void*. Later code casts it
    // back to trFile*, which is right only if a trFile* went in. The link and the file-for-write
    // overloads keep the same rule.
    return declare(paramName, trParamKind::FileForRead, static_cast<trFile*>(&member), member.path,
                   hint);
}

int trBase::Param(const char* paramName, trFileForWrite& member, const char* defaultPath,
                  trBase* hint) {
    member.path = defaultPath ? defaultPath : "";
    return declare(paramName, trParamKind::FileForWrite, static_cast<trFile*>(&member), member.path,
                   hint);
}

int trBase::Param(const char* paramName, trNodeLink& member) {
    member.path.clear();
    member.node = nullptr;
    return declare(paramName, trParamKind::NodeLink, static_cast<trFile*>(&member), trString(),
                   nullptr);
}

int trBase::Param(const char* paramName, tr2Vector& member, tr2Vector defaultValue) {
    member = defaultValue;
    return declare(paramName, trParamKind::Vector2, &member, defaultValue, nullptr);
}

// --- Changes

void trBase::changed(int index, trWho who, bool notify) {
    // A silent write still stores its value; just the callbacks are skipped.
    if (!notify)
        return;
    // The node itself hears first, so it can bring its own state up to date before its parents,
    // from the innermost outwards, and then the nodes downstream react.
    OnParamChanged(index, who);
    for (trBase* p = parent; p; p = p->parent)
        p->OnChildParamChanged(this, index, who);
    notifyDownstream(index, who);
}

void trBase::notifyDownstream(int index, trWho who) {
    // Breadth first: the nearest nodes hear of the change first, each once.
    std::vector<trBase*> seen{this};
    std::deque<trBase*> queue{this};
    while (!queue.empty()) {
        trBase* reporter = queue.front();
        queue.pop_front();
        for (trBase* d : reporter->downstream) {
            // Skips nodes reached by a second path, and nodes listed twice because they hold two
            // links. If A feeds B and C and both feed D, D is told once, by B when B comes first
            // in A's list.
            if (std::find(seen.begin(), seen.end(), d) != seen.end())
                continue;
            seen.push_back(d);
            queue.push_back(d);
            // The index counts in the parameters of this node, where the change began, not in
            // those of reporter, which is just the neighbour that passed it on. A handler must not
            // add or remove links of reporter, as the loop is walking its downstream list.
            d->onUpstreamParamChanged(reporter, index, this, who);
        }
    }
}

namespace {

bool wrongKind(const trBase& node, int index, const char* given) {
    // The index is checked first because the second message looks up the parameter's name and
    // kind.
    if (index < 0 || index >= node.ParamCount()) {
        trOutMsg("host: %s: no parameter at index %d", node.Name(), index);
        return true;
    }
    trOutMsg("host: %s: parameter \"%s\" is a %s, not a %s", node.Name(), node.ParamName(index),
             trParamKindName(node.ParamInfo(index).kind), given);
    return true;
}

bool isFile(trParamKind kind) {
    return kind == trParamKind::FileForRead || kind == trParamKind::FileForWrite;
}

} // namespace

// Stores value in the member of the parameter at index when it has one of
// the kinds (the member's type being Member); otherwise logs and returns 0.
template <class Member, class Value>
int trBase::store(int index, std::initializer_list<trParamKind> kinds, const char* given,
                  const Value& value, trWho who, bool notify) {
    // The kind check is what makes the cast below valid: member is an untyped address, and writing
    // a Member over another type would corrupt the node.
    if (index < 0 || index >= ParamCount() ||
        std::find(kinds.begin(), kinds.end(), params[size_t(index)].kind) == kinds.end())
        return wrongKind(*this, index, given), 0;
    *static_cast<Member*>(params[size_t(index)].member) = value;
    // The old value is not compared, so storing an equal value notifies as well.
    changed(index, who, notify);
    return 1;
}

int trBase::SetParam(int index, int32_t value, trWho who, bool notify) {
    // An int is accepted for a double parameter, as every int32_t is exact in a double. The
    // reverse is refused: a double given to an int parameter is logged and returns 0.
    if (index >= 0 && index < ParamCount() && params[size_t(index)].kind == trParamKind::Double)
        return SetParam(index, double(value), who, notify);
    return store<int32_t>(index, {trParamKind::Int}, "int", value, who, notify);
}

int trBase::SetParam(int index, double value, trWho who, bool notify) {
    return store<double>(index, {trParamKind::Double}, "double", value, who, notify);
}

int trBase::SetParam(int index, bool value, trWho who, bool notify) {
    return store<bool>(index, {trParamKind::Bool}, "bool", value, who, notify);
}

// Needed for string literals: without this overload they would go to the bool one, since pointer
// to bool is a standard conversion and wins over building a trString. Null counts as empty text.
int trBase::SetParam(int index, const char* value, trWho who, bool notify) {
    return SetParam(index, trString(value ? value : ""), who, notify);
}

int trBase::SetParam(int index, const trString& value, trWho who, bool notify) {
    // File parameters keep a trFile rather than a trString, so they are written here and cannot go
    // through store.
    if (index >= 0 && index < ParamCount() && isFile(params[size_t(index)].kind)) {
        static_cast<trFile*>(params[size_t(index)].member)->path = value;
        changed(index, who, notify);
        return 1;
    }
    return store<trString>(index, {trParamKind::String}, "string", value, who, notify);
}

int trBase::SetParam(int index, tr2Vector value, trWho who, bool notify) {
    return store<tr2Vector>(index, {trParamKind::Vector2}, "2-vector", value, who, notify);
}

int trBase::SetParam(int index, trBase* linked, trWho who, bool notify) {
    if (index < 0 || index >= ParamCount() || params[size_t(index)].kind != trParamKind::NodeLink)
        return wrongKind(*this, index, "node link"), 0;
    trParamInfo& p = params[size_t(index)];
    trFile* link = static_cast<trFile*>(p.member);
    // Checked before anything is changed, so a refusal leaves the old link whole. DependsOn is
    // true for the node itself, so linking a node to itself is refused too. A null linked passes
    // and removes the link.
    if (linked && linked->DependsOn(this)) {
        trOutMsg("host: %s: linking \"%s\" to %s would close a cycle; refused", Name(),
                 ParamName(index), linked->Name());
        return 0;
    }
    // The old target must drop its entry before p.linked is overwritten; a stale entry would make
    // that node notify this one for a link that is gone.
    if (p.linked)
        p.linked->removeDownstream(this);
    p.linked = linked;
    link->node = linked;
    // Takes the target's name as it is at this moment, whereas GetStringFromParam asks the linked
    // node for its name on each call.
    link->path = linked ? linked->Name() : "";
    if (linked)
        linked->addDownstream(this);
    changed(index, who, notify);
    return 1;
}

// Reads text into a value of the parameter's kind without storing it in the node. On failure value
// is left as it was and error, when given, receives the reason; on success error is not touched.
bool trBase::ParamValueFromString(int index, const trString& text, trParamValue& value,
                                  trString* error) const {
    trString message;
    bool read = false;
    if (index < 0 || index >= ParamCount()) {
        message = "no parameter at index " + std::to_string(index);
    } else {
        const trParamInfo& p = params[size_t(index)];
        switch (p.kind) {
        case trParamKind::Int: {
            std::vector<vantrel::TextMenuItem> menu;
            // The cast gives null for no hint or one of another type, and the menu then stays
            // empty. Otherwise the menu's texts and values go to the parser along with the text.
            if (auto hint = dynamic_cast<const trIntHint*>(p.hint))
                for (const trIntHint::MenuItem& item : hint->items)
                    menu.push_back({item.text, item.value});
            int32_t v = 0;
            if ((read = vantrel::intFromText(p.name, text, menu, v, message)))
                value = v;
            break;
        }
        case trParamKind::Double: {
            double v = 0;
            if ((read = vantrel::doubleFromText(p.name, text, v, message)))
                value = v;
            break;
        }
        case trParamKind::Bool: {
            bool v = false;
            if ((read = vantrel::boolFromText(p.name, text, v, message)))
                value = v;
            break;
        }
        case trParamKind::String:
        case trParamKind::FileForRead:
        case trParamKind::FileForWrite:
            value = text;
            read = true;
            break;
        case trParamKind::Vector2: {
            tr2Vector v;
            if ((read = vantrel::vectorFromText(p.name, text, v.x, v.y, message)))
                value = v;
            break;
        }
        case trParamKind::NodeLink:
            // Text cannot name a node here, so the one accepted text is the empty one, which
            // stands for no link.
            if ((read = text.empty()))
                value = trString();
            else
                message = vantrel::quotedText(p.name) +
                          ": a node link names a node of the network, not a value";
            break;
        }
    }
    if (!read && error)
        *error = message;
    return read;
}

int trBase::SetParamFromString(int index, const trString& text, trWho who, trString* error) {
    trParamValue value;
    if (!ParamValueFromString(index, text, value, error))
        return 0;
    int result = 0;
    // A link's parsed value is an empty trString, which the visit would send to the string setter,
    // and that refuses links. The cast selects the node overload, as a bare nullptr would be
    // ambiguous with const char*.
    if (params[size_t(index)].kind == trParamKind::NodeLink)
        result = SetParam(index, static_cast<trBase*>(nullptr), who);
    else
        result = std::visit([&](const auto& v) { return SetParam(index, v, who); }, value);
    // A result of 0 with an empty error tells the caller that the text was read but the setter
    // refused the value.
    if (!result && error)
        error->clear();
    return result;
}

int trBase::SetParamFromString(const trString& paramName, const trString& text, trWho who,
                               trString* error) {
    int index = FindParam(paramName.c_str());
    if (index < 0 || paramName.empty()) {
        if (error)
            *error = "unknown parameter " + vantrel::quotedText(paramName);
        return 0;
    }
    return SetParamFromString(index, text, who, error);
}

trString trBase::GetStringFromParam(int index) const {
    // A bad index gives empty text, the same as an empty string parameter or a link that is not
    // set, so callers who must tell them apart check the index first.
    if (index < 0 || index >= ParamCount())
        return {};
    const trParamInfo& p = params[size_t(index)];
    switch (p.kind) {
    case trParamKind::Int:
        return std::to_string(*static_cast<const int32_t*>(p.member));
    case trParamKind::Double:
        return vantrel::numberText(*static_cast<const double*>(p.member));
    case trParamKind::Bool:
        return vantrel::boolText(*static_cast<const bool*>(p.member));
    case trParamKind::String:
        return *static_cast<const trString*>(p.member);
    case trParamKind::FileForRead:
    case trParamKind::FileForWrite:
        return static_cast<const trFile*>(p.member)->FullPath();
    case trParamKind::NodeLink:
        return p.linked ? p.linked->Name() : "";
    case trParamKind::Vector2: {
        const tr2Vector& v = *static_cast<const tr2Vector*>(p.member);
        return vantrel::vectorText(v.x, v.y);
    }
    }
    return {};
}

// Components 0 and 1 are x and y. Another component, a bad index or a parameter of another kind
// gives 0 without a log message.
double trBase::Request_double_from_vector(int index, int component) const {
    if (index < 0 || index >= ParamCount() || params[size_t(index)].kind != trParamKind::Vector2)
        return 0;
    const tr2Vector& v = *static_cast<const tr2Vector*>(params[size_t(index)].member);
    return component == 0 ? v.x : component == 1 ? v.y : 0;
}

// The caller must cast the result to the type that was registered, which is trFile for files and
// node links. Writing through the pointer bypasses changed(), so no node is notified.
void* trBase::RequestMember(const trString& paramName) {
    int index = FindParam(paramName.c_str());
    return index < 0 ? nullptr : params[size_t(index)].member;
}

trParamValue trBase::ParamValue(int index) const {
    // Unlike the other getters, a bad index throws std::out_of_range here; a negative one becomes
    // a huge size_t and throws as well.
    const trParamInfo& p = params.at(size_t(index));
    switch (p.kind) {
    case trParamKind::Int:
        return *static_cast<const int32_t*>(p.member);
    case trParamKind::Double:
        return *static_cast<const double*>(p.member);
    case trParamKind::Bool:
        return *static_cast<const bool*>(p.member);
    case trParamKind::Vector2:
        return *static_cast<const tr2Vector*>(p.member);
    default:
        // Strings, files and node links are all returned as text, a link as the name of its node.
        return GetStringFromParam(index);
    }
}

int trBase::FindParam(const char* paramName) const {
    if (!paramName || !*paramName)
        return -1;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == paramName)
            return int(i);
    return -1;
}

const char* trBase::ParamName(int index) const {
    // The pointer leads into params, so it must not be kept across further declarations, which may
    // move the entries.
    return index < 0 || index >= ParamCount() ? "" : params[size_t(index)].name.c_str();
}

void trBase::SetParamDisplayName(int index, const char* displayName) {
    if (index < 0 || index >= ParamCount())
        return;
    params[size_t(index)].displayName = displayName ? displayName : "";
    OnGuiParamChanged(index);
}

void trBase::SetParamShouldBeSaved(const char* paramName, bool saved) {
    int index = FindParam(paramName);
    if (index >= 0)
        params[size_t(index)].shouldBeSaved = saved;
}

void trBase::SetParamGuiEnabled(const char* paramName, bool enabled) {
    int index = FindParam(paramName);
    // Returns early when nothing would change, so the callback runs for real changes alone.
    // SetParamDisplayName calls it even for an equal name.
    if (index < 0 || params[size_t(index)].guiEnabled == enabled)
        return;
    params[size_t(index)].guiEnabled = enabled;
    OnGuiParamChanged(index);
}

// --- Panel

const char* trGuiHintName(int code) {
    switch (code) {
    case trGuiIndent:
        return "indent";
    case trGuiOutdent:
        return "outdent";
    case trGuiSameRow:
        return "same_row";
    case trGuiGap:
        return "gap";
    case trGuiSeparator:
        return "separator";
    case trGuiWide:
        return "wide";
    case trGuiNarrow:
        return "narrow";
    case trGuiFill:
        return "fill";
    case trGuiHiddenBegin:
        return "hidden_begin";
    case trGuiHiddenEnd:
        return "hidden_end";
    case trGuiBelowTabs:
        return "below_tabs";
    case trGuiColumnsBegin:
        return "columns_begin";
    case trGuiColumnsEnd:
        return "columns_end";
    }
    return "";
}

void trBase::Gui(int code) {
    trPanelItem item;
    item.kind = trPanelItem::Kind::Layout;
    item.code = code;
    panel.push_back(item);
}

void trBase::Gui(int code, int value) {
    trPanelItem item;
    item.kind = trPanelItem::Kind::Layout;
    item.code = code;
    item.value = value;
    // Lets a reader of the panel tell Gui(code, 0) from Gui(code), whose item carries no value.
    item.hasValue = true;
    panel.push_back(item);
}

void trBase::GuiTab(const char* label, const char* identifier) {
    trPanelItem item;
    item.kind = trPanelItem::Kind::Tab;
    item.label = label ? label : "";
    item.identifier = identifier ? identifier : "";
    // Counted before the new tab is added, so tabs are numbered from 0: with two tabs in the
    // panel, the third gets 2, and the parameters declared after it are stamped with 2.
    currentTab = int(std::count_if(panel.begin(), panel.end(), [](const trPanelItem& i) {
        return i.kind == trPanelItem::Kind::Tab;
    }));
    panel.push_back(item);
}

void trBase::PushButton(trGuiPushButton* button, const char* buttonName) {
    trPanelItem item;
    item.kind = trPanelItem::Kind::Button;
    item.label = buttonName ? buttonName : "";
    // The panel keeps just the pointer, so the button must outlive its use here. A null button is
    // listed but PressButton passes over it.
    item.button = button;
    panel.push_back(item);
}

bool trBase::PressButton(const char* buttonName) {
    for (const trPanelItem& item : panel)
        if (item.kind == trPanelItem::Kind::Button && item.label == buttonName && item.button) {
            // The search ends at the first button with this name: when it is disabled the call
            // fails, even if an enabled one of the same name follows.
            if (!item.button->enabled)
                return false;
            item.button->Pressed();
            return true;
        }
    return false;
}

// --- Graph

std::vector<trBase*> trBase::upstream() const {
    std::vector<trBase*> nodes;
    if (inputNode)
        nodes.push_back(inputNode);
    for (const trParamInfo& p : params)
        if (p.kind == trParamKind::NodeLink && p.linked)
            nodes.push_back(p.linked);
    return nodes;
}

// Searches the chain of sources depth first, starting with this node, so a node depends on itself.
// The cycle checks count on that.
bool trBase::DependsOn(const trBase* other) const {
    std::vector<const trBase*> seen;
    std::vector<const trBase*> stack{this};
    while (!stack.empty()) {
        const trBase* n = stack.back();
        stack.pop_back();
        if (n == other)
            return true;
        // Sources shared by several paths are expanded once, which keeps the search from repeating
        // whole branches.
        if (std::find(seen.begin(), seen.end(), n) != seen.end())
            continue;
        seen.push_back(n);
        for (trBase* u : n->upstream())
            stack.push_back(u);
    }
    return false;
}

// Null detaches the input. No change is reported from here, unlike when a link parameter is set.
bool trBase::setInputNode(trBase* input) {
    if (input && input->DependsOn(this)) {
        trOutMsg("host: %s: making %s its input would close a cycle; refused", Name(),
                 input->Name());
        return false;
    }
    if (inputNode)
        inputNode->removeDownstream(this);
    inputNode = input;
    if (input)
        input->addDownstream(this);
    return true;
}

void trBase::addDownstream(trBase* node) {
    // Duplicates are kept on purpose: there is one entry per link, and removeDownstream takes out
    // one at a time, so dropping one of two links leaves the other recorded.
    downstream.push_back(node);
}

void trBase::removeDownstream(trBase* node) {
    auto it = std::find(downstream.begin(), downstream.end(), node);
    if (it != downstream.end())
        downstream.erase(it);
}

trGuiPushButton::~trGuiPushButton() = default;

// --- Hints

trIntHint::~trIntHint() = default;
trStringHint::~trStringHint() = default;
trLinkHint::~trLinkHint() = default;

void trIntHint::SetMenuItemTextAndValue(int index, const char* text, int32_t value) {
    // Items must be added in order without gaps. With two items, index 1 replaces the second,
    // index 2 appends a third, and index 3 is ignored.
    if (index < 0 || size_t(index) > items.size())
        return;
    if (size_t(index) == items.size())
        items.push_back({text ? text : "", value});
    else
        items[size_t(index)] = {text ? text : "", value};
}

trDoubleHint::trDoubleHint() {
    // Declaring the defaults triggers no OnParamChanged, so the has flags are not raised by these
    // zeros.
    Param("min_value", minValue, 0.0);
    Param("max_value", maxValue, 0.0);
    Param("focus_power", focusPower, 0.0);
}

void trDoubleHint::OnParamChanged(int index, trWho) {
    const std::string_view changedName = ParamName(index);
    // A flag rises when its parameter is set with notification, whatever the value, so an explicit
    // minimum of 0 counts as a limit while the default 0 does not. Setting another parameter
    // leaves it raised.
    hasMin |= changedName == "min_value";
    hasMax |= changedName == "max_value";
    hasFocusPower |= changedName == "focus_power";
}

void trLinkHint::AddFileFilter(const char* description, const char* extension) {
    filters.push_back({description ? description : "", extension ? extension : ""});
}
