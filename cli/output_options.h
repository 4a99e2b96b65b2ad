// --height-format and --maps of `vantrel erode`: which height outputs and
// which maps a run writes.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace vantrel::cli {

struct OutputChoice {
    std::string heightFormatText, mapsText; // as given
    // The options of the command; without them a list is read when its text
    // is not empty.
    CLI::Option *heightFormatOption = nullptr, *mapsOption = nullptr;
    std::vector<std::string> heightFormats; // png16, r16, r32, exr, tif; empty: the default
    std::vector<std::string> maps;          // flow, deposition, wear, streamline, normal,
                                            // water_depth; empty: the default
};

void addOutputOptions(CLI::App& command, OutputChoice& choice);

// Reads the lists given (a comma list each; banks is deposition, all every
// map of the format): false with error naming the option and the word when
// one is not known, or water_depth is asked for maps that are not GeoTIFF.
bool parseOutputChoice(OutputChoice& choice, const std::string& mapsFormat, std::string& error);

} // namespace vantrel::cli
