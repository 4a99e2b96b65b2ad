#include "session/classes.h"

#include "host/app/input_shaders.h"

namespace vantrel::session {

const host::ClassRegistry& sessionClasses(const std::string& pluginFolder) {
    static const host::ClassRegistry registry = [&pluginFolder] {
        host::ClassRegistry classes;
        host::registerHostClasses(classes);
        classes.loadFolder(pluginFolder.empty() ? host::defaultPluginFolder() : pluginFolder);
        return classes;
    }();
    return registry;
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
