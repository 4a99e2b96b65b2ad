/*
 * Holds the one settings object that the host and its plug-ins share, and checks the text of two
 * settings. The checks are separate functions that neither read nor change the settings, so a
 * caller must apply them itself before storing a value.
 */
#include "host/host_settings.h"

#include <cctype>
#include <charconv>

namespace {

trHostSettings settings;

bool hostNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

} // namespace

trHostSettings& trSettings() {
    return settings;
}

namespace vantrel {

// Empty text is refused, although an empty updateHost has a meaning of its own. "[::1]:8080"
// splits into the host "[::1]" and the port "8080".
bool validUpdateHost(std::string_view text) {
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        for (char c : text.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        // An IPv6 address without brackets fails: "fe80::1" leaves ":1" as its port.
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        }
        if (host.empty() || host.front() == '-' || host.front() == '.')
            return false;
        for (char c : host)
            if (!hostNameCharacter(c))
                return false;
    }
    // Empty here means that no port was given. The end pointer must reach the end of the text, or
    // "80a" would pass as 80.
    if (!port.empty()) {
        unsigned value = 0;
        auto result = std::from_chars(port.data(), port.data() + port.size(), value);
        if (result.ec != std::errc() || result.ptr != port.data() + port.size() || value < 1 ||
            value > 65535)
            return false;
    }
    return true;
}

bool validDownloadPage(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return false;
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fail.
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

} // namespace vantrel
