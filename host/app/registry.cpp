#include "host/app/registry.h"

#include "host/log.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace vantrel::host {

namespace fs = std::filesystem;

namespace {

const char* origin(const trPluginClass& c) {
    return c.library.empty() ? "the host" : c.library.c_str();
}

} // namespace

int ClassRegistry::addClass(const trPluginClass& c) {
    const char* library = origin(c);
    if (c.name.empty() || !c.create || !c.destroy) {
        trOutMsg("host: plug-in %s: class \"%s\" lacks a name or a callback; refused", library,
                 c.name.c_str());
        return 0;
    }
    if (const trPluginClass* other = find(c.name)) {
        trOutMsg("host: plug-in %s: class \"%s\" is already registered by %s; refused", library,
                 c.name.c_str(), origin(*other));
        return 0;
    }
    known.push_back(c);
    return 1;
}

int ClassRegistry::loadFolder(const std::string& folder) {
    std::error_code ec;
    std::vector<fs::path> libraries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".so")
            libraries.push_back(it->path());
    if (ec) {
        trOutMsg("host: plug-in folder %s: %s", folder.c_str(), ec.message().c_str());
        return 0;
    }
    std::sort(libraries.begin(), libraries.end());
    int started = 0;
    for (const fs::path& path : libraries) {
        const std::string file = path.string();
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            trOutMsg("host: plug-in %s: cannot be loaded (%s)", file.c_str(), why ? why : "?");
            continue;
        }
        auto startup = reinterpret_cast<trPluginStartupFunction>(dlsym(handle, "trPluginStartup"));
        if (!startup) {
            trOutMsg("host: plug-in %s: has no entry point trPluginStartup", file.c_str());
            dlclose(handle);
            continue;
        }
        trPluginStartupInfo info;
        info.library = file;
        info.registrar = this;
        int result = 0;
        try {
            result = startup(&info);
        } catch (const std::exception& e) {
            trOutMsg("host: plug-in %s: its start-up failed: %s", file.c_str(), e.what());
        } catch (...) {
            trOutMsg("host: plug-in %s: its start-up failed", file.c_str());
        }
        // The library stays loaded even when its start-up failed: it may
        // have registered classes before it did.
        if (result)
            ++started;
        else
            trOutMsg("host: plug-in %s: its start-up returned %d", file.c_str(), result);
    }
    return started;
}

const trPluginClass* ClassRegistry::find(const std::string& name) const {
    for (const trPluginClass& c : known)
        if (c.name == name)
            return &c;
    return nullptr;
}

trBase* ClassRegistry::create(const std::string& className, std::string& error) const {
    const trPluginClass* c = find(className);
    if (!c) {
        error = "unknown class \"" + className + "\"";
        return nullptr;
    }
    try {
        if (trBase* node = c->create())
            return node;
        error = "the create callback of class \"" + className + "\" (" + origin(*c) +
                ") returned no node";
    } catch (const std::exception& e) {
        error = "the create callback of class \"" + className + "\" (" + origin(*c) +
                ") failed: " + e.what();
    } catch (...) {
        error = "the create callback of class \"" + className + "\" (" + origin(*c) + ") failed";
    }
    trOutMsg("host: %s", error.c_str());
    return nullptr;
}

void ClassRegistry::destroy(const std::string& className, trBase* node) const {
    if (!node)
        return;
    node->PreDestroy();
    if (const trPluginClass* c = find(className))
        c->destroy(node);
}

} // namespace vantrel::host
