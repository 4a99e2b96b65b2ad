// The host's class registry: the classes of the host itself and of every
// plug-in library loaded from the plug-in folder, and node creation through
// their factories.
#pragma once

#include "host/plugin.h"
#include "host/plugin_folder.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vantrel::host {

class ClassRegistry final : public trClassRegistrar {
public:
    // Keeps a class; refuses (with a log line naming the library) an empty
    // name, a missing callback or a name of the host's own classes. A name
    // that two plug-ins register is an error naming both, and neither class
    // is kept.
    int addClass(const trPluginClass& c) override;

    // Loads every shared library (*.so) of the folder, in name order, and
    // calls its trPluginStartup. A missing folder, a library that does not
    // load, one without the entry point or whose entry point fails: a log
    // line naming the library, and the others are still loaded. A folder or
    // a library that others than its owner (or root) may change, or that
    // belongs to another user, is refused with a log line, as is an entry
    // that is not a regular file. A new or changed library is first loaded
    // by the plug-in probe in a process of its own: one that crashes, does
    // not finish within the scan limit or ends that process is named in one
    // log line and not loaded; the libraries that passed are listed in the
    // folder's .vantrel-plugin-scan (when it may be written), by size, times
    // and inode, and not scanned again. Returns the number of libraries started.
    // Libraries stay loaded for the process.
    int loadFolder(const std::string& folder);

    // How long the scan of a library may take (default 10 s).
    void setScanLimit(std::chrono::milliseconds limit) { scanLimit = limit; }

    const trPluginClass* find(const std::string& name) const;
    const std::vector<trPluginClass>& classes() const { return known; }

    // A new node of the class, or null with error saying why (an unknown
    // class; a create callback that throws or returns nothing, logged with
    // its library).
    trBase* create(const std::string& className, std::string& error) const;
    // Destroys a node through its class's callback (PreDestroy first).
    void destroy(const std::string& className, trBase* node) const;

private:
    std::vector<trPluginClass> known;
    std::map<std::string, std::string> clashes; // class name, the libraries that register it
    std::chrono::milliseconds scanLimit{10000};
};

} // namespace vantrel::host
