// A network of nodes as the host holds it: nodes created through the class
// registry under unique names, their inputs and node links, and the render
// preparation of the whole network.
#pragma once

#include "host/app/registry.h"
#include "host/shader.h"

#include <memory>
#include <string>
#include <vector>

namespace vantrel::host {

class Network {
public:
    explicit Network(const ClassRegistry& registry) : registry(&registry) {}
    // Destroys the nodes, the last created first.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    Network(Network&& other) noexcept;
    Network& operator=(Network&& other) noexcept;

    enum class Creation {
        Loaded,    // from a project: Init, OnCreate
        New,       // placed by the host: Init, OnCreate, OnFirstCreate
        NewByUser, // placed by the user: also applyNewNodeDefaults
    };

    // A new node of the class named name (empty: the class name and a
    // number). Null with error when the class is unknown, the name is taken
    // or the class's create callback fails.
    trBase* create(const std::string& className, const std::string& name, Creation creation,
                   std::string& error);
    // Destroys a node: when the user asks, only if CanUserDestroy agrees,
    // and after OnUserDestroy; then PreDestroy and the class's destroy
    // callback. False when the node is not in the network or stays.
    bool remove(trBase* node, bool byUser);

    const ClassRegistry& classes() const { return *registry; }
    trBase* find(const std::string& name) const;
    std::string className(const trBase* node) const;
    std::vector<trBase*> nodes() const;

    // Inputs and node links, refused (with error) when they close a cycle.
    bool setInput(trBase* node, trBase* input, std::string& error);
    bool link(trBase* node, const std::string& param, trBase* target, trWho who,
              std::string& error);

    // Calls prepareRender on every shader of the network, each node after
    // the nodes it depends on. Returns false when any of them failed.
    bool prepareRender(int context = trRenderContext::Final);

private:
    struct Entry {
        trBase* node;
        std::string className;
    };
    const ClassRegistry* registry;
    std::vector<Entry> entries;
};

} // namespace vantrel::host
