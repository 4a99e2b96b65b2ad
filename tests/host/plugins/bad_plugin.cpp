// Plug-ins that fail in one way each, chosen by a definition at build time.
#include "host/sdk.h"

#include <stdexcept>

namespace {

class Plain : public trShader {};

[[maybe_unused]] trBase* create() {
#ifdef BAD_THROWING_CREATE
    throw std::runtime_error("no memory for the test");
#else
    return new Plain;
#endif
}

[[maybe_unused]] void destroy(trBase* node) {
    delete node;
}

} // namespace

#ifdef BAD_NO_ENTRY
extern "C" TR_PLUGIN_EXPORT int trPluginStart(trPluginStartupInfo*) {
    return 1;
}
#else
extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info) {
    trPluginSdkVersion version;
#ifdef BAD_TOKEN
    trPluginToken token(info, version, "short");
#else
    trPluginToken token(info, version, "BadPlugin0123456789abcdefghijklmnopqrstu");
#endif
#ifdef BAD_STARTUP_THROWS
    throw std::runtime_error("start-up refused");
#endif
    token.AddClass("shader/displacement", BAD_CLASS_NAME, create, destroy, trString());
    return 1;
}
#endif
