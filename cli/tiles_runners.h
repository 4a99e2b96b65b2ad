// The runners of `vantrel tiles`: every tile of a plan on this machine
// (`tiles run PLAN --all [--jobs J]`) and a Slurm job array (`tiles slurm
// PLAN`). They add their options and subcommands to the `tiles` group that
// cli/tiles_command.cpp builds.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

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
    int runAll(const std::string& plan) const;
    int slurm() const;

    CLI::App* tilesCommand;
    CLI::App* runCommand;
    CLI::App* slurmCommand;
    // run --all
    bool all = false;
    int32_t jobs = 0; // 0: from the hardware threads
    // slurm
    std::string slurmPlan;
    bool submit = false, noSubmit = false, cog = false, slurmQuiet = false;
    std::string partition, account, time, mergeTime, memory, mergeMemory;
    int32_t cpusPerTask = 0, maxRunning = 0;
    std::vector<std::string> sbatchOptions;
};

} // namespace vantrel::cli
