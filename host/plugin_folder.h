// Where the host library lies, and the plug-in folder beside it. Part of
// libvantrel_host.so: the folders are found from the library's own file.
#pragma once

#include <string>

namespace vantrel::host {

// The folder that holds libvantrel_host.so, and the program's own libraries
// beside it.
std::string hostLibraryFolder();

// The plug-in folder of the host library: "vantrel/plugins" in the folder
// that holds libvantrel_host.so when that folder exists (an installed
// PREFIX/lib/ gives PREFIX/lib/vantrel/plugins/), else the "plugins" folder
// beside it (build/host/ gives build/plugins/).
std::string defaultPluginFolder();

} // namespace vantrel::host
