// The Download button of the update notice: opens the product's download
// page in the user's default browser.
#pragma once

#include "host/host_settings.h"

#include <string>
#include <string_view>

namespace vantrel {

// Opens url with xdg-open, started directly (no shell) and not waited for.
// An empty url does nothing. When xdg-open cannot be started the log says
// so and the result is false.
bool openDownloadPage(const std::string& url);

} // namespace vantrel
