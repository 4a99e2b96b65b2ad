/*
 * Keeps the classes that the host and its plug-in libraries register, loads those libraries from a
 * folder, and makes and destroys nodes through the classes' callbacks. loadFolder takes a library
 * through checks of owner and mode, then a trial load in a separate process unless the folder's
 * list holds its current stamp, then dlopen and its start-up function, which gets this registry as
 * registrar. A name that clashes moves from known to clashes, so find no longer sees it while
 * create can still say why. The host's own classes have to be registered before loadFolder runs,
 * as they keep a name only when already there.
 */
#include "host/app/registry.h"

#include "host/log.h"
#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>

namespace vantrel::host {

namespace fs = std::filesystem;

namespace {

// The pointer may lead into c's own string, so it holds only while c lives unchanged. An empty
// library marks a class of the host.
const char* origin(const trPluginClass& c) {
    return c.library.empty() ? "the host" : c.library.c_str();
}

// Why a plug-in folder or library that anybody but its owner and root may
// change is not to be trusted (as ssh refuses a key file), or empty.
std::string untrusted(const struct stat& info) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "belongs to another user";
    // One write bit for the group or for others is enough: 0775 has the group's bit 0020 and is
    // refused with "(mode 0775)", while 0755 passes.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        return std::string("may be changed by others than its owner (mode ") + mode + ")";
    }
    return {};
}

// The scan of a plug-in: the probe, beside the host library, loads it in a
// process of its own first. Libraries that passed are kept in a list in the
// plug-in folder (which only its owner may change), by their file's size,
// times and inode, so that an unchanged library is not scanned again.
const char* const probeName = "vantrel-plugin-probe";
const char* const scanListName = ".vantrel-plugin-scan";

// Six numbers: the size, the modification and the change time (seconds and nanoseconds each) and
// the inode. The change time also tells a file that was rewritten and given its old modification
// time back. At most 20 characters a number and five dots make 125, which fits the buffer.
std::string fileStamp(const struct stat& s) {
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "%lld.%lld.%ld.%lld.%ld.%llu", (long long)s.st_size,
                  (long long)s.st_mtim.tv_sec, long(s.st_mtim.tv_nsec), (long long)s.st_ctim.tv_sec,
                  long(s.st_ctim.tv_nsec), (unsigned long long)s.st_ino);
    return stamp;
}

// name -> stamp of the libraries of folder that passed their scan.
std::map<std::string, std::string> readScanList(const std::string& folder) {
    std::map<std::string, std::string> passed;
    std::string reason;
    std::unique_ptr<FILE, int (*)(FILE*)> file(
        openRegularFile((fs::path(folder) / scanListName).string(), reason), std::fclose);
    // Without a readable list nothing counts as passed, so every library found is scanned; the
    // reason is not logged.
    if (!file)
        return passed;
    char line[4096];
    while (std::fgets(line, sizeof line, file.get())) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // The stamp stands first because it can hold no tab: the first tab ends it, and a name
        // with a tab of its own is still read whole. A line without a tab is passed over.
        const size_t tab = text.find('\t');
        if (tab != std::string::npos)
            passed[text.substr(tab + 1)] = text.substr(0, tab);
    }
    return passed;
}

void writeScanList(const std::string& folder, const std::map<std::string, std::string>& passed) {
    ReplacingFile file((fs::path(folder) / scanListName).string());
    if (!file.open(nullptr))
        return; // a folder that may not be written is scanned every time
    // The first line that fails stops the writing, and the commit is then left out.
    bool ok = true;
    for (const auto& [name, stamp] : passed)
        ok = ok && std::fprintf(file.stream(), "%s\t%s\n", stamp.c_str(), name.c_str()) > 0;
    if (ok)
        file.commit(nullptr);
}

// Loads file in the probe; empty when it loaded and the probe ended as it
// should, else what went wrong, for the log line.
std::string scanLibrary(const std::string& file, std::chrono::milliseconds limit) {
    const std::string program = hostLibraryFolder() + "/" + probeName;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::string("cannot be scanned (") + std::strerror(errno) + ")";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe's own descriptors close on exec, but this copy does not, so the probe's standard
    // output goes into the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()),
                            nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's writing end must be closed as well: read reports the end of the output only
    // when no process holds one, and the loop below would otherwise wait out the whole limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number, so the text comes from spawned and not from errno.
    if (spawned != 0) {
        ::close(out[0]);
        return "cannot be scanned (" + program + ": " + std::strerror(spawned) + ")";
    }
    std::string said;
    bool late = false;
    // One fixed end for the whole scan: output that keeps coming, or a wait broken by a signal,
    // does not extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            late = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, size_t(n));
    }
    ::close(out[0]);
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    // Also needed after the kill, as it collects the ended child, which would otherwise stay a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    // Tested before the signal, since a probe killed for its lateness would otherwise be reported
    // as a crash. A limit of 10000 ms prints as "10.0 s", from the first four characters of
    // "10.000000".
    if (late)
        return "did not finish loading within " +
               std::to_string(limit.count() / 1000.0).substr(0, 4) + " s";
    if (WIFSIGNALED(status))
        return std::string("crashed while it was loaded (") + ::strsignal(WTERMSIG(status)) + ")";
    // Exit status 0 alone does not pass: a process that ends with exit(0) before "end" was its
    // last line of output fails as well.
    if (!said.ends_with("end\n") || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ended the process while it was loaded (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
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
    // Looked up before known, because a clashing name is no longer there: a third library would
    // otherwise be taken as the first to register it. With "a.so and b.so" kept, c.so makes it
    // "a.so and b.so and c.so".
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
        // The text is built before the erase, as other points into known and is no longer valid
        // after it.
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
    // Directory order is arbitrary; sorting keeps the order of loading, and so of registration,
    // the same from run to run.
    std::sort(libraries.begin(), libraries.end());
    std::map<std::string, std::string> passed = readScanList(folder);
    const std::map<std::string, std::string> passedBefore = passed;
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
        // A new or changed library is loaded in a process of its own first: one
        // that crashes, hangs or ends the process there is left out.
        const std::string name = path.filename().string(), stamp = fileStamp(fileInfo);
        if (auto known = passed.find(name); known == passed.end() || known->second != stamp) {
            // The old entry goes before the scan, so a library that fails leaves no entry and is
            // scanned again next time.
            passed.erase(name);
            if (why = scanLibrary(file, scanLimit); !why.empty()) {
                trOutMsg("host: plug-in %s %s; not loaded", file.c_str(), why.c_str());
                continue;
            }
            passed[name] = stamp;
        }
        // RTLD_NOW makes a missing function fail here and not at its first call; RTLD_LOCAL keeps
        // the library's symbols from resolving those of libraries loaded later.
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
        // An exception ends here so that the remaining libraries still load; result stays 0, and
        // the library is not counted.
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
    // Libraries gone from the folder leave the list too.
    for (auto it = passed.begin(); it != passed.end();)
        it = std::any_of(libraries.begin(), libraries.end(),
                         [&](const fs::path& p) { return p.filename() == it->first; })
                 ? std::next(it)
                 : passed.erase(it);
    // An unchanged list is not rewritten.
    if (passed != passedBefore)
        writeScanList(folder, passed);
    return started;
}

// The pointer leads into known and holds only until addClass next adds or removes a class. A
// clashing name gives null, like an unknown one.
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
        // A clash and an unknown name both end here and are told apart only by clashes. Neither is
        // logged, unlike the callback's failures below; on success error is left as it was.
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
    // Called while the node is still whole, before the class's callback takes it. className has to
    // be the one given to create, as it selects that callback.
    node->PreDestroy();
    if (const trPluginClass* c = find(className))
        c->destroy(node);
}

} // namespace vantrel::host
