/*
 * Registers the two list options and turns their text into checked lists of output names.
 * addOutputOptions binds the options to the fields of an OutputChoice, which must stay in place
 * until parsing is over; parseOutputChoice runs after that and fills the lists. Lists left empty
 * mean the defaults, which are chosen elsewhere. The session's own name tables decide which words
 * are accepted and also supply the names for the error messages.
 */
#include "cli/output_options.h"

#include "session/outputs.h"

#include <algorithm>
#include <iterator>

namespace vantrel::cli {

namespace {

std::string joined(const auto& words) {
    std::string text;
    for (const char* word : words)
        text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

// The words of a comma list, each once, in the order given.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The test includes start equal to the size, so an empty text yields one empty word and "r32,"
    // yields r32 and an empty word; the callers then refuse the empty word as unknown. Spaces are
    // not trimmed, so "r32, exr" gives " exr", which does not match exr.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string word = text.substr(start, comma - start);
        if (std::find(out.begin(), out.end(), word) == out.end())
            out.push_back(word);
        start = comma + 1;
    }
    return out;
}

bool known(const auto& names, const std::string& word) {
    // word is a std::string, so this compares characters, not pointers.
    return std::any_of(std::begin(names), std::end(names),
                       [&word](const char* name) { return word == name; });
}

} // namespace

void addOutputOptions(CLI::App& command, OutputChoice& choice) {
    choice.heightFormatOption =
        command.add_option("--height-format", choice.heightFormatText,
                           "Height outputs, a comma list of png16, r16, r32, exr, tif (default "
                           "r32,png16, and tif for a georeferenced input).");
    choice.heightFormatOption->type_name("LIST");
    choice.mapsOption = command.add_option(
        "--maps", choice.mapsText,
        "Maps, a comma list of flow, deposition (banks), wear, streamline, normal, "
        "water_depth (GeoTIFF), or all (default flow,deposition,wear,streamline).");
    choice.mapsOption->type_name("LIST");
}

bool parseOutputChoice(OutputChoice& choice, const std::string& mapsFormat, std::string& error) {
    // Clearing first lets the same choice be parsed again. After a false return the lists may hold
    // the words accepted before the bad one.
    choice.heightFormats.clear();
    choice.maps.clear();
    // A list from the command line counts when its option was given (so an
    // empty one is refused); one made by the program, when it names something.
    auto given = [](const CLI::Option* option, const std::string& text) {
        return option ? option->count() > 0 : !text.empty();
    };
    if (given(choice.heightFormatOption, choice.heightFormatText))
        for (const std::string& word : words(choice.heightFormatText)) {
            if (!known(session::heightFormats, word)) {
                error = "--height-format \"" + word + "\" is not one of " +
                        joined(session::heightFormats);
                return false;
            }
            choice.heightFormats.push_back(word);
        }
    if (!given(choice.mapsOption, choice.mapsText))
        return true;
    const bool tif = mapsFormat == "tif";
    for (std::string word : words(choice.mapsText)) {
        if (word == "banks")
            word = "deposition";
        if (word == "all") {
            // "all" leaves water_depth out for other formats instead of failing; naming
            // water_depth itself is an error there.
            for (const char* map : session::mapSelections)
                if (tif || map != std::string_view("water_depth"))
                    choice.maps.emplace_back(map);
            continue;
        }
        if (!known(session::mapSelections, word)) {
            error = "--maps \"" + word + "\" is not one of " + joined(session::mapSelections) +
                    ", banks, all";
            return false;
        }
        if (word == "water_depth" && !tif) {
            error = "--maps water_depth: the water depth is written as GeoTIFF only "
                    "(--maps-format tif)";
            return false;
        }
        choice.maps.push_back(word);
    }
    // words drops repeats of the same spelling only. "banks,deposition" or "flow,all" still
    // produce a map twice after the replacements above, so repeats are removed again, keeping the
    // first place of each.
    std::vector<std::string> unique;
    for (const std::string& map : choice.maps)
        if (std::find(unique.begin(), unique.end(), map) == unique.end())
            unique.push_back(map);
    choice.maps = unique;
    return true;
}

} // namespace vantrel::cli
