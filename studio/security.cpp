/*
 * Decides for each request whether it may go on, and keeps the paths that requests name inside one
 * folder. A Guard draws two random values when it is built: a start token, which GET / trades for
 * a cookie, and the session value in that cookie; both last as long as the Guard. check runs its
 * tests in a fixed order and returns the first refusal. pathInFolder is separate from the Guard: a
 * handler calls it with the path it was given.
 */
#include "studio/security.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace vantrel::studio {

namespace fs = std::filesystem;

std::string randomToken() {
    unsigned char bytes[16];
    bool read = false;
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        read = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
        std::fclose(f);
    }
    // Reached when the device cannot be opened or gives fewer than 16 bytes; all 16 are then drawn
    // anew.
    if (!read) {
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t n = std::max(a.size(), b.size());
    // Without the lengths, a text and the same text with zero bytes after it would compare equal,
    // since the shorter one is padded with zeros below.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t k = 0; k < n; ++k) {
        const unsigned char x = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
        const unsigned char y = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

} // namespace

Guard::Guard(std::string boundAddress, int port)
    : startToken(randomToken()), sessionValue(randomToken() + randomToken()) {
    std::string p = ":";
    p += std::to_string(port);
    // An IPv6 address is named in brackets.
    if (boundAddress.find(':') != std::string::npos && !boundAddress.starts_with("[")) {
        boundAddress.insert(boundAddress.begin(), '[');
        boundAddress.push_back(']');
    }
    for (const std::string& name : {lower(boundAddress), std::string("127.0.0.1"),
                                    std::string("localhost"), std::string("[::1]")})
        if (std::find(hosts.begin(), hosts.end(), name + p) == hosts.end())
            hosts.push_back(name + p);
}

std::string Guard::cookieHeader() const {
    return std::string(cookieName) + "=" + sessionValue + "; HttpOnly; SameSite=Strict; Path=/";
}

bool Guard::hasSessionCookie(std::string_view header) const {
    // "a=1; vantrel_studio=...; b=2"
    bool found = false;
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view pair = header.substr(start, end - start);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == cookieName &&
            sameSecret(pair.substr(equals + 1), sessionValue))
            found = true;
        start = end + 1;
    }
    return found;
}

Verdict Guard::check(const RequestFacts& r) const {
    auto refuse = [](int status, std::string reason) {
        return Verdict{Verdict::Kind::refuse, status, std::move(reason)};
    };
    const std::string host = lower(r.host);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return refuse(403, "the Host header is not this server's address");
    if (changesState(r.method) && r.origin != "http://" + host)
        return refuse(403, "the request does not come from the studio's page (Origin)");
    if (r.contentLength > largestRequestBody)
        return refuse(413, "the request body is larger than 1 MiB");
    // Tested before the cookie, which a browser opening the printed address does not have yet. A
    // wrong token is refused even when a good cookie comes with it.
    if (r.method == "GET" && r.path == "/" && r.token) {
        if (!sameSecret(*r.token, startToken))
            return refuse(401, "wrong token; use the address the studio printed");
        return Verdict{Verdict::Kind::exchange, 303, {}};
    }
    if (!hasSessionCookie(r.cookie))
        return refuse(401, "not signed in; open the address the studio printed");
    return {};
}

std::optional<fs::path> pathInFolder(const fs::path& folder, std::string_view relative,
                                     bool mustExist, std::string& error) {
    if (relative.empty()) {
        error = "no path given";
        return std::nullopt;
    }
    if (relative.find('\0') != std::string_view::npos) {
        error = "the path holds a NUL character";
        return std::nullopt;
    }
    const fs::path given{std::string(relative)};
    if (given.is_absolute() || relative.front() == '/') {
        error = "absolute paths are refused; name a file inside the folder";
        return std::nullopt;
    }
    // Whole components are compared: "a..b" passes, while "a/../b" is refused though it would stay
    // inside.
    for (const fs::path& part : given)
        if (part == "..") {
            error = "\"..\" is refused; name a file inside the folder";
            return std::nullopt;
        }
    std::error_code ec;
    // canonical fails if any part is missing; weakly_canonical resolves the part that exists and
    // appends the rest, as a file yet to be written needs.
    const fs::path resolved =
        mustExist ? fs::canonical(folder / given, ec) : fs::weakly_canonical(folder / given, ec);
    if (ec) {
        error = mustExist ? "no such file" : "the path cannot be resolved";
        return std::nullopt;
    }
    // Inside: the folder's components are a prefix of the resolved path's.
    auto f = folder.begin();
    auto p = resolved.begin();
    for (; f != folder.end() && p != resolved.end(); ++f, ++p)
        if (*f != *p)
            break;
    // By components, "/data/run2/x" is outside "/data/run" although its text begins alike. The
    // second test refuses the folder itself, which "." names.
    if (f != folder.end() || p == resolved.end()) {
        error = "the path leads out of the folder";
        return std::nullopt;
    }
    return resolved;
}

} // namespace vantrel::studio
