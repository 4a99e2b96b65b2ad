/*
 * Spawns xdg-open and normally leaves a detached thread to collect its exit status, so the caller
 * goes on at once.
 */
#include "node/download_page.h"

#include "host/log.h"
#include "engine/worker_threads.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantrel {

bool openDownloadPage(const std::string& url) {
    if (url.empty())
        return true;
    // argv needs pointers to writable characters, which a const url cannot give.
    std::string program = "xdg-open", address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    // The error number comes back as the result, not through errno.
    int error = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (error != 0) {
        trOutMsg("Vantrel: cannot open the download page %s: xdg-open: %s", url.c_str(),
                 std::strerror(error));
        return false;
    }
    // The browser may take its time; the child is reaped off this thread.
    try {
        ThreadsWithoutInterrupts waiter;
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
        // No thread could be started, so the caller itself blocks until xdg-open exits; otherwise
        // a zombie would remain.
        waitpid(pid, nullptr, 0);
    }
    return true;
}

} // namespace vantrel
