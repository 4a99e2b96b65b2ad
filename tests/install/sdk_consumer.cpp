// A program built with nothing but `pkg-config --cflags --libs vantrel-host`:
// it compiles against the installed headers, links the installed host
// library and prints the plug-in folder that library finds for itself.
#include "host/plugin_folder.h"
#include "host/sdk.h"

#include <cstdio>

int main() {
    std::printf("%s\n", vantrel::host::defaultPluginFolder().c_str());
    return 0;
}
