// The project reader on arbitrary text: no crash, a bounded amount of memory,
// and a refusal that names the file. A project that parses is then built with
// the host's own classes, which must either take it whole or refuse it.
#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "host/app/registry.h"
#include "host/log.h"

#include <cstdlib>
#include <string_view>

namespace {

const vantrel::host::ClassRegistry& hostClasses() {
    static const vantrel::host::ClassRegistry registry = [] {
        vantrel::host::ClassRegistry r;
        vantrel::host::registerHostClasses(r);
        return r;
    }();
    return registry;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    trSetMessageSink([](trMessageKind, std::string_view) {}); // the log is not under test
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fileName = "fuzz.vtp";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vantrel::host::Project project;
    std::string error;
    if (!vantrel::host::parseProject(text, fileName, project, error)) {
        if (error.find(fileName) == std::string::npos)
            std::abort(); // every refusal names the file
        return 0;
    }
    vantrel::host::Network network(hostClasses());
    if (!vantrel::host::buildProject(project, fileName, network, error) &&
        error.find(fileName) == std::string::npos)
        std::abort();
    return 0;
}
