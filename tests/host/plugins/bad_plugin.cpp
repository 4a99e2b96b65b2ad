// Plug-ins that fail in one way each, chosen by a definition at build time.
#include "host/sdk.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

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

#ifdef BAD_CRASH_ON_LOAD
// A static constructor that brings the process down as the library loads.
[[maybe_unused]] const int crashOnLoad = [] {
    std::raise(SIGSEGV);
    return 0;
}();
#endif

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
#ifdef BAD_CRASH_IN_STARTUP
    std::raise(SIGSEGV);
#endif
#ifdef BAD_HANG_IN_STARTUP
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
#ifdef BAD_EXIT_IN_STARTUP
    std::exit(0);
#endif
    token.AddClass("shader/displacement", BAD_CLASS_NAME, create, destroy, trString());
    return 1;
}
#endif
