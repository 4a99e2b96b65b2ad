/*
 * Supplies one class registry per plug-in folder and places a Vantrel node in a network whose
 * registry knows that class.
 */
#include "session/classes.h"

#include "host/app/input_shaders.h"

#include <map>
#include <memory>
#include <mutex>

namespace vantrel::session {

const host::ClassRegistry& sessionClasses(const std::string& pluginFolder) {
    // Plug-ins stay loaded for the process; so do their registries.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<host::ClassRegistry>> registries;
    // Resolved before the lookup, so an empty name and the default folder's own path share one
    // registry.
    const std::string folder = pluginFolder.empty() ? host::defaultPluginFolder() : pluginFolder;
    std::lock_guard lock(mutex);
    // Entries are not erased and a map does not move them, so references handed out earlier stay
    // valid.
    std::unique_ptr<host::ClassRegistry>& registry = registries[folder];
    if (!registry) {
        registry = std::make_unique<host::ClassRegistry>();
        host::registerHostClasses(*registry);
        registry->loadFolder(folder);
    }
    return *registry;
}

trBase* placeVantrelNode(host::Network& network, host::Network::Creation creation,
                         std::string& error) {
    if (!network.classes().find("Vantrel")) {
        error =
            "the Vantrel plug-in (libvantrel.so) was not found in " + host::defaultPluginFolder();
        return nullptr;
    }
    return network.create("Vantrel", "Vantrel", creation, error);
}

} // namespace vantrel::session
