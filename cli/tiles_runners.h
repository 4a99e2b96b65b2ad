// The runners of `vantrel tiles`: every tile of a plan on this machine
// (`tiles run PLAN --all [--jobs J]`) and a Slurm job array (`tiles slurm
// PLAN`). They add their options and subcommands to the `tiles` group that
// cli/tiles_command.cpp builds.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

class TileRunners {
public:
    // Adds --all and --jobs to `tiles run` and the `slurm` subcommand to
    // `tiles`.
    TileRunners(CLI::App& tiles, CLI::App& run);
    TileRunners(const TileRunners&) = delete;
    TileRunners& operator=(const TileRunners&) = delete;

    // Whether the command chosen is a runner's: `tiles run` with --all, or
    // `tiles slurm`.
    bool chosen() const;
    // Runs it on the plan (plan.json or its folder); the program's exit
    // status.
    int run(const std::string& plan) const;

private:
    CLI::App* tilesCommand;
    CLI::App* runCommand;
};

} // namespace vantrel::cli
