// The studio's security layer on arbitrary requests: no crash, and nothing
// passes that it must refuse. The input is split at newlines into the
// request's method, path, Host, Origin, Cookie, token and a path that the
// request names; its first byte gives the body's size. Whatever the text, a
// request that passes comes from an allowed Host, carries the session's
// cookie, keeps the body limit and, when it changes state, names the page's
// Origin; and a named path that is accepted lies inside the folder, through
// its symlinks too.
#include "studio/security.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace vantrel::studio;

namespace {

// A folder with a file, a subfolder, and symlinks that lead out of it and
// round in a circle.
const fs::path& folder() {
    static const fs::path dir = [] {
        std::string name = (fs::temp_directory_path() / "vantrel-studio-fuzz.XXXXXX").string();
        if (!::mkdtemp(name.data()))
            std::abort();
        const fs::path d = fs::canonical(name);
        fs::create_directories(d / "in");
        std::FILE* f = std::fopen((d / "in" / "a.png").c_str(), "wb");
        if (f)
            std::fclose(f);
        std::error_code ec;
        fs::create_directory_symlink("/", d / "out", ec);
        fs::create_directory_symlink(".", d / "loop", ec);
        fs::create_symlink("../../etc/passwd", d / "in" / "up", ec);
        return d;
    }();
    return dir;
}

bool inside(const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t bodySize = size_t(data[0]) << 13; // up to 2 MiB
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> fields;
    while (fields.size() < 7) {
        const size_t end = text.find('\n');
        fields.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }

    static const Guard guard("127.0.0.1", 8765);
    RequestFacts r;
    r.method = fields[0];
    r.path = fields[1];
    r.host = fields[2];
    r.origin = fields[3];
    r.cookie = fields[4];
    if (!fields[5].empty())
        r.token = fields[5];
    r.contentLength = bodySize;
    const Verdict v = guard.check(r);
    if (v.kind != Verdict::Kind::refuse) {
        std::string host = r.host;
        for (char& c : host)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        bool allowed = false;
        for (const std::string& h : guard.allowedHosts())
            allowed = allowed || h == host;
        if (!allowed || bodySize > largestRequestBody)
            std::abort();
        const bool changes =
            r.method == "POST" || r.method == "PUT" || r.method == "DELETE" || r.method == "PATCH";
        if (changes && r.origin != "http://" + host)
            std::abort();
        // The cookie's value is the part of the Set-Cookie text before ";".
        const std::string cookie = guard.cookieHeader();
        const std::string value = cookie.substr(0, cookie.find(';'));
        if (v.kind == Verdict::Kind::pass && r.cookie.find(value) == std::string::npos)
            std::abort();
        if (v.kind == Verdict::Kind::exchange && (!r.token || *r.token != guard.token()))
            std::abort();
    }

    for (bool mustExist : {false, true}) {
        std::string error;
        const auto path = pathInFolder(folder(), fields[6], mustExist, error);
        if (path ? !inside(*path, folder()) : error.empty())
            std::abort();
    }
    return 0;
}
