#include "host/app/registry.h"

#include "host/log.h"
#include "io/regular_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

namespace vantrel::host {

namespace fs = std::filesystem;

namespace {

const char* origin(const trPluginClass& c) {
    return c.library.empty() ? "the host" : c.library.c_str();
}

// Why a plug-in folder or library that anybody but its owner and root may
// change is not to be trusted (as ssh refuses a key file), or empty.
std::string untrusted(const struct stat& info) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "belongs to another user";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        return std::string("may be changed by others than its owner (mode ") + mode + ")";
    }
    return {};
}

} // namespace

int ClassRegistry::addClass(const trPluginClass& c) {
    const char* library = origin(c);
    if (c.name.empty() || !c.create || !c.destroy) {
        trOutMsg("host: plug-in %s: class \"%s\" lacks a name or a callback; refused", library,
                 c.name.c_str());
        return 0;
    }
    if (auto clash = clashes.find(c.name); clash != clashes.end()) {
        clash->second += std::string(" and ") + library;
        trOutMsg("host: class \"%s\" is registered by %s; none of them is used", c.name.c_str(),
                 clash->second.c_str());
        return 0;
    }
    if (const trPluginClass* other = find(c.name)) {
        // The host's own classes stay; between plug-ins neither wins.
        if (other->library.empty()) {
            trOutMsg("host: plug-in %s: class \"%s\" is the host's own; refused", library,
                     c.name.c_str());
            return 0;
        }
        const std::string both = std::string(origin(*other)) + " and " + library;
        trOutMsg("host: class \"%s\" is registered by both %s; neither is used", c.name.c_str(),
                 both.c_str());
        clashes[c.name] = both;
        known.erase(known.begin() + (other - known.data()));
        return 0;
    }
    known.push_back(c);
    return 1;
}

int ClassRegistry::loadFolder(const std::string& folder) {
    struct stat folderInfo;
    if (::stat(folder.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode)) {
        if (const std::string why = untrusted(folderInfo); !why.empty()) {
            trOutMsg("host: plug-in folder %s %s; none of its plug-ins is loaded", folder.c_str(),
                     why.c_str());
            return 0;
        }
    }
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
        // A regular file that only its owner (or root) may change, checked on
        // the opened file: a pipe would block the loading for ever.
        std::string why;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat fileInfo;
        if (fd < 0)
            why = std::strerror(errno);
        else if (::fstat(fd, &fileInfo) != 0)
            why = std::strerror(errno);
        else if (why = notRegularReason(fileInfo.st_mode); why.empty())
            why = untrusted(fileInfo);
        if (fd >= 0)
            ::close(fd);
        if (!why.empty()) {
            trOutMsg("host: plug-in %s %s; not loaded", file.c_str(), why.c_str());
            continue;
        }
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
        auto clash = clashes.find(className);
        error = clash == clashes.end() ? "unknown class \"" + className + "\""
                                       : "class \"" + className + "\" is registered by both " +
                                             clash->second + "; neither is used";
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
