// The commands of `vantrel` that work through the host alone: `plugins`
// lists the classes of the host and of the plug-ins in the plug-in folder
// with the panel of a new node of each; `project` loads a project file and
// shows its nodes.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

class HostCommands {
public:
    // Adds the subcommands to app.
    explicit HostCommands(CLI::App& app);
    HostCommands(const HostCommands&) = delete;
    HostCommands& operator=(const HostCommands&) = delete;
    // True when one of them was chosen on the command line.
    bool chosen() const;
    int run() const;

private:
    CLI::App* plugins;
    CLI::App* project;
    std::string pluginFolder; // empty: beside the host library's folder
    std::string projectFile;
    bool quiet = false;
};

} // namespace vantrel::cli
