// The test plug-in: one node class, "Test node", with a parameter of every
// kind, a label, a tab, layout codes, a button and one parameter that is
// not saved. It writes what the host calls into its "journal" parameter (not
// saved), so that tests read the order of calls through the SDK alone.
#include "host/sdk.h"

#include <cstdio>
#include <stdexcept>

namespace {

const char* whoText(trWho who) {
    return who == trWhoSystem         ? "system"
           : who == trWhoUser         ? "user"
           : who == trWhoUserIndirect ? "indirect"
                                      : "other";
}

class TestNode;

class BumpButton : public trGuiPushButton {
public:
    explicit BumpButton(TestNode* node) : trGuiPushButton("Bump"), node(node) {}
    void Pressed() override;

private:
    TestNode* node;
};

class TestNode : public trSurfaceShader {
public:
    TestNode() : bump(this) {
        menu.SetMenuItemTextAndValue(0, "Low", 0);
        menu.SetMenuItemTextAndValue(1, "High", 5);
        slider.SetParam("min_value", 0.0, this, true);
        slider.SetParam("max_value", 10.0, this, true);
        filter.AddFileFilter("Images", "png");
        heading.SetStyleFlags(4);

        Param("count", count, 3);
        Param("level", level, 0, &menu);
        Gui(4);
        PushButton(&bump, "bump");
        GuiTab("Shape", "shape_tab");
        Param("", label, "Shape of the bump", &heading);
        Param("offset", offset, 2.5, &slider);
        Param("flat", flat, false);
        Param("title", title, "untitled");
        Param("source", source, "", &filter);
        Param("target", target, "out.png", &filter);
        Param("other", other);
        Param("centre", centre, tr2Vector{1, -2});
        Gui(7, 2);
        Param("journal", journal, "");
        SetParamShouldBeSaved("journal", false);
        Param("sequence", sequence, 0);
        SetParamShouldBeSaved("sequence", false);
        SetParamDisplayName(FindParam("offset"), "Bump height");
    }

    void OnParamChanged(int index, trWho who) override {
        // The member already holds the new value.
        note(std::string("changed ") + ParamName(index) + "=" + GetStringFromParam(index) + " " +
             whoText(who));
        trSurfaceShader::OnParamChanged(index, who);
    }

    void onUpstreamParamChanged(trBase* reporter, int index, trBase* changedNode,
                                trWho who) override {
        note(std::string("upstream ") + changedNode->ParamName(index) + " of " +
             changedNode->Name() + " via " + reporter->Name() + " " + whoText(who));
    }

    int applyNewNodeDefaults() override {
        SetParam("count", 7, trWhoSystem, true);
        return 1;
    }

    // Raises the input by "offset"; with "flat" on, flattens it to "offset".
    int displaceShadingPoint(trShadingInterface& si) override {
        trShader::displaceShadingPoint(si);
        trVector& p = si.P();
        const trVector& n = si.N();
        double d = flat ? offset - (p.y - si.Pg().y) : offset;
        p = {p.x + n.x * d, p.y + n.y * d, p.z + n.z * d};
        return 1;
    }
    bool displacesQuery() override { return true; }

    int prepareRender(trRenderingInterface& ri) override {
        note("prepare " + std::to_string(ri.RenderContext()));
        trOutMsg("test node %s: prepared", Name());
        return 1;
    }

    // Every call is journalled, and numbered across all nodes of the
    // library in "sequence", so that tests see the order between nodes.
    void note(const std::string& text) {
        static int calls = 0;
        journal += journal.empty() ? text : "; " + text;
        sequence = ++calls;
    }

    int32_t count = 0, level = 0, sequence = 0;
    double offset = 0;
    bool flat = false;
    trString title, label, journal;
    trFileForRead source;
    trFileForWrite target;
    trNodeLink other;
    tr2Vector centre;
    trIntHint menu;
    trDoubleHint slider;
    trStringHint heading;
    trLinkHint filter;
    BumpButton bump;
};

void BumpButton::Pressed() {
    node->SetParam("count", node->count + 1, trWhoUser, true);
}

trBase* create() {
    return new TestNode;
}

void destroy(trBase* node) {
    delete node;
}

} // namespace

extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info) {
    trPluginSdkVersion version;
    trPluginToken token(info, version, "TestNode0123456789abcdefghijklmnopqrstuv");
    token.AddClass("shader/displacement", "Test node", create, destroy, trString());
    return 1;
}
