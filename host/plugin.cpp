/*
 * Checks a plug-in's registration and passes it to the host's registrar. The start-up info must
 * outlive the token, which keeps only a pointer to it, and each AddClass call repeats the checks
 * in order: registrar present, SDK version equal, token well formed.
 */
#include "host/plugin.h"

#include "host/log.h"

#include <cctype>

// Null text becomes an empty token, which AddClass later refuses for its length.
trPluginToken::trPluginToken(trPluginStartupInfo* info, const trPluginSdkVersion& v,
                             const char* text)
    : info(info), version(v.version), token(text ? text : "") {}

int trPluginToken::AddClass(const trString& type, const trString& name, trCreateCallback create,
                            trDestroyCallback destroy, const trString& extra) {
    if (!info || !info->registrar) {
        trOutMsg("host: class \"%s\" registered outside of a plug-in's start-up; refused",
                 name.c_str());
        return 0;
    }
    const char* library = info->library.c_str();
    if (version != info->hostSdkVersion) {
        trOutMsg("host: plug-in %s: built for SDK version %d, the host has %d; class \"%s\" "
                 "refused",
                 library, version, info->hostSdkVersion, name.c_str());
        return 0;
    }
    bool tokenValid = token.size() == 40;
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : token)
        tokenValid = tokenValid && std::isalnum(static_cast<unsigned char>(c));
    if (!tokenValid) {
        trOutMsg("host: plug-in %s: its token is not 40 letters and digits; class \"%s\" refused",
                 library, name.c_str());
        return 0;
    }
    trPluginClass c;
    c.type = type;
    c.name = name;
    c.create = create;
    c.destroy = destroy;
    c.extra = extra;
    c.library = info->library;
    return info->registrar->addClass(c);
}
