// `vantrel tiles`: tiled erosion of an area larger than one grid. `plan`
// writes the plan and runs its coarse pass, `run --tile I` runs one tile's
// job, `merge` blends the tiles into one mosaic. The runners (every tile on
// this machine, a Slurm job array) are added by cli/tiles_runners.h.
#pragma once

#include "cli/progress_bar.h"
#include "cli/tiles_runners.h"
#include "tiles/tiles.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cli {

class TilesCommand {
public:
    // Adds the group and its subcommands to app.
    explicit TilesCommand(CLI::App& app);
    TilesCommand(const TilesCommand&) = delete;
    TilesCommand& operator=(const TilesCommand&) = delete;
    bool chosen() const { return bool(*command); }
    int run() const;

private:
    tiles::JobOptions jobOptions(ProgressBar& bar) const;
    int plan() const;
    int runTile() const;
    int merge() const;

    CLI::App *command, *planCommand, *runCommand, *mergeCommand;
    std::unique_ptr<TileRunners> runners;
    // plan
    std::string input, outDir;
    bool demo = false;
    int32_t size = 0, tile = 0, halo = 0;
    std::vector<std::string> assignments;
    bool deterministic = false, quiet = false;
    int32_t threads = 0;
    // run, merge
    std::string planPath;
    std::optional<int32_t> tileIndex;
    bool cog = false;
};

} // namespace vantrel::cli
