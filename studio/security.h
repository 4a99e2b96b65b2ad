// The studio's one security layer, in front of every handler: the token of
// the start exchanged for a cookie, the Host header against DNS rebinding,
// the Origin of state-changing requests, the size of request bodies, and
// paths that a request names kept inside the studio's folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::studio {

inline constexpr const char* cookieName = "vantrel_studio";
inline constexpr size_t largestRequestBody = 1u << 20;

// 32 hex digits (128 bits) from the system's random source.
std::string randomToken();

// Equal texts, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// What a request carries that the checks look at.
struct RequestFacts {
    std::string method, path;
    std::string host, origin, cookie; // header values, empty when absent
    std::optional<std::string> token; // the "token" query parameter of GET /
    size_t contentLength = 0;
};

// The answer of the checks: let the request through, refuse it, or (the
// token exchange) set the cookie and send the browser to the page.
struct Verdict {
    enum class Kind { pass, refuse, exchange } kind = Kind::pass;
    int status = 200;
    std::string reason; // refuse: the short reason
};

class Guard {
public:
    // boundAddress: the address the server listens on; port: its port.
    Guard(std::string boundAddress, int port);

    const std::string& token() const { return startToken; }
    // The Set-Cookie value of the exchange.
    std::string cookieHeader() const;
    Verdict check(const RequestFacts& request) const;
    // The names a Host header may give, each with the port.
    const std::vector<std::string>& allowedHosts() const { return hosts; }

private:
    bool hasSessionCookie(std::string_view cookieHeader) const;

    std::string startToken, sessionValue;
    std::vector<std::string> hosts;
};

// A path named by a request, resolved inside folder (itself canonical).
// Refused: the empty path, absolute paths, any ".." component, NUL, and a
// path whose existing part leads, through symlinks, out of the folder.
// mustExist: the file must be there (canonical). The error is short.
std::optional<std::filesystem::path> pathInFolder(const std::filesystem::path& folder,
                                                  std::string_view relative, bool mustExist,
                                                  std::string& error);

} // namespace vantrel::studio
