// Child processes of the tile runners, started from an argument vector (never
// through a shell) with their standard input on /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrel::tiles {

// Starts argv[0] (a path) in a process group of its own, so that a terminal's
// Ctrl-C reaches only the runner, which then stops its children itself. Its
// standard output and error go to logPath, created or emptied. Returns the
// process id, or -1 with the reason in error.
pid_t startLogged(const std::vector<std::string>& argv, const std::string& logPath,
                  std::string& error);

// What a finished command said.
struct CommandResult {
    bool started = false; // false: error says why it could not be started
    int status = 0;       // as waitpid reports it
    std::string out, err, error;
    bool succeeded() const;
};

// Runs argv[0] (searched on PATH when it holds no slash) in folder (empty:
// this process's folder) and collects its standard output and error.
CommandResult runCollecting(const std::vector<std::string>& argv, const std::string& folder = {});

// "exit status 3", "killed by signal 9 (Killed)".
std::string describeExit(int status);

} // namespace vantrel::tiles
