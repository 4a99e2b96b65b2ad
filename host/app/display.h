// Whether the program can show windows: an X display that opens.
#pragma once

#include <string>

namespace vantrel::host {

// Whether an X display can be opened; when not, why says which one failed.
bool displayReachable(std::string& why);

} // namespace vantrel::host
