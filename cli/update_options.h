// --update-host and --download-page: the host settings of the update check,
// taken on every command that creates a node.
#pragma once

#include "node/update_check.h"

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

void addUpdateOptions(CLI::App& command, UpdateSettings& settings);

// Checks the settings and makes them the host's; false with error naming
// the option when one is malformed.
bool applyUpdateOptions(const UpdateSettings& settings, std::string& error);

} // namespace vantrel::cli
