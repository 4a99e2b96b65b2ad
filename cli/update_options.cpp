/*
 * Ties two command-line options to the caller's strings, then, once parsing has filled them,
 * validates both and copies them into the host settings.
 */
#include "cli/update_options.h"

namespace vantrel::cli {

// CLI11 keeps references to both strings and writes them during parsing, so settings must outlive
// the parse of command.
void addUpdateOptions(CLI::App& command, UpdateSettings& settings) {
    command
        .add_option("--update-host", settings.host,
                    "Ask this update service whether a newer version exists (plain HTTP; "
                    "default: no check).")
        ->type_name("HOST[:PORT]");
    command
        .add_option("--download-page", settings.downloadPage,
                    "The page the Download button of the update notice opens.")
        ->type_name("URL");
}

bool applyUpdateOptions(const UpdateSettings& settings, std::string& error) {
    // An empty host skips the check, so leaving the option out is no error.
    if (!settings.host.empty() && !validUpdateHost(settings.host)) {
        error = "--update-host \"" + settings.host +
                "\" is not HOST[:PORT] (a host name or address, a port from 1 to 65535)";
        return false;
    }
    if (!settings.downloadPage.empty() && !validDownloadPage(settings.downloadPage)) {
        error = "--download-page \"" + settings.downloadPage +
                "\" is not an http:// or https:// address";
        return false;
    }
    // Stored only after both checks, so a malformed page leaves the previous host in place too;
    // empty values overwrite earlier ones.
    trSettings().updateHost = settings.host;
    trSettings().downloadPage = settings.downloadPage;
    return true;
}

} // namespace vantrel::cli
