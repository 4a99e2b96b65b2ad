/*
 * Starts child processes with posix_spawn and turns their outcome into results or text. Both ways
 * of starting share the same helpers: argumentVector builds the argument array, FileActions
 * rewires the standard streams, and SpawnAttributes sets signals and process group. startLogged
 * returns at once with a process id that its caller has to wait for, while runCollecting reads
 * both output pipes to their end and reaps the child itself. Statuses stay in waitpid's encoding
 * until succeeded or describeExit takes them apart.
 */
#include "tiles/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace vantrel::tiles {

namespace {

// The pointers borrow the strings' own storage, so argv must outlive the result and stay unchanged
// until the spawn call returns. The closing null marks the end of the list for exec.
std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    v.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// The child starts with the signals' default actions and none blocked, as a
// program run from a shell would, whatever this process has set.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool ownGroup) {
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT})
            sigaddset(&defaults, s);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownGroup) {
            // Group 0 means a new group whose id is the child's own process id. Without ownGroup
            // the child stays in this process's group.
            posix_spawnattr_setpgroup(&attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        // The signal sets and the group stored above take effect only through these flags.
        posix_spawnattr_setflags(&attributes, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes; }

private:
    posix_spawnattr_t attributes;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

void closeBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

pid_t startLogged(const std::vector<std::string>& argv, const std::string& logPath,
                  std::string& error) {
    // Close-on-exec keeps this descriptor out of the child; the copies that dup2 makes on 1 and 2
    // do not carry the flag and stay open there.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        error = logPath + ": " + std::strerror(errno);
        return -1;
    }
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), log, 1);
    posix_spawn_file_actions_adddup2(actions.get(), log, 2);
    SpawnAttributes attributes(true);
    std::vector<char*> v = argumentVector(argv);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned =
        ::posix_spawn(&pid, v[0], actions.get(), attributes.get(), v.data(), environ);
    ::close(log);
    if (spawned != 0) {
        error = argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

// A command that never started still has status 0, which would read as exit status 0, so started
// is tested first.
bool CommandResult::succeeded() const {
    return started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CommandResult runCollecting(const std::vector<std::string>& argv, const std::string& folder) {
    CommandResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        result.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        closeBoth(out);
        return result;
    }
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), err[1], 2);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
    SpawnAttributes attributes(false);
    std::vector<char*> v = argumentVector(argv);
    pid_t pid = -1;
    // This process's write ends are closed straight after the spawn, whether or not it worked:
    // with one still open here, read would never report end of file and the loop below would not
    // finish.
    const int spawned =
        ::posix_spawnp(&pid, v[0], actions.get(), attributes.get(), v.data(), environ);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.error = argv[0] + ": " + std::strerror(spawned);
        if (!folder.empty() && spawned != ENOENT)
            result.error += " (in " + folder + ")";
        return result;
    }
    result.started = true;
    // Both pipes are watched together, because a child blocked on a full error pipe would never
    // close its output, and reading one to its end first would hang.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // One read per wakeup takes what is there, up to 4096 bytes, so 10000 bytes need at
            // least three rounds. A hang-up also sets revents, and read then returns 0.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    // Waiting comes after the pipes are drained, since a child with more output than a pipe holds
    // could not exit before that.
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR)
        ;
    return result;
}

// Takes the raw waitpid status, not an exit code: on Linux, exit code 3 arrives as 768.
std::string describeExit(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
    return "ended with status " + std::to_string(status);
}

} // namespace vantrel::tiles
