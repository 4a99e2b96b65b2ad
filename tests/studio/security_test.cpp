// The studio's security layer: every refusal, one table, against the built
// program; the server keeps answering after each.
#include "studio_fixture.h"

#include "studio/security.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantrel::test {
namespace {

// The status line of a request sent as raw text on a connection of its own:
// a body that is announced but never sent.
int rawStatus(int port, const std::string& request) {
    // Returns the status number, or -1 when there is no connection or the answer does not begin as
    // HTTP/1.1.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // The caller's text announces 2097152 bytes, twice 1 MiB, and stops after the blank line.
    // MSG_NOSIGNAL matters because the server may close first, and the signal for a broken pipe
    // would end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection, so the request has to ask for "Connection:
    // close"; on a connection kept open the loop would go on waiting.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, size_t(n));
    close(fd);
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 413 ..."
    // gives 413.
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : -1;
}

// One request and the status it must get. The name in "what" goes into the trace, so a failure
// shows which row it belongs to.
struct Refusal {
    const char* what;
    const char* method;
    std::string path, body;
    httplib::Headers headers; // replaces the signed-in defaults
    int status;
};

TEST(StudioSecurity, EveryRefusal) {
    ScratchFolder scratch;
    StudioServer studio(scratch);
    ASSERT_TRUE(studio.ready());
    // A folder outside, reached through a link inside.
    fs::create_directories(scratch.path / "outside");
    // The target outside really exists, so the rows that reach for it cannot be refused merely
    // because nothing is there.
    writeFile(scratch / "outside/secret.json", "{}");
    fs::create_directory_symlink(scratch.path / "outside", fs::path(studio.folder) / "link");
    writeFile(studio.folder + "/inside.json", "{}");

    const std::string origin = studio.origin(), cookie = studio.cookie;
    const std::string host = "127.0.0.1:" + std::to_string(studio.port);
    // The rows that expect 400 all send these headers. They get past the cookie and origin checks,
    // so the refusal must come from the path or the body.
    const httplib::Headers signedIn{{"Cookie", cookie}, {"Origin", origin}};
    // Names a file that exists in the folder, so the 403 rows, which share this body, differ from
    // a proper request in their headers.
    const std::string open = R"({"path": "inside.json"})";
    // The rows go from the outer check inwards: 401 without a valid cookie, 403 with the cookie
    // but a wrong Host or Origin, 400 with both right and a path or body that is not accepted.
    const std::vector<Refusal> cases{
        {"no cookie", "GET", "/api/state", "", {}, 401},
        {"no cookie on the page", "GET", "/", "", {}, 401},
        {"no cookie on the stream", "GET", "/api/events", "", {}, 401},
        {"a forged cookie", "GET", "/api/state", "", {{"Cookie", "vantrel_studio=00"}}, 401},
        {"a wrong token", "GET", "/?token=0123456789abcdef0123456789abcdef", "", {}, 401},
        {"a foreign Host",
         "GET",
         "/api/state",
         "",
         {{"Cookie", cookie}, {"Host", "evil.example:80"}},
         403},
        {"a rebinding Host with the port",
         "GET",
         "/api/state",
         "",
         {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(studio.port)}},
         403},
        {"no Origin", "POST", "/api/project/open", open, {{"Cookie", cookie}}, 403},
        {"a foreign Origin",
         "POST",
         "/api/project/open",
         open,
         {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
         403},
        {"an Origin of another port",
         "POST",
         "/api/project/open",
         open,
         {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
         403},
        {"..", "POST", "/api/project/open", R"({"path": "../outside/secret.json"})", signedIn, 400},
        {"an absolute path", "POST", "/api/project/open", R"({"path": "/etc/passwd"})", signedIn,
         400},
        {"a link out of the folder", "POST", "/api/project/open", R"({"path": "link/secret.json"})",
         signedIn, 400},
        {"a file through a link", "GET", "/api/files/link/secret.json", "", signedIn, 400},
        {"an encoded ..", "GET", "/api/files/..%2Foutside%2Fsecret.json", "", signedIn, 400},
        {"a save through a link", "POST", "/api/project/save", R"({"path": "link/new.json"})",
         signedIn, 400},
        {"a render outside", "POST", "/api/render", R"({"file": "../r.png"})", signedIn, 400},
        {"a mask outside", "POST", "/api/network/mask", R"({"file": "/etc/hosts"})", signedIn, 400},
        {"a deeply nested body", "POST", "/api/select", std::string(5000, '['), signedIn, 400},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each row, so no connection or header is carried from one refusal into
        // the next.
        httplib::Client client("127.0.0.1", studio.port);
        httplib::Headers headers = c.headers;
        auto r = std::string(c.method) == "GET"
                     ? client.Get(c.path.c_str(), headers)
                     : client.Post(c.path.c_str(), headers, c.body, "application/json");
        // Fails only when no answer came at all; a refusal must be a proper response, not a
        // dropped connection.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
        // contains nothing, so the row fails instead of throwing out of the test.
        EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << r->body;
        // Still up and still signed in.
        EXPECT_EQ(studio.get("/api/state")["running"], false);
    }
    // The save through the link must not only be answered with 400; no file may have appeared
    // behind the link either.
    EXPECT_FALSE(fs::exists(scratch.path / "outside/new.json"));

    // A body over 1 MiB is refused before it is read.
    EXPECT_EQ(rawStatus(studio.port, "POST /api/select HTTP/1.1\r\nHost: " + host +
                                         "\r\nCookie: " + cookie + "\r\nOrigin: " + origin +
                                         "\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 2097152\r\nConnection: close\r\n\r\n"),
              413);
    EXPECT_EQ(studio.get("/api/state")["running"], false);

    // The exchange itself: a cookie the page's scripts cannot read, for this
    // site only; the token alone opens nothing else.
    httplib::Client client("127.0.0.1", studio.port);
    // This client sends no cookie, so the token in the address is all it has to show.
    auto r = client.Get(("/?token=" + studio.token).c_str());
    ASSERT_TRUE(r);
    // httplib does not follow redirects unless told to, so the 303 itself can be examined. Its
    // Location is the bare page, without the token.
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    const std::string setCookie = r->get_header_value("Set-Cookie");
    for (const char* attribute : {"vantrel_studio=", "; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(setCookie.find(attribute), std::string::npos) << setCookie;
    r = client.Get(("/api/state?token=" + studio.token).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // Allowed names of this machine.
    for (const std::string name : {"localhost", "127.0.0.1", "[::1]"}) {
        auto ok = client.Get(
            "/api/state", {{"Cookie", cookie}, {"Host", name + ":" + std::to_string(studio.port)}});
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << name;
    }
}

TEST(StudioSecurity, TokensAreFreshAndComparedWhole) {
    const std::string a = studio::randomToken(), b = studio::randomToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // npos means that no character lies outside the set. 32 hexadecimal digits of four bits each
    // make 128 bits.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(studio::sameSecret(a, a));
    EXPECT_FALSE(studio::sameSecret(a, b));
    // The first 31 of 32 characters agree here, and in the next line all 32 do with one more
    // behind them, so a comparison that stops at the shorter text would pass wrongly. Both orders
    // of length are covered.
    EXPECT_FALSE(studio::sameSecret(a, a.substr(0, 31)));
    EXPECT_FALSE(studio::sameSecret(a + "0", a));
    EXPECT_FALSE(studio::sameSecret("", a));
}

} // namespace
} // namespace vantrel::test
