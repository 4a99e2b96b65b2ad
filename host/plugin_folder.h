// Where the host library lies, and the plug-in folder beside it. Part of
// libvantrel_host.so: the folders are found from the library's own file.
#pragma once

#include <string>

namespace vantrel::host {

// The folder that holds libvantrel_host.so, and the program's own libraries
// beside it.
std::string hostLibraryFolder();

// The plug-in folder beside the folder that holds libvantrel_host.so: its
// parent's "plugins" folder (build/host/ gives build/plugins/, an installed
// lib/ gives the plugins/ beside lib/).
std::string defaultPluginFolder();

} // namespace vantrel::host
