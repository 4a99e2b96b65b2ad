// The node's parameter table as command-line text: "--set NAME=VALUE" and the
// listing of `vantrel params`, with the host's text rules
// (host/parameter_text.h).
#pragma once

#include "node/parameters.h"

#include <string>
#include <string_view>

namespace vantrel::cli {

// The value of the parameter as text that setParameterText reads back.
std::string parameterText(const ParameterValues& values, const ParameterDescription& parameter);

// Sets the parameter from text. A number that does not parse or is not
// finite, a bool that is neither, or a menu value that is none of the menu's
// items leaves the value unchanged and returns false with error saying why.
bool setParameterText(ParameterValues& values, const ParameterDescription& parameter,
                      std::string_view text, std::string& error);

// "NAME=VALUE": finds the parameter and sets it. The error names the
// parameter (or the unknown name).
bool applyAssignment(ParameterValues& values, std::string_view assignment, std::string& error);

// The listing of `vantrel params`: every parameter with its kind, default
// (those of a newly placed node), slider range or menu; with updateAvailable,
// the update notice and its Download button where the node declares them.
std::string parameterListing(bool updateAvailable = false);

} // namespace vantrel::cli
