// The plug-in probe: loads one plug-in library in a process of its own and
// runs its start-up, so that a library that crashes, hangs or ends the
// process while it is loaded harms only this process. Prints the classes the
// library registers ("class TYPE NAME") and, once the start-up has returned
// or failed, "end"; the host loads the library itself only after an "end"
// and a normal exit.
#include "host/plugin.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

class Recorder : public trClassRegistrar {
public:
    int addClass(const trPluginClass& c) override {
        std::printf("class %s %s\n", c.type.c_str(), c.name.c_str());
        return 1;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    if (void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
        if (auto startup =
                reinterpret_cast<trPluginStartupFunction>(dlsym(handle, "trPluginStartup"))) {
            Recorder recorder;
            trPluginStartupInfo info;
            info.library = argv[1];
            info.registrar = &recorder;
            try {
                startup(&info);
            } catch (...) {
                // The host reports a start-up that fails; it does no harm.
            }
        }
    }
    std::printf("end\n");
    std::fflush(stdout);
    // Without the library's destructors: the host never unloads a plug-in.
    std::_Exit(0);
}
