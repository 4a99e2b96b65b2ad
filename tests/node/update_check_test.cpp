// The update check against a server of the test's own on the loopback
// address: the exact request, answers of every shape, and failures (refused,
// silent, malformed); then the notice in the panel of `vantrel params` and
// the check on every command that creates a node.
#include "node/update_check.h"

#include "host/log.h"

#include "../cli/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace vantrel;
using namespace vantrel::test;
using namespace std::chrono_literals;

namespace {

// Gives the body's exact length, so the client can tell a complete answer from one cut short: the
// body ">" gets Content-Length 1.
std::string httpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Accepts connections on 127.0.0.1, reads each request whole and sends the
// reply as raw bytes, then closes; a silent server sends nothing and keeps
// the connection open.
class RawServer {
public:
    explicit RawServer(std::string replyBytes, bool silentServer = false)
        : reply(std::move(replyBytes)), silent(silentServer) {
        // The port in the address stays 0, so the system picks a free one and getsockname reads it
        // back. Servers of several tests or cases can thus exist side by side.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no loopback server";
        port = ntohs(address.sin_port);
        // Started last, because serve() uses the listener at once.
        thread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        // The thread looks at the flag at least every 20 ms while it waits, so the join is short.
        // The listener is closed only after the join, as the thread polls it until then.
        stop = true;
        thread.join();
        close(listener);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // Returns a copy made under the lock, because the server's thread may be adding a request at
    // the same moment.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    // Waits in steps of 20 ms so that the stop flag is noticed; false therefore means that the
    // server is ending, not that time ran out. A connection closed by the client counts as
    // readable, and the read that follows then returns 0.
    bool readable(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    // Serves one connection at a time, so the recorded requests are in the order in which they
    // were accepted.
    void serve() {
        while (readable(listener)) {
            int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string request;
            // The largest value stands for a length not yet known, so the loop keeps reading until
            // the blank line after the headers has arrived.
            size_t wanted = std::string::npos;
            char buffer[4096];
            while (request.size() < wanted && readable(connection)) {
                ssize_t n = read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
                size_t end = request.find("\r\n\r\n");
                size_t length = request.find("Content-Length: ");
                // The whole request is the headers, the four bytes of the blank line and the body.
                // With the blank line at 150 and a Content-Length of 26, 180 bytes are wanted. The
                // 16 skips the header's name, colon and space. A match behind the headers belongs
                // to the body and is not used, and without the header the body is taken as empty.
                if (end != std::string::npos)
                    wanted = end + 4 +
                             (length < end ? std::stoul(request.substr(length + 16)) : size_t(0));
            }
            {
                // Recorded before the reply goes out, so a client that has its answer is certain
                // to find its request in requests().
                std::lock_guard lock(mutex);
                received.push_back(request);
            }
            if (silent) {
                readable(connection); // until the client gives up or the test ends
            } else {
                [[maybe_unused]] ssize_t n = write(connection, reply.data(), reply.size());
            }
            // For a reply without a length this close is what marks the end of the body.
            close(connection);
        }
    }

    std::string reply;
    bool silent;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::thread thread;
};

// A port on which nothing listens.
std::string refusingHost() {
    // Binding lets the system pick a free port, and closing gives it up again without ever
    // listening, so a connection to it is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    close(s);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Each kind of failure logs this same line, so the tests compare it whole.
constexpr const char* errorLine = "Vantrel: error while checking for updates.";

// The servers of these tests are reached directly, whatever proxy the
// environment names; the program runs inherit it.
[[maybe_unused]] const bool loopbackWithoutProxy = setenv("no_proxy", "127.0.0.1", 1) == 0;

TEST(UpdateCheck, SendsTheFormPostAndNothingElse) {
    RawServer server(httpReply("200 OK", ">"));
    trMessageCapture log;
    EXPECT_TRUE(checkForUpdate(server.host()));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    const size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << request;
    // The body is 26 bytes long, which is the Content-Length expected among the headers below.
    EXPECT_EQ(request.substr(end + 4), "platform=windows&ver=1.1.6");

    std::vector<std::string> lines;
    // Splits the headers at each line end. The search for the last line finds the start of the
    // blank line, which is end itself, and the next position is then past end and stops the loop.
    for (size_t at = 0; at < end;) {
        size_t next = request.find("\r\n", at);
        lines.push_back(request.substr(at, next - at));
        at = next + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "POST /vt-check-for-update.php HTTP/1.1");
    std::vector<std::string> headers(lines.begin() + 1, lines.end());
    // Sorted because the order of headers carries no meaning; comparing the whole list still
    // catches an extra or a missing one.
    std::sort(headers.begin(), headers.end());
    // The client's own Host, Accept and Content-Length, and the one header
    // of the node.
    EXPECT_EQ(headers, (std::vector<std::string>{"Accept: */*", "Content-Length: 26",
                                                 "Content-Type: application/x-www-form-urlencoded",
                                                 "Host: " + server.host()}));
}

// An answer of status 200 counts, by the first byte of its body; any other
// status is a failed check, whatever the body says.
TEST(UpdateCheck, TheFirstByteOfAnAnswerOfStatus200Decides) {
    // In "x>" the mark comes second and does not count. In the chunked replies the first byte is
    // that of the decoded body, not of the size line: "1" is followed by ">" and counts, "2" is
    // followed by "x>" and does not. The redirect is a failure in itself and its target is not
    // asked.
    const struct {
        const char* name;
        std::string reply;
        bool available;
        bool failed = false;
    } cases[] = {
        {"\">\"", httpReply("200 OK", ">"), true},
        {"\">anything\"", httpReply("200 OK", ">anything"), true},
        {"\"x\"", httpReply("200 OK", "x"), false},
        {"\"x>\"", httpReply("200 OK", "x>"), false},
        {"empty", httpReply("200 OK", ""), false},
        {"status 500 with \">\"", httpReply("500 Internal Server Error", ">"), false, true},
        {"status 404 with \"x\"", httpReply("404 Not Found", "x"), false, true},
        {"redirect with \">\"",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 1\r\n\r\n>", false,
         true},
        {"chunked \">\" first",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n>\r\n5\r\nhello\r\n0\r\n\r\n",
         true},
        {"chunked \"x\" first",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nx>\r\n0\r\n\r\n", false},
        {"body up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n>yes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, because an answer once given is kept and would otherwise
        // decide the next case.
        RawServer server(c.reply);
        trMessageCapture log;
        EXPECT_EQ(checkForUpdate(server.host()), c.available);
        EXPECT_EQ(log.lines(),
                  c.failed ? std::vector<std::string>{errorLine} : std::vector<std::string>{});
        // Asked once: the answer is kept for the process.
        EXPECT_EQ(checkForUpdate(server.host()), c.available);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(UpdateCheck, FailuresLogOneLineAndGiveFalse) {
    // All three replies contain the ">" that would mean an update, so a client that overlooked the
    // damage would return true. "zz" is not a hexadecimal chunk size, and 100 bytes are promised
    // where 10 follow.
    RawServer malformed("garbage without a status line\r\n\r\n>");
    RawServer badChunk("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n>\r\n0\r\n\r\n");
    RawServer cutShort("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n>only this");
    const struct {
        const char* name;
        std::string host;
    } cases[] = {
        {"connection refused", refusingHost()},
        {"no status line", malformed.host()},
        {"invalid chunk", badChunk.host()},
        {"body cut short", cutShort.host()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trMessageCapture log;
        EXPECT_FALSE(checkForUpdate(c.host));
        EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine});
    }
}

TEST(UpdateCheck, ASilentServerGivesFalseWithinTheTimeLimit) {
    RawServer server("", true);
    trMessageCapture log;
    // Run on another thread so that the wait for it can have a limit.
    auto answer = std::async(std::launch::async, [&] { return checkForUpdate(server.host()); });
    // The check gives up by itself after a few seconds; the bound here is
    // only there so that a hanging check fails instead of stalling the run.
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine});
    // The request did reach the server, and the check did not try a second time after the silence.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdateCheck, AnEmptyHostAsksNothingAndLogsNothing) {
    trMessageCapture log;
    EXPECT_FALSE(checkForUpdate(""));
    EXPECT_TRUE(log.messages().empty());
}

// Ports run from 1 to 65535, and a colon must be followed by digits alone. An IPv6 address needs
// both brackets, something between them, and a colon before a port. Anything that would make the
// text more than a host and a port, such as a scheme, a user, a path or a space, is refused.
TEST(UpdateCheck, OnlyAHostAndAPortAreAccepted) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"updates.example.com", true},
        {"localhost", true},
        {"127.0.0.1:8080", true},
        {"[::1]:80", true},
        {"[::1]", true},
        {"host:65535", true},
        {"host:0", false},
        {"host:65536", false},
        {"host:", false},
        {"host:80x", false},
        {"host/evil?x=", false},
        {"user@host", false},
        {"http://host", false},
        {"host name", false},
        {"-host", false},
        {"[::1", false},
        {"[]", false},
        {"[::1]80", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validUpdateHost(c.text), c.valid);
    }
}

// The program's panel shows the notice with its Download button after the
// parameters of each tab that declares it.
TEST(UpdateNotice, ParamsShowsItWhenTheServiceSaysSo) {
    ScratchFolder scratch;
    // One server reports an update and the other does not, so the same command can be compared
    // with both.
    RawServer yes(httpReply("200 OK", ">1.2.0")), no(httpReply("200 OK", "x"));

    RunResult r = runProgram(
        {"params", "--update-host", yes.host(), "--download-page", "https://example.com/download"},
        scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> before;
    std::istringstream lines(r.out);
    std::string previous, line;
    while (std::getline(lines, line)) {
        if (line.find(updateNoticeText) != std::string::npos) {
            EXPECT_NE(line.find("[Download]"), std::string::npos) << line;
            // Keeps the first word of the line before each notice, which is the name of the last
            // parameter in that tab. The list compared below thus checks the place of each notice
            // and their number together.
            before.push_back(previous.substr(0, previous.find(' ')));
        }
        previous = line;
    }
    EXPECT_EQ(before,
              (std::vector<std::string>{
                  "heightmap_resolution", "laminar_flow", "talus_washing_away", "rivers_width",
                  "normalize_deposition_map", "mask_as_thermal_erosion_strength", "export_maps"}));

    // Without a host nothing is asked, and with "x" the answer is no; in both cases the panel has
    // no notice and standard error stays empty.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"params"},
          std::vector<std::string>{"params", "--update-host", no.host()}}) {
        r = runProgram(args, scratch);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find(updateNoticeText), std::string::npos);
        EXPECT_EQ(r.err, "");
    }

    // A failed check costs only the one line on standard error; the command still prints its panel
    // and succeeds.
    r = runProgram({"params", "--update-host", refusingHost()}, scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(updateNoticeText), std::string::npos);
    EXPECT_EQ(r.err, std::string(errorLine) + "\n");
}

TEST(UpdateNotice, EveryCommandThatCreatesANodeAsksOnce) {
    ScratchFolder scratch;
    RawServer server(httpReply("200 OK", "x"));
    const std::string out = scratch / "out";
    // The order matters: erode writes the data file that info and export then read.
    const std::vector<std::vector<std::string>> commands = {
        {"erode", "--set", "heightmap_resolution=64", "--threads", "2", "--quiet", "--out", out},
        {"info", out + "/erosion.erd"},
        {"export", out + "/erosion.erd", scratch / "[map].png"},
        {"params"},
    };
    size_t asked = 0;
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0]);
        // The options go right behind the command name. The loop works on a copy, so the table
        // stays as written.
        args.insert(args.begin() + 1, {"--update-host", server.host()});
        RunResult r = runProgram(args, scratch);
        EXPECT_EQ(r.status, 0) << r.err;
        // Each command is a process of its own and cannot reuse an earlier answer, so after the
        // third command, for example, exactly three requests must have arrived.
        EXPECT_EQ(server.requests().size(), ++asked);
    }
}

// A project of four nodes, each of which checks when it is made, asks the
// service once.
TEST(UpdateNotice, AProjectOfManyNodesAsksOnce) {
    ScratchFolder scratch;
    RawServer server(httpReply("200 OK", "x"));
    const std::string out = scratch / "out";
    // Makes the data file the four nodes refer to. It runs without an update host, so it adds
    // nothing to the server's count.
    ASSERT_EQ(
        runProgram({"erode", "--set", "heightmap_resolution=64", "--quiet", "--out", out}, scratch)
            .status,
        0);
    std::string nodes = R"({"name": "terrain", "class": "Demo terrain", "plugin": "",
                            "input": "", "parameters": {}, "links": {}})";
    const std::pair<const char*, const char*> chain[] = {
        {"v1", "terrain"}, {"v2", "v1"}, {"v3", "v2"}, {"v4", "v3"}};
    // Each node takes the one before it as its input, so v4 depends on the whole chain, and all
    // four name the same data file.
    for (const auto& [name, input] : chain) {
        nodes.append(R"(, {"name": ")").append(name);
        nodes.append(R"(", "class": "Vantrel", "plugin": "libvantrel.so", "input": ")")
            .append(input);
        nodes.append(R"(", "parameters": {"datafile": ")").append(out);
        nodes.append(R"(/erosion.erd"}, "links": {}})");
    }
    const std::string project = scratch / "four.json";
    writeFile(project, R"({"format": "vantrel project", "version": 1, "nodes": [)" + nodes + "]}");
    const RunResult r = runProgram({"info", "--update-host", server.host(), project}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    // Finding the last node shows that the project was loaded to its end, so the single request
    // below is not due to nodes that were never made.
    EXPECT_NE(r.out.find("node v4"), std::string::npos) << r.out;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdateNotice, BadSettingsAreUsageErrors) {
    ScratchFolder scratch;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"params", "--update-host", "example.com/other?path="}, "--update-host"},
        {{"params", "--update-host", "example.com:99999"}, "--update-host"},
        {{"params", "--download-page", "file:///etc/passwd"}, "--download-page"},
    };
    for (const auto& c : cases) {
        // The third argument is the rejected value, which tells the cases apart in a failure
        // message.
        SCOPED_TRACE(c.args[2]);
        RunResult r = runProgram(c.args, scratch);
        EXPECT_EQ(r.status, 2);
        // The message must name the option at fault, and standard output stays empty because the
        // panel is not printed.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
