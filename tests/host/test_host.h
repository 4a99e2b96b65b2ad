// Helpers of the host tests: the test plug-in loaded once per process, and a
// journal of a test node read through the SDK.
#pragma once

#include "host/app/network.h"
#include "host/app/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::test {

// The host's classes and the test plug-in's, loaded once.
inline const host::ClassRegistry& testRegistry() {
    static const host::ClassRegistry registry = [] {
        host::ClassRegistry r;
        registerHostClasses(r);
        r.loadFolder(VANTREL_TEST_PLUGINS);
        return r;
    }();
    return registry;
}

// The entries of a test node's "journal" since the last call, then cleared.
inline std::vector<std::string> takeJournal(trBase* node) {
    std::string text = node->GetStringFromParam(node->FindParam("journal"));
    node->SetParam("journal", "", trWhoSystem, false);
    std::vector<std::string> entries;
    size_t start = 0;
    while (!text.empty()) {
        size_t end = text.find("; ", start);
        entries.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return entries;
}

inline trBase* createNode(host::Network& network, const std::string& className,
                          const std::string& name,
                          host::Network::Creation creation = host::Network::Creation::New) {
    std::string error;
    trBase* node = network.create(className, name, creation, error);
    EXPECT_NE(node, nullptr) << error;
    return node;
}

} // namespace vantrel::test
