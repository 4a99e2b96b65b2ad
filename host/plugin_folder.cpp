/*
 * Locates folders relative to this library's own file, with symbolic links resolved where
 * possible.
 */
#include "host/plugin_folder.h"

#include <dlfcn.h>

#include <filesystem>

namespace vantrel::host {

namespace {
void anchor() {}
} // namespace

std::string hostLibraryFolder() {
    namespace fs = std::filesystem;
    // The address of a function defined here makes dladdr report this library's file instead of
    // the main program's.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&anchor), &info) || !info.dli_fname)
        return ".";
    std::error_code ec;
    fs::path library = fs::canonical(info.dli_fname, ec);
    if (ec)
        library = fs::absolute(info.dli_fname);
    return library.parent_path().string();
}

std::string defaultPluginFolder() {
    return (std::filesystem::path(hostLibraryFolder()).parent_path() / "plugins").string();
}

} // namespace vantrel::host
