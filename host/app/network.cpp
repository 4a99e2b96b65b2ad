/*
 * Owns the nodes of a shader network and keeps them in creation order, each with the class name
 * under which the registry made it. Nodes are made and destroyed through that registry, so both
 * paths go through create and remove. setInput and link connect nodes and turn down connections
 * that would close a cycle. prepareRender relies on that to find an order in which dependencies
 * come first.
 */
#include "host/app/network.h"

#include <algorithm>

namespace vantrel::host {

// Destroys the newest node first. Passing false skips CanUserDestroy, so no node can refuse and
// the loop ends.
Network::~Network() {
    while (!entries.empty())
        remove(entries.back().node, false);
}

Network::Network(Network&& other) noexcept
    : registry(other.registry), entries(std::move(other.entries)) {
    // The emptied list leaves the other network's destructor nothing to destroy, so each node
    // keeps a single owner.
    other.entries.clear();
}

Network& Network::operator=(Network&& other) noexcept {
    if (this != &other) {
        // The old nodes must go before registry is overwritten, since remove hands them back to
        // the registry that made them.
        while (!entries.empty())
            remove(entries.back().node, false);
        registry = other.registry;
        entries = std::move(other.entries);
        other.entries.clear();
    }
    return *this;
}

trBase* Network::create(const std::string& className, const std::string& name, Creation creation,
                        std::string& error) {
    std::string nodeName = name;
    // An empty name becomes the class name and the first free number: with "Demo terrain 1" taken,
    // the node is "Demo terrain 2".
    if (nodeName.empty())
        for (int i = 1; nodeName.empty() || find(nodeName); ++i)
            nodeName = className + " " + std::to_string(i);
    else if (find(nodeName)) {
        error = "a node named \"" + nodeName + "\" already exists";
        return nullptr;
    }
    trBase* node = registry->create(className, error);
    if (!node)
        return nullptr;
    node->SetName(nodeName);
    // Entered before the hooks run, so find and className already know the node during Init and
    // OnCreate.
    entries.push_back({node, className});
    node->Init();
    node->OnCreate();
    if (creation != Creation::Loaded)
        node->OnFirstCreate();
    if (creation == Creation::NewByUser)
        node->applyNewNodeDefaults();
    return node;
}

bool Network::remove(trBase* node, bool byUser) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [node](const Entry& e) { return e.node == node; });
    if (it == entries.end() || (byUser && !node->CanUserDestroy()))
        return false;
    // The copy keeps the class name for registry->destroy after the entry is erased.
    Entry entry = *it;
    entries.erase(it);
    if (byUser)
        node->OnUserDestroy();
    registry->destroy(entry.className, node);
    return true;
}

trBase* Network::find(const std::string& name) const {
    for (const Entry& e : entries)
        if (name == e.node->Name())
            return e.node;
    return nullptr;
}

std::string Network::className(const trBase* node) const {
    for (const Entry& e : entries)
        if (e.node == node)
            return e.className;
    return {};
}

std::vector<trBase*> Network::nodes() const {
    std::vector<trBase*> out;
    for (const Entry& e : entries)
        out.push_back(e.node);
    return out;
}

bool Network::setInput(trBase* node, trBase* input, std::string& error) {
    auto* shader = dynamic_cast<trShader*>(node);
    auto* inputShader = dynamic_cast<trShader*>(input);
    if (!shader || (input && !inputShader)) {
        error = std::string("\"") + (shader ? input->Name() : node->Name()) + "\" is not a shader";
        return false;
    }
    if (!shader->SetInputShader(inputShader)) {
        error = std::string("making \"") + input->Name() + "\" the input of \"" + node->Name() +
                "\" would close a cycle";
        return false;
    }
    return true;
}

bool Network::link(trBase* node, const std::string& param, trBase* target, trWho who,
                   std::string& error) {
    int index = node->FindParam(param.c_str());
    if (index < 0 || node->ParamInfo(index).kind != trParamKind::NodeLink) {
        error = "\"" + param + "\" is not a node link of \"" + node->Name() + "\"";
        return false;
    }
    // The link would make node depend on target, so a cycle arises if target already depends on
    // node. A null target skips the test.
    if (target && target->DependsOn(node)) {
        error = "linking \"" + param + "\" of \"" + node->Name() + "\" to \"" + target->Name() +
                "\" would close a cycle";
        return false;
    }
    return node->SetParam(index, target, who) != 0;
}

bool Network::prepareRender(int context) {
    trRenderingInterface ri(context);
    // Depth-first over inputs and links, so that every node is prepared
    // after what it depends on.
    std::vector<trBase*> order, visiting;
    // Appends n after its dependencies: if A depends on B and B on C, visiting A gives C, B, A.
    // The recursion ends only while dependencies are acyclic.
    auto visit = [&](auto& self, trBase* n) -> void {
        if (std::find(order.begin(), order.end(), n) != order.end())
            return;
        for (const Entry& e : entries)
            if (e.node != n && n->DependsOn(e.node) &&
                std::find(order.begin(), order.end(), e.node) == order.end()) {
                // Only direct dependencies need visiting first; DependsOn
                // is transitive, so visiting all of them keeps the order.
                self(self, e.node);
            }
        order.push_back(n);
    };
    for (const Entry& e : entries)
        visit(visit, e.node);
    bool ok = true;
    for (trBase* n : order)
        if (auto* s = dynamic_cast<trShader*>(n))
            ok = s->prepareRender(ri) != 0 && ok;
    return ok;
}

} // namespace vantrel::host
