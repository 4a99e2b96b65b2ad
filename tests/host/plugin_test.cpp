/*
 * Drives the host through plug-in libraries that are loaded from disk, and checks parameters,
 * change notification, links, render preparation and how failing libraries are reported. Most of
 * the tests build a small network of "Test node" instances, which write the calls they get from
 * the host into their own "journal" parameter. A test empties that journal, acts on a node, then
 * compares the new entries with the exact text it expects. The last test fills its own registries
 * from a scratch folder of libraries that fail in different ways, so that the ambiguity it creates
 * stays out of the registry the other tests use.
 */
#include "host/app/input_shaders.h"
#include "host/log.h"
#include "test_host.h"
#include "test_support.h"

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

using namespace vantrel;
using namespace vantrel::test;
using host::Network;

namespace {

// A name the node lacks is reported with that name, but the negative index is still returned,
// since EXPECT_GE does not stop the test.
int param(const trBase* node, const char* name) {
    int index = node->FindParam(name);
    EXPECT_GE(index, 0) << name;
    return index;
}

// Values are compared as text, so one helper serves numbers, vectors, file names and links alike.
// Going through param() makes a misspelt name show up in the failure.
std::string text(const trBase* node, const char* name) {
    return node->GetStringFromParam(param(node, name));
}

// The names of the symbols a shared library defines in its dynamic symbol
// table: what another program can find in it with dlsym.
std::vector<std::string> exportedSymbols(const std::string& path) {
    // The whole file is read as bytes and nothing is loaded or run, so the list reflects what is
    // stored in the library.
    const std::string bytes = readFile(path);
    std::vector<std::string> names;
    // A file too short for an ELF header gives an empty list, which then fails the comparison in
    // the caller.
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Section headers are copied out with memcpy because the string's bytes need not be aligned
    // for the struct. The step from one header to the next is the size given in the file,
    // e_shentsize.
    auto section = [&](size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM)
            continue;
        // For a dynamic symbol table, sh_link is the index of the section holding its names;
        // st_name is an offset into that section.
        Elf64_Shdr strings = section(symbols.sh_link);
        // The table has no count of its own, so it comes from the size: an Elf64_Sym takes 24
        // bytes, so 72 bytes hold 3 symbols.
        for (size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + symbols.sh_offset + k * sizeof sym, sizeof sym);
            // Undefined symbols are those the library imports, local ones cannot be found from
            // outside, and a name offset of 0 means no name, as in the reserved first entry. What
            // remains is what the library itself offers.
            if (sym.st_shndx != SHN_UNDEF && sym.st_name != 0 &&
                ELF64_ST_BIND(sym.st_info) != STB_LOCAL)
                names.emplace_back(bytes.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

// prefix followed by the numbers, separated by commas.
std::string numbers(const char* prefix, std::initializer_list<int> values) {
    std::string out = prefix;
    for (int v : values) {
        // The comma is added once something follows the prefix, so "layout " with 7 and 2 gives
        // "layout 7,2", and with 4 alone "layout 4".
        if (out.size() > std::strlen(prefix))
            out += ',';
        out += std::to_string(v);
    }
    return out;
}

} // namespace

TEST(TestPlugin, ItsOnlyDynamicSymbolIsTheEntryPoint) {
    // The whole list is compared, so one more exported symbol, such as a helper that lost its
    // internal linkage, fails the test just as a missing entry point does.
    EXPECT_EQ(exportedSymbols(VANTREL_TEST_NODE), std::vector<std::string>{"trPluginStartup"});
    const trPluginClass* c = testRegistry().find("Test node");
    // Has to be an ASSERT: the lines below read through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, "shader/displacement");
    EXPECT_NE(c->library.find("libvantrel_test_node.so"), std::string::npos);
}

// Compares the node with the declarations in the TestNode constructor. A change to a parameter,
// its default or its place in the panel there has to be repeated here.
TEST(TestPlugin, ParametersOfEveryKindStartAtTheirDefaults) {
    Network network(testRegistry());
    trBase* node = createNode(network, "Test node", "a");
    struct Case {
        const char* name;
        trParamKind kind;
        const char* value;
        // The default in the form GetStringFromParam gives it: "level" has menu texts but reads as
        // the number "0", not as "Low", and the vector reads as "1,-2".
        bool saved;
    };
    const Case cases[] = {
        {"enable", trParamKind::Bool, "true", true},
        {"count", trParamKind::Int, "3", true},
        {"level", trParamKind::Int, "0", true},
        {"offset", trParamKind::Double, "2.5", true},
        {"flat", trParamKind::Bool, "false", true},
        {"title", trParamKind::String, "untitled", true},
        {"source", trParamKind::FileForRead, "", true},
        {"target", trParamKind::FileForWrite, "out.png", true},
        {"other", trParamKind::NodeLink, "", true},
        {"centre", trParamKind::Vector2, "1,-2", true},
        {"journal", trParamKind::String, "", false},
        {"sequence", trParamKind::Int, "0", false},
    };
    // "enable" is not declared by TestNode itself; it comes with the SDK's shader base class and
    // is expected ahead of the node's own parameters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const trParamInfo& info = node->ParamInfo(param(node, c.name));
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(text(node, c.name), c.value);
        EXPECT_EQ(info.shouldBeSaved, c.saved);
        // The default is recorded, not only set.
        if (c.kind != trParamKind::NodeLink) {
            // Compares the recorded default with the current value, which still is the default
            // here because nothing has been set yet. "other" is left out since a node link is
            // declared without a default.
            EXPECT_EQ(info.defaultValue, node->ParamValue(param(node, c.name)));
        }
    }
    EXPECT_EQ(node->ParamInfo(param(node, "offset")).displayName, "Bump height");
    node->SetParamGuiEnabled("flat", false);
    node->SetParamShouldBeSaved("title", false);
    EXPECT_FALSE(node->ParamInfo(param(node, "flat")).guiEnabled);
    EXPECT_FALSE(node->ParamInfo(param(node, "title")).shouldBeSaved);
    // "count" was not touched, so the two setters above must have changed just the parameter they
    // named.
    EXPECT_TRUE(node->ParamInfo(param(node, "count")).guiEnabled);

    // The panel as declared: the label is a parameter without a name, with
    // its heading hint; layout codes pass through.
    std::vector<std::string> panel;
    // The panel is flattened into one line of text per item, so that a single comparison covers
    // the order, the kinds and the captions.
    for (const trPanelItem& item : node->Panel()) {
        switch (item.kind) {
        case trPanelItem::Kind::Parameter:
            // A label has no name to show, so it is entered by its value, which is the text the
            // user reads.
            panel.push_back(node->ParamInfo(item.param).name.empty()
                                ? "label " + node->GetStringFromParam(item.param)
                                : node->ParamInfo(item.param).name);
            break;
        case trPanelItem::Kind::Layout:
            // hasValue keeps the two forms of Gui() apart: Gui(4) becomes "layout 4" and Gui(7, 2)
            // becomes "layout 7,2".
            panel.push_back(item.hasValue ? numbers("layout ", {item.code, item.value})
                                          : numbers("layout ", {item.code}));
            break;
        case trPanelItem::Kind::Tab:
            panel.push_back("tab " + item.label + " " + item.identifier);
            break;
        case trPanelItem::Kind::Button:
            panel.push_back("button " + item.label + " " + item.button->caption);
            break;
        }
    }
    const std::vector<std::string> expected = {"enable",
                                               "count",
                                               "level",
                                               "layout 4",
                                               "button bump Bump",
                                               "tab Shape shape_tab",
                                               "label Shape of the bump",
                                               "offset",
                                               "flat",
                                               "title",
                                               "source",
                                               "target",
                                               "other",
                                               "centre",
                                               "layout 7,2",
                                               "journal",
                                               "sequence"};
    EXPECT_EQ(panel, expected);
    // The label cannot be looked up by name, so it is taken by its position: enable, count, level,
    // layout, button and tab are items 0 to 5, the label is item 6. An item added before it in the
    // constructor shifts this index.
    const int label = node->Panel()[6].param;
    // The hint is held as a base pointer; the cast gives null if it is missing or of another kind,
    // which the next check catches.
    auto heading = dynamic_cast<const trStringHint*>(node->ParamInfo(label).hint);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->styleFlags, 4);
    auto slider = dynamic_cast<const trDoubleHint*>(node->ParamInfo(param(node, "offset")).hint);
    ASSERT_NE(slider, nullptr);
    // The constructor sets "min_value" and "max_value" on this hint but no focus power, so each
    // flag must tell whether its own value was given.
    EXPECT_TRUE(slider->hasMin && slider->hasMax);
    EXPECT_FALSE(slider->hasFocusPower);
    EXPECT_EQ(slider->maxValue, 10.0);
}

// OnParamChanged in the test node reads the value back from the parameter when it writes its
// entry. An entry with the new value therefore proves that the member was set before the call.
TEST(TestPlugin, ChangesReachTheNodeAfterTheMemberHoldsTheValue) {
    Network network(testRegistry());
    trBase* node = createNode(network, "Test node", "a");
    // Reading the journal also empties it, so entries from the creation of the node do not mix
    // with those below.
    takeJournal(node);

    EXPECT_EQ(node->SetParam("count", 4, trWhoUser), 1);
    EXPECT_EQ(node->SetParam("offset", 1, trWhoUserIndirect), 1); // an int for a double
    EXPECT_EQ(node->SetParam("centre", tr2Vector{5, 6}, trWhoSystem), 1);
    // The last argument may be a node instead of one of the three fixed identities; it matches
    // none of them in whoText(), hence "other".
    EXPECT_EQ(node->SetParam("title", "t", node), 1);
    EXPECT_EQ(takeJournal(node),
              (std::vector<std::string>{"changed count=4 user", "changed offset=1 indirect",
                                        "changed centre=5,6 system", "changed title=t other"}));

    // Without notification the value changes and nothing is called.
    EXPECT_EQ(node->SetParam("count", 9, trWhoUser, false), 1);
    EXPECT_EQ(text(node, "count"), "9");
    EXPECT_TRUE(takeJournal(node).empty());

    // A value of the wrong kind changes nothing and says so.
    trMessageCapture capture;
    // Both refusals must leave count at 9. The first has the wrong kind of value, the second a
    // name the node does not have.
    EXPECT_EQ(node->SetParam("count", "x", trWhoUser), 0);
    EXPECT_EQ(node->SetParam("no_such", 1, trWhoUser), 0);
    EXPECT_EQ(text(node, "count"), "9");
    EXPECT_TRUE(capture.contains("host: a: parameter \"count\" is a int, not a string"));
    EXPECT_TRUE(takeJournal(node).empty());

    // The button acts through SetParam; a disabled one does nothing.
    EXPECT_TRUE(node->PressButton("bump"));
    // BumpButton::Pressed sets count to its present value plus one. The 9 set without notification
    // is still there, so the entry says 10, and it doubles as a check that the refused calls
    // changed nothing.
    EXPECT_EQ(takeJournal(node), std::vector<std::string>{"changed count=10 user"});
    // Item 4 of the panel is the button, after enable, count, level and the layout code.
    node->Panel()[4].button->Disable();
    EXPECT_FALSE(node->PressButton("bump"));
    EXPECT_FALSE(node->PressButton("no_such"));
    EXPECT_EQ(text(node, "count"), "10");
}

// whoText() compares the identities one after the other, so if two were equal, changes by the
// second would be journalled under the name of the first.
TEST(TestPlugin, WhoValuesAreThreeDistinctIdentities) {
    EXPECT_NE(trWhoSystem, nullptr);
    EXPECT_NE(trWhoUser, nullptr);
    EXPECT_NE(trWhoUserIndirect, nullptr);
    EXPECT_NE(trWhoSystem, trWhoUser);
    EXPECT_NE(trWhoSystem, trWhoUserIndirect);
    EXPECT_NE(trWhoUser, trWhoUserIndirect);
}

// applyNewNodeDefaults sets count to 7 as trWhoSystem with notification. If it runs, both the
// value and one journal entry show it; if not, the declared 3 stays and the journal is empty.
TEST(TestPlugin, NewNodeDefaultsOnlyForANodeTheUserPlaces) {
    Network network(testRegistry());
    struct Case {
        Network::Creation creation;
        const char* count;
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {Network::Creation::Loaded, "3", {}},
        {Network::Creation::New, "3", {}},
        {Network::Creation::NewByUser, "7", {"changed count=7 system"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        // The nodes share one network, where a name can be used once, so the counter makes them
        // n0, n1 and n2.
        trBase* node = createNode(network, "Test node", numbers("n", {i++}), c.creation);
        EXPECT_EQ(text(node, "count"), c.count);
        EXPECT_EQ(takeJournal(node), c.journal);
    }
}

// The cases run in order on the same node, so each starts from what the earlier ones left behind.
// The refused "1.5" finds count at -12, and the refused menu value "1" finds level at 5.
TEST(TestPlugin, ValuesFromText) {
    Network network(testRegistry());
    trBase* node = createNode(network, "Test node", "a");
    struct Case {
        const char* name;
        const char* text;
        const char* value; // afterwards; null: refused
        const char* error;
    };
    const Case cases[] = {
        {"count", "-12", "-12", ""},
        {"level", "High", "5", ""},
        {"level", "5", "5", ""},
        {"offset", "2e3", "2000", ""},
        {"flat", "1", "true", ""},
        {"title", "any text, =", "any text, =", ""},
        {"source", "in.png", "in.png", ""},
        {"centre", "-1.5,3", "-1.5,3", ""},
        {"other", "", "", ""},
        {"count", "1.5", nullptr, "\"count\": \"1.5\" is not a 32-bit integer"},
        {"level", "1", nullptr,
         "\"level\": \"1\" is not one of its menu items (0 \"Low\", 5 \"High\")"},
        {"offset", "inf", nullptr, "\"offset\": \"inf\" is not a finite number"},
        {"offset", "x", nullptr, "\"offset\": \"x\" is not a number"},
        {"flat", "yes", nullptr, "\"flat\": \"yes\" is neither true nor false"},
        {"centre", "4", nullptr, "\"centre\": \"4\" is not X,Z"},
        {"other", "b", nullptr, "\"other\": a node link names a node of the network"},
        {"no_such", "1", nullptr, "unknown parameter \"no_such\""},
        {"", "1", nullptr, "unknown parameter \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        // Calls FindParam directly because some cases use names that do not exist, which param()
        // would report as a failure.
        const int index = node->FindParam(c.name);
        // Taken before the attempt, so that a refused text can be shown to have left the old value
        // alone.
        const std::string before = index < 0 ? "" : node->GetStringFromParam(index);
        trString error;
        EXPECT_EQ(node->SetParamFromString(c.name, c.text, trWhoUser, &error), c.value ? 1 : 0);
        if (c.value) {
            EXPECT_EQ(node->GetStringFromParam(index), c.value);
        } else {
            // The error is searched for the expected part, not compared as a whole, so it may
            // carry more text around it.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            if (index >= 0) {
                EXPECT_EQ(node->GetStringFromParam(index), before);
            }
        }
    }
}

TEST(TestPlugin, UpstreamChangesTravelAlongAChainOfThree) {
    Network network(testRegistry());
    trBase* a = createNode(network, "Test node", "a");
    trBase* b = createNode(network, "Test node", "b");
    trBase* c = createNode(network, "Test node", "c");
    std::string error;
    // b takes a as its input, c links to b.
    ASSERT_TRUE(network.setInput(b, a, error)) << error;
    ASSERT_TRUE(network.link(c, "other", b, trWhoUser, error)) << error;
    EXPECT_EQ(text(c, "other"), "b");
    // Drops what the building of the chain has journalled, so that the entries below come from the
    // one change.
    for (trBase* n : {a, b, c})
        takeJournal(n);

    a->SetParam("offset", 4.0, trWhoUser);
    // The node itself first, then downstream, nearest first.
    EXPECT_LT(std::stoi(text(a, "sequence")), std::stoi(text(b, "sequence")));
    EXPECT_LT(std::stoi(text(b, "sequence")), std::stoi(text(c, "sequence")));
    EXPECT_EQ(takeJournal(a), std::vector<std::string>{"changed offset=4 user"});
    EXPECT_EQ(takeJournal(b), std::vector<std::string>{"upstream offset of a via a user"});
    // "of" names the node that changed and "via" the direct neighbour that passed the news on. For
    // c these differ: the change is a's, but it arrives through b.
    EXPECT_EQ(takeJournal(c), std::vector<std::string>{"upstream offset of a via b user"});

    // Nothing travels upstream; without notification nothing travels at all.
    c->SetParam("count", 1, trWhoUserIndirect);
    b->SetParam("count", 1, trWhoUserIndirect, false);
    EXPECT_TRUE(takeJournal(a).empty());
    EXPECT_TRUE(takeJournal(b).empty());
    // The single entry is c's own change. It went no further since nothing lies downstream of c,
    // and b's change was made without notification, so it did not reach c.
    EXPECT_EQ(takeJournal(c).size(), 1u);

    // Links that would close a cycle are refused and change nothing.
    trMessageCapture capture;
    // c already depends on a through b, so a may not depend on c, whether as its input or through
    // its link parameter. A link from b to itself is the shortest cycle.
    EXPECT_FALSE(network.setInput(a, c, error));
    EXPECT_NE(error.find("would close a cycle"), std::string::npos) << error;
    EXPECT_FALSE(network.link(a, "other", c, trWhoUser, error));
    EXPECT_FALSE(network.link(b, "other", b, trWhoUser, error));
    // Setting the link parameter directly is refused like network.link(), so the cycle check
    // cannot be bypassed through SetParam.
    EXPECT_EQ(a->SetParam("other", c, trWhoUser), 0);
    EXPECT_EQ(text(a, "other"), "");
    EXPECT_EQ(static_cast<trShader*>(a)->InputShader(), nullptr);

    // A node that goes leaves no link to it behind.
    EXPECT_TRUE(network.remove(b, true));
    EXPECT_FALSE(network.remove(b, true));
    EXPECT_EQ(text(c, "other"), "");
    // Looks at the link member itself as well as its text, since an empty text alone would not
    // show that the pointer is gone.
    auto* link = static_cast<trNodeLink*>(c->RequestMember("other"));
    EXPECT_EQ(link->LinkedNode(true), nullptr);
    // c was connected to a only through b. Removing b does not join the two, so a's change no
    // longer arrives.
    a->SetParam("offset", 5.0, trWhoUser);
    EXPECT_TRUE(takeJournal(c).empty());
}

// The nodes are created in the order c, b, a, the reverse of the order they must be prepared in,
// so following creation order would fail. One connection is an input and the other a link, so both
// kinds have to count.
TEST(TestPlugin, RenderPreparationRunsInputsFirst) {
    Network network(testRegistry());
    trBase* c = createNode(network, "Test node", "c");
    trBase* b = createNode(network, "Test node", "b");
    trBase* a = createNode(network, "Test node", "a");
    std::string error;
    ASSERT_TRUE(network.setInput(c, b, error));
    ASSERT_TRUE(network.link(b, "other", a, trWhoUser, error));
    for (trBase* n : {a, b, c})
        takeJournal(n);
    trMessageCapture capture;
    EXPECT_TRUE(network.prepareRender(trRenderContext::Inspect));
    // Each node prints one line when prepared, so the captured lines give the order across nodes
    // and would also show a node prepared twice.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"test node a: prepared", "test node b: prepared",
                                        "test node c: prepared"}));
    // The number is the render context as the node received it, here Inspect.
    for (trBase* n : {a, b, c})
        EXPECT_EQ(takeJournal(n), std::vector<std::string>{"prepare 2"});
}

TEST(PluginFolder, TheDefaultLiesBesideTheHostLibrarysFolder) {
    // The build tree: build/host/libvantrel_host.so, so build/plugins.
    namespace fs = std::filesystem;
    // The paths are compared as text, so the build folder is made canonical first; a symbolic link
    // or ".." in it would otherwise make equal folders look different.
    EXPECT_EQ(host::defaultPluginFolder(), (fs::canonical(VANTREL_BUILD_DIR) / "plugins").string());
}

TEST(PluginFolder, EveryBadLibraryIsNamedAndTheOthersLoad) {
    // The libraries are copied because the test adds files of its own, changes modes and lets the
    // scan write its list into the folder.
    ScratchFolder folder;
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(VANTREL_BAD_PLUGINS))
        fs::copy_file(entry.path(), folder.path / entry.path().filename());
    writeFile(folder / "libnot_a_library.so", "text, not a shared library\n");
    writeFile(folder / "readme.txt", "not looked at\n");
    // A pipe, which would block the loading, and a library anybody may
    // change.
    ASSERT_EQ(mkfifo((folder / "libpipe.so").c_str(), 0600), 0);
    fs::copy_file(fs::path(VANTREL_TEST_PLUGINS) / "libvantrel_test_node.so",
                  folder / "libwritable.so");
    // The mode is set after copying, since copy_file carries over the mode of the original.
    fs::permissions(folder / "libwritable.so", fs::perms(0666));
    // A folder anybody may change: nothing of it is loaded.
    const fs::path open = folder.path / "open";
    fs::create_directories(open);
    fs::copy_file(fs::path(VANTREL_TEST_PLUGINS) / "libvantrel_test_node.so",
                  open / "libvantrel_test_node.so");
    fs::permissions(open, fs::perms(0777));

    host::ClassRegistry registry;
    // The limit shows up again in the expected message, as "1.50 s"; the two have to be changed
    // together.
    registry.setScanLimit(std::chrono::milliseconds(1500)); // for the one that hangs
    trMessageCapture capture;
    // The good library is loaded first, which makes it the first of the two named in the message
    // about the duplicate class.
    EXPECT_EQ(registry.loadFolder(VANTREL_TEST_PLUGINS), 1);
    // Started: the duplicate, the throwing create and the refused token.
    EXPECT_EQ(registry.loadFolder(folder.path.string()), 3);
    // A folder that does not exist counts as nothing loaded and is reported in a message, not by
    // an exception.
    EXPECT_EQ(registry.loadFolder(folder / "missing"), 0);
    EXPECT_EQ(registry.loadFolder(open.string()), 0);

    struct Case {
        const char* library; // empty: the folder
        const char* message;
    };
    const Case cases[] = {
        {"libnot_a_library.so", ": cannot be loaded ("},
        {"libvantrel_bad_no_entry.so", ": has no entry point trPluginStartup"},
        {"libvantrel_bad_startup_throws.so", ": its start-up failed: start-up refused"},
        {"libvantrel_bad_bad_token.so", ": its token is not 40 letters and digits"},
        {"libvantrel_bad_duplicate.so", "class \"Test node\" is registered by both "},
        {"missing", ": No such file or directory"},
        {"libpipe.so", " is a named pipe, not a file; not loaded"},
        {"libwritable.so", " may be changed by others than its owner (mode 0666); not loaded"},
        {"open", " may be changed by others than its owner (mode 0777); none of its plug-ins"},
        // Scanned in a process of their own, and left out. (Under a sanitizer
        // its runtime in the probe turns a crash into an exit of its own.)
        {"libvantrel_bad_crash_on_load.so", " while it was loaded ("},
        {"libvantrel_bad_crash_in_startup.so", " while it was loaded ("},
        {"libvantrel_bad_hang_in_startup.so", " did not finish loading within 1.50 s; not loaded"},
        {"libvantrel_bad_exit_in_startup.so", " ended the process while it was loaded"},
    };
    const std::vector<std::string> lines = capture.lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        bool found = false;
        // The library and the message must be in the same line; a fitting message about another
        // library does not count.
        for (const std::string& line : lines)
            found |= line.find(c.library) != std::string::npos &&
                     line.find(c.message) != std::string::npos;
        EXPECT_TRUE(found);
    }

    // The good classes are there, but the one that two libraries register:
    // neither wins. A create callback that throws is a clear failure naming
    // its library, and the host goes on.
    EXPECT_EQ(registry.find("Test node"), nullptr);
    EXPECT_NE(registry.find("Bad throwing_create"), nullptr);
    // The library with the refused token counts among the three that started, since its entry
    // point ran to the end, yet its class must not be registered.
    EXPECT_EQ(registry.find("Bad bad_token"), nullptr);
    Network network(registry);
    std::string error;
    // The create function throws inside the library. The host has to turn that into a null result
    // and an error carrying the exception's text.
    EXPECT_EQ(network.create("Bad throwing_create", "x", Network::Creation::New, error), nullptr);
    EXPECT_NE(error.find("libvantrel_bad_throwing_create.so) failed: no memory for the test"),
              std::string::npos)
        << error;
    EXPECT_EQ(network.create("Test node", "x", Network::Creation::New, error), nullptr);
    EXPECT_EQ(error, "class \"Test node\" is registered by both " +
                         (fs::path(VANTREL_TEST_PLUGINS) / "libvantrel_test_node.so").string() +
                         " and " + (folder / "libvantrel_bad_duplicate.so") + "; neither is used");
    // The libraries that passed their scan are listed in the folder, the
    // others not, so that only new or changed ones are scanned again.
    const std::string scanned = readFile(folder / ".vantrel-plugin-scan");
    // The tab and the line end around the name make sure that a whole entry is matched, not part
    // of a longer file name.
    EXPECT_NE(scanned.find("\tlibvantrel_bad_duplicate.so\n"), std::string::npos) << scanned;
    // Covers both libraries that crash, as each has "crash" in its name.
    EXPECT_EQ(scanned.find("crash"), std::string::npos) << scanned;
    EXPECT_EQ(scanned.find("exit_in_startup"), std::string::npos) << scanned;

    // In a registry that has seen only the good library the same class can be created, so the
    // ambiguity belongs to the one registry and not to the process.
    host::ClassRegistry good;
    good.loadFolder(VANTREL_TEST_PLUGINS);
    Network other(good);
    EXPECT_NE(other.create("Test node", "x", Network::Creation::New, error), nullptr);
    // "x" is taken by the node just created, so the second attempt is refused.
    EXPECT_EQ(other.create("Test node", "x", Network::Creation::New, error), nullptr);
    EXPECT_EQ(error, "a node named \"x\" already exists");
}
