// Nodes and their parameters, as a plug-in sees them.
//
// A node (trBase) declares its parameters in its constructor: each Param
// overload binds a member of the node, sets it to its default and records the
// default. The host then changes parameters through SetParam (or from text
// through SetParamFromString), and every change reaches OnParamChanged with
// the parameter's index and its originator, one of the who-values below,
// after the member holds the new value. Between the declarations the node
// lays out its panel (tabs, layout codes, push buttons); the host keeps that
// layout as data (Panel) and prints it.
//
// Nodes depend on each other through their input (trShader::InputShader)
// and their node links (trNodeLink). A change of a parameter reaches every
// node downstream, transitively, through onUpstreamParamChanged; a link that
// would close a cycle is refused.
//
// Everything here runs on the host's interface thread; nothing is locked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

using trString = std::string;

// The originator of a parameter change. The three host identities below are
// distinct pointers that a node compares with; a node may pass any other
// pointer of its own (for instance itself, when it sets a value of a hint).
using trWho = const void*;
extern const trWho trWhoSystem;       // the host itself: loading a project, resets
extern const trWho trWhoUser;         // an edit by the user
extern const trWho trWhoUserIndirect; // a change that follows from a user action

struct tr2Vector {
    double x = 0;
    double y = 0;
    bool operator==(const tr2Vector&) const = default;
};

class trBase;

// A file parameter (a path) or a node link. FullPath is the path as set,
// empty when unset; LinkedNode is the node the link points at, or none.
class trFile {
public:
    trString FullPath() const { return path; }
    // The linked node, or null. The argument asks for the node that is linked
    // now; the host keeps no other kind of link, so both values answer alike.
    trBase* LinkedNode(bool current = true) const;

private:
    friend class trBase;
    trString path;
    trBase* node = nullptr;
};

class trFileForRead : public trFile {};
class trFileForWrite : public trFile {};
class trNodeLink : public trFile {};

// The host's messaging branch of a node class: empty bases, nothing called.
namespace UnderC {
class UCObject {};
class UCMessenger : public UCObject {};
} // namespace UnderC

// Base of anything that other objects may hold a pointer to. The host
// detaches every link and input that refers to a node before it is gone.
class trDestructionNotifier {
public:
    virtual ~trDestructionNotifier();
};

enum class trParamKind { Int, Double, Bool, String, FileForRead, FileForWrite, NodeLink, Vector2 };

// "int", "double", "bool", "string", "file (read)", "file (write)", "node link", "2-vector".
const char* trParamKindName(trParamKind kind);

using trParamValue = std::variant<int32_t, double, bool, trString, tr2Vector>;

// The layout codes of the panel (trBase::Gui), values of the host's trGuiHint
// enumeration. A node passes them through unchanged; the names say how the
// front ends show them. The two-argument form carries a value: how many
// steps for trGuiIndent and trGuiOutdent, the rule's spacing for
// trGuiSeparator.
enum trGuiHint : int {
    trGuiIndent = 0,        // the items that follow are indented under the one before
    trGuiOutdent = 1,       // ends the indent
    trGuiSameRow = 4,       // the next item shares the row of the one before
    trGuiGap = 6,           // a gap before the next item
    trGuiSeparator = 7,     // a rule across the panel before the next item
    trGuiWide = 10,         // the next item (a button) is wide
    trGuiNarrow = 12,       // the next item (a button) is narrow
    trGuiFill = 13,         // the next item takes the rest of its row
    trGuiHiddenBegin = 14,  // the items up to trGuiHiddenEnd are not shown
    trGuiHiddenEnd = 15,    //
    trGuiBelowTabs = 16,    // the items that follow lie below the tabs, on every tab
    trGuiColumnsBegin = 27, // the items up to trGuiColumnsEnd stand side by side
    trGuiColumnsEnd = 28,   //
};

// The name of a layout code as the front ends give it ("indent", "same_row",
// ...); empty for a code the host does not know.
const char* trGuiHintName(int code);

class trGuiPushButton;

// One declared parameter. member points at the bound member of the node
// (int32_t, double, bool, trString, trFile or tr2Vector, by kind).
struct trParamInfo {
    trString name;
    trParamKind kind = trParamKind::Int;
    void* member = nullptr;
    trParamValue defaultValue; // a file's default path; a link has none (empty text)
    const trBase* hint = nullptr;
    trString displayName; // empty: the name is shown
    bool shouldBeSaved = true;
    bool guiEnabled = true;
    int tab = -1;             // index into the panel's tabs; -1 above the first tab
    trBase* linked = nullptr; // a node link's node (the host's own copy)
};

// The panel as the node laid it out, in declaration order.
struct trPanelItem {
    enum class Kind { Parameter, Layout, Tab, Button };
    Kind kind = Kind::Parameter;
    int param = -1;          // Parameter
    int code = 0, value = 0; // Layout; hasValue for the two-argument form
    bool hasValue = false;
    trString label, identifier;        // Tab: label and identifier; Button: its name
    trGuiPushButton* button = nullptr; // Button
};

// A push button of the panel. A node derives its own and overrides Pressed.
class trGuiPushButton {
public:
    explicit trGuiPushButton(const char* caption = "") : caption(caption) {}
    virtual void Pressed() {}
    virtual void Enable() { enabled = true; }
    virtual void Disable() { enabled = false; }
    virtual ~trGuiPushButton();

    trString caption;
    bool enabled = true;
};

class trRenderingInterface;

class trBase : public trDestructionNotifier {
public:
    trBase();
    ~trBase() override;
    trBase(const trBase&) = delete;
    trBase& operator=(const trBase&) = delete;

    // --- Virtual operations, in the order of the host's table. The host's
    // own behaviour stands for those a node does not override.
    // Detaches the node from every input and link, in both directions.
    virtual void PreDestroy();
    virtual int Init() { return 1; }
    virtual int OnCreate() { return 1; }
    // Called once for a node that is new (not loaded from a project).
    virtual int OnFirstCreate() { return 1; }
    // Called for a node that the user places; after OnFirstCreate.
    virtual int applyNewNodeDefaults() { return 1; }
    virtual int OnUserDestroy() { return 1; }
    virtual int CanUserDestroy() { return 1; }
    virtual int PreChildParamChange(trBase* /*child*/, int /*index*/, trWho /*who*/) { return 1; }
    virtual int PreChildStateChange(trBase* /*child*/) { return 1; }
    virtual void OnChildProgress(trBase* /*child*/, int /*permille*/) {}
    virtual void OnParamChanged(int /*index*/, trWho /*who*/) {}
    virtual void OnGuiParamChanged(int /*index*/) {}
    // A parameter at index changed on changedNode, upstream of this node;
    // reporter is the node through which the change reaches this one (its
    // input or a node it links to).
    virtual void onUpstreamParamChanged(trBase* /*reporter*/, int /*index*/,
                                        trBase* /*changedNode*/, trWho /*who*/) {}
    virtual void OnChildParamChanged(trBase* /*child*/, int /*index*/, trWho /*who*/) {}
    virtual void OnChildGuiParamChanged(trBase* /*child*/, int /*index*/) {}
    virtual void OnChildStateChanged(trBase* /*child*/) {}
    virtual int PreviewHandler() { return 0; }
    // Sets a parameter from text (the rules of host/parameter_text.h). On
    // failure the value stays and error, when given, names the parameter and
    // what it accepts. A node link is not set from text: only the empty text,
    // which clears it, is accepted.
    virtual int SetParamFromString(int index, const trString& text, trWho who,
                                   trString* error = nullptr);
    virtual int SetParamFromString(const trString& name, const trString& text, trWho who,
                                   trString* error = nullptr);
    // Reads text as a value of the parameter at index, as SetParamFromString
    // does, without setting it. False, with error naming the parameter, when
    // it does not read; a node link reads only from the empty text.
    bool ParamValueFromString(int index, const trString& text, trParamValue& value,
                              trString* error = nullptr) const;
    // The value as text that SetParamFromString reads back; for a node link
    // the linked node's name.
    virtual trString GetStringFromParam(int index) const;
    // Component 0 or 1 of a 2-vector parameter; 0 for anything else.
    virtual double Request_double_from_vector(int index, int component) const;
    // The bound member of the named parameter, or null.
    virtual void* RequestMember(const trString& name);
    // Custom project data: the host's projects keep parameters only, so it
    // calls none of these; they answer that there is nothing.
    virtual int WriteXMLCustomData(trString& /*out*/) { return 0; }
    virtual int EnteredXMLCustomData() { return 0; }
    virtual int HandleXMLCustomElement(const trString& /*element*/) { return 0; }
    virtual int HandleXMLCustomElementClosed(const trString& /*element*/) { return 0; }
    virtual int HandleXMLCustomCharacterData(const trString& /*text*/) { return 0; }
    virtual int ExitedXMLCustomData() { return 0; }

    // --- Declaring parameters. Each binds the member, sets it to the
    // default, records the default and returns the parameter's index.
    int Param(const char* name, int32_t& member, int32_t defaultValue, trBase* hint = nullptr);
    int Param(const char* name, double& member, double defaultValue, trBase* hint = nullptr);
    int Param(const char* name, bool& member, bool defaultValue);
    int Param(const char* name, trString& member, const char* defaultValue, trBase* hint = nullptr);
    int Param(const char* name, trFileForRead& member, const char* defaultPath,
              trBase* hint = nullptr);
    int Param(const char* name, trFileForWrite& member, const char* defaultPath,
              trBase* hint = nullptr);
    int Param(const char* name, trNodeLink& member);
    int Param(const char* name, tr2Vector& member, tr2Vector defaultValue);

    // --- Changing parameters. The member holds the new value before
    // OnParamChanged(index, who) is called; then the parent hears of it
    // (OnChildParamChanged) and every node downstream through
    // onUpstreamParamChanged. With notify false nothing is called. A value
    // of the wrong kind changes nothing and returns 0 (a double parameter
    // takes an int value). A node link that would close a cycle is refused.
    int SetParam(int index, int32_t value, trWho who, bool notify = true);
    int SetParam(int index, double value, trWho who, bool notify = true);
    int SetParam(int index, bool value, trWho who, bool notify = true);
    int SetParam(int index, const char* value, trWho who, bool notify = true);
    int SetParam(int index, const trString& value, trWho who, bool notify = true);
    int SetParam(int index, tr2Vector value, trWho who, bool notify = true);
    int SetParam(int index, trBase* linked, trWho who, bool notify = true);
    template <class T> int SetParam(const char* name, T value, trWho who, bool notify = true) {
        int index = FindParam(name);
        return index < 0 ? 0 : SetParam(index, value, who, notify);
    }

    // Index of the parameter of that name, or -1 (labels have no name).
    int FindParam(const char* name) const;
    const char* ParamName(int index) const;
    int ParamCount() const { return int(params.size()); }
    const trParamInfo& ParamInfo(int index) const { return params.at(size_t(index)); }
    // The current value (a link: the linked node's name).
    trParamValue ParamValue(int index) const;

    void SetParamDisplayName(int index, const char* displayName);
    void SetParamShouldBeSaved(const char* name, bool saved);
    void SetParamGuiEnabled(const char* name, bool enabled);

    // --- The panel. Layout codes are passed through unchanged.
    void Gui(int code);
    void Gui(int code, int value);
    void GuiTab(const char* label, const char* identifier);
    void PushButton(trGuiPushButton* button, const char* name);
    const std::vector<trPanelItem>& Panel() const { return panel; }
    // Presses the button placed under that name if it is enabled; false when
    // there is none or it is disabled.
    bool PressButton(const char* name);

    // --- The node graph.
    trBase* Parent() const { return parent; }
    const char* Name() const { return name.c_str(); }
    // Host operations: the network names nodes and places them in groups.
    void SetName(const trString& newName) { name = newName; }
    void SetParent(trBase* newParent) { parent = newParent; }
    // True when this node depends on other, through inputs and node links,
    // transitively (a node depends on itself).
    bool DependsOn(const trBase* other) const;

protected:
    // The host's store of the input of a shader (trShader::InputShader).
    trBase* inputNode = nullptr;
    // Makes input the node's input; false (and nothing changes) when that
    // would close a cycle.
    bool setInputNode(trBase* input);

private:
    friend class trFile;
    int declare(const char* name, trParamKind kind, void* member, trParamValue defaultValue,
                const trBase* hint);
    void changed(int index, trWho who, bool notify);
    template <class Member, class Value>
    int store(int index, std::initializer_list<trParamKind> kinds, const char* given,
              const Value& value, trWho who, bool notify);
    std::vector<trBase*> upstream() const;
    void addDownstream(trBase* node);
    void removeDownstream(trBase* node);
    void notifyDownstream(int index, trWho who);

    trString name;
    trBase* parent = nullptr;
    std::vector<trParamInfo> params;
    std::vector<trPanelItem> panel;
    int currentTab = -1;
    // Nodes whose input or links point here, once per reference.
    std::vector<trBase*> downstream;
};

// --- Hints: nodes of their own, whose values the owner sets with SetParam.

// The hints' destructors are defined in the host library, which so holds
// their type information for the host and every plug-in.

// Menu of an int parameter; no items: a plain number.
class trIntHint : public trBase {
public:
    ~trIntHint() override;
    struct MenuItem {
        trString text;
        int32_t value = 0;
    };
    // Sets (or adds, when index is the item count) the menu item at index.
    void SetMenuItemTextAndValue(int index, const char* text, int32_t value);
    std::vector<MenuItem> items;
};

// Slider of a double parameter: "min_value", "max_value", "focus_power".
// The bounds are the slider's ends, not limits on the value; each counts
// as given once it has been set.
class trDoubleHint : public trBase {
public:
    trDoubleHint();
    void OnParamChanged(int index, trWho who) override;

    double minValue = 0, maxValue = 0, focusPower = 0;
    bool hasMin = false, hasMax = false, hasFocusPower = false;
};

class trStringHint : public trBase {
public:
    ~trStringHint() override;
    void SetStyleFlags(int flags) { styleFlags = flags; }
    int styleFlags = 0;
};

class trLinkHint : public trBase {
public:
    ~trLinkHint() override;
    struct FileFilter {
        trString description, extension;
    };
    void AddFileFilter(const char* description, const char* extension);
    std::vector<FileFilter> filters;
};
