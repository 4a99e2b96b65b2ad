// --update-host and --download-page: the host settings of the update check,
// taken on every command that creates a node.
#pragma once

#include "host/host_settings.h"

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

struct UpdateSettings {
    std::string host;         // --update-host
    std::string downloadPage; // --download-page
};

void addUpdateOptions(CLI::App& command, UpdateSettings& settings);

// Checks the settings and makes them the host's (trSettings); false with error naming
// the option when one is malformed.
bool applyUpdateOptions(const UpdateSettings& settings, std::string& error);

} // namespace vantrel::cli
