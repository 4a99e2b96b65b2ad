#include "cli/tiles_runners.h"

#include "cli/commands.h"

namespace vantrel::cli {

TileRunners::TileRunners(CLI::App& tiles, CLI::App& run) : tilesCommand(&tiles), runCommand(&run) {}

bool TileRunners::chosen() const {
    return false;
}

int TileRunners::run(const std::string&) const {
    return exitUsage;
}

} // namespace vantrel::cli
