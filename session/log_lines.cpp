#include "session/log_lines.h"

namespace vantrel::session {

bool isRoutineLogLine(std::string_view line) {
    // The node's phases and paced progress ("Vantrel: eroding started...",
    // "Vantrel: ...eroding finished: 00:00:01.61", "Vantrel: ...eroding...
    // 00:00:30.00, 07%").
    for (std::string_view end : {": sampling started...", ": eroding started..."})
        if (line.ends_with(end))
            return true;
    constexpr std::string_view node = "Vantrel: ";
    if (!line.starts_with(node))
        return false;
    const std::string_view rest = line.substr(node.size());
    for (std::string_view start :
         {"...sampling finished: ", "...eroding finished: ", "...sampling... ", "...eroding... ",
          "reading erosion data from ", "writing erosion data to ",
          "...area from the georeference "})
        if (rest.starts_with(start))
            return true;
    if (rest == "...done")
        return true;
    // How a raster input was read: its degrees, its resampling, its filled
    // no-data samples, the ground its square covers.
    for (std::string_view part : {" is in geographic coordinates: ", " read at ",
                                  " no-data samples of ", ": the square covers "})
        if (rest.starts_with("...") && rest.find(part) != std::string_view::npos)
            return true;
    return false;
}

} // namespace vantrel::session
