// Plug-in registration. A plug-in library exports one function,
// trPluginStartup, which the host calls once after loading the library; it
// registers the library's node classes through a trPluginToken:
//
//     extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info) {
//         trPluginSdkVersion version;
//         trPluginToken token(info, version, "0123456789abcdefghij0123456789ABCDEFGHIJ");
//         token.AddClass("shader/displacement", "My node", create, destroy, trString());
//         return 1;
//     }
//
// The library is built with hidden visibility (vantrel_add_plugin in CMake),
// so trPluginStartup is its only dynamic symbol.
#pragma once

#include "host/base.h"

#define TR_PLUGIN_EXPORT __attribute__((visibility("default")))

// The SDK version a plug-in was built against; the host refuses others.
constexpr int trSdkVersion = 1;

using trCreateCallback = trBase* (*)();
using trDestroyCallback = void (*)(trBase*);

struct trPluginClass {
    trString type; // "shader/displacement", "shader/colour", ...
    trString name; // unique among all classes of the host
    trCreateCallback create = nullptr;
    trDestroyCallback destroy = nullptr;
    trString extra;   // the last argument of AddClass; the host keeps it
    trString library; // the file that registered the class; empty for the host's own
};

// Where a plug-in's classes go: the host's class registry.
class trClassRegistrar {
public:
    // Returns 1 when the class is kept; 0 (with a log line naming the
    // library) when it is refused.
    virtual int addClass(const trPluginClass& c) = 0;

protected:
    ~trClassRegistrar() = default;
};

struct trPluginStartupInfo {
    int hostSdkVersion = trSdkVersion;
    trString library; // the file being started, for messages
    trClassRegistrar* registrar = nullptr;
};

class trPluginSdkVersion {
public:
    // Records the SDK version of the headers the caller was compiled with.
    trPluginSdkVersion() : version(trSdkVersion) {}
    int version;
};

class trPluginToken {
public:
    // token: 40 letters and digits that identify the plug-in.
    trPluginToken(trPluginStartupInfo* info, const trPluginSdkVersion& version, const char* token);

    // Registers a class. Returns 1 when the host keeps it; 0 when the token
    // or the SDK version is refused, or the registrar refuses the class (a
    // duplicate name, a missing callback), each with a log line.
    int AddClass(const trString& type, const trString& name, trCreateCallback create,
                 trDestroyCallback destroy, const trString& extra);

private:
    trPluginStartupInfo* info;
    int version;
    trString token;
};

extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info);
using trPluginStartupFunction = int (*)(trPluginStartupInfo*);
