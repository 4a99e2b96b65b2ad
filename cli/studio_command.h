// `vantrel studio`: the node's panel, its runs and its result in a web page,
// served by the program on the studio's folder (studio/).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

class StudioCommand {
public:
    // Adds the subcommand to app.
    explicit StudioCommand(CLI::App& app);
    StudioCommand(const StudioCommand&) = delete;
    StudioCommand& operator=(const StudioCommand&) = delete;
    bool chosen() const { return bool(*command); }
    CLI::App& subcommand() const { return *command; }
    int run() const;

private:
    CLI::App* command;
    std::string projectFile, folder, bind = "127.0.0.1", pluginFolder;
    int port = -1; // -1: not given
    bool noBrowser = false;
    bool quiet = false;
};

} // namespace vantrel::cli
