// The built program serving the studio on a free loopback port of a scratch
// folder, signed in as the page is: the token of the printed line exchanged
// for the cookie. Requests carry the Origin a browser sends.
#pragma once

#include "test_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace vantrel::test {

using nlohmann::json;

// Construction starts the program, reads the port and token from its output and trades the token
// for the cookie. It reports no failure of its own, so a test asks ready() before it sends
// requests.
class StudioServer {
public:
    explicit StudioServer(const ScratchFolder& scratch, std::vector<std::string> extra = {})
        : folder(scratch / "folder") {
        // A server that closes a connection early must not end the tests.
        std::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(folder);
        std::vector<std::string> args{"studio", "--port", "0", "--no-browser", "--folder", folder};
        args.insert(args.end(), extra.begin(), extra.end());
        program = std::make_unique<Program>(args, scratch);
        outPath = scratch / "stdout.txt";
        // The one line the program prints once it listens.
        const std::regex line(
            R"(Vantrel studio: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})\n)");
        std::smatch m;
        // Polls for about 30 seconds, 3000 times 10 ms. regex_match wants the whole output to be
        // this one line with its newline, so a half-written line is simply read again, and a stray
        // line before it leaves the port at 0.
        for (int k = 0; k < 3000; ++k) {
            const std::string out = readFile(outPath);
            if (std::regex_match(out, m, line)) {
                port = std::stoi(m[1]);
                token = m[2];
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port == 0)
            return;
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(("/?token=" + token).c_str());
        // httplib does not follow redirects unless told to, so the 303 that carries the cookie is
        // seen here. Another status leaves the cookie empty and ready() false.
        if (r && r->status == 303)
            cookie = r->get_header_value("Set-Cookie");
        // Keeps the name=value part and drops the attributes after it. Without a semicolon find()
        // gives npos and the string stays whole, so an empty cookie stays empty.
        cookie = cookie.substr(0, cookie.find(';'));
    }
    // The server must stop cleanly on SIGTERM.
    ~StudioServer() {
        if (!program)
            return;
        program->signal(SIGTERM);
        const RunResult r = program->wait(stopsWithin);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    bool ready() const { return port != 0 && !cookie.empty(); }

    // Each call makes a new client, so the thread of an EventReader and the test's own requests do
    // not share a connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(120, 0);
        c.set_default_headers({{"Cookie", cookie}, {"Origin", origin()}});
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    json get(const std::string& path, int expected = 200) const {
        auto c = client();
        auto r = c.Get(path.c_str());
        EXPECT_TRUE(r) << path;
        // EXPECT_TRUE records the failure but does not leave the function, so a missing response
        // has to be caught before it is dereferenced.
        if (!r)
            return {};
        EXPECT_EQ(r->status, expected) << path << ": " << r->body;
        // With exceptions off, a body that is not JSON comes back as a discarded value instead of
        // throwing out of the test.
        return json::parse(r->body, nullptr, false);
    }
    json post(const std::string& path, const json& body, int expected = 200) const {
        auto c = client();
        auto r = c.Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r) << path;
        if (!r)
            return {};
        EXPECT_EQ(r->status, expected) << path << ": " << r->body;
        return json::parse(r->body, nullptr, false);
    }
    json edit(const std::string& name, const std::string& value, int expected = 200) const {
        return post("/api/nodes/Vantrel/params", {{"name", name}, {"value", value}}, expected);
    }

    std::string folder;
    int port = 0;
    std::string token, cookie;
    std::unique_ptr<Program> program;

private:
    std::string outPath;
};

// The events of one stream, read on a thread of its own until a "finished"
// event or the server's end.
class EventReader {
public:
    // Starts the thread in the body, when the members it uses are already constructed, and returns
    // once an event has arrived or waitFor gives up. The server is held by reference, so it must
    // outlive the reader.
    explicit EventReader(const StudioServer& server) {
        reader = std::thread([this, &server] {
            auto c = server.client();
            std::string buffer;
            c.Get("/api/events", [&](const char* data, size_t size) {
                buffer.append(data, size);
                // A chunk may end in the middle of an event or hold several. Complete blocks, each
                // closed by a blank line, are taken out here, and the rest waits in the buffer for
                // the next chunk.
                for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    const std::string block = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    const size_t name = block.find("event: "), data = block.find("\ndata: ");
                    // For "event: state\ndata: {}" data is 12, so the name is the 5 characters
                    // from 7 and the JSON starts at 19.
                    if (name != 0 || data == std::string::npos)
                        continue;
                    std::lock_guard lock(mutex);
                    events.emplace_back(block.substr(7, data - 7),
                                        json::parse(block.substr(data + 7), nullptr, false));
                    if (events.back().first == "finished")
                        done = true;
                }
                // Returning false makes httplib cancel the request, which ends the Get and lets
                // the thread run out.
                return !done.load();
            });
            // Also set when the stream ends without a "finished" event, so finished() need not
            // wait in vain. To tell the two apart, look at named("finished").
            done = true;
        });
        // The first event of a stream is the state.
        waitFor([this] { return !events.empty(); });
    }
    ~EventReader() { reader.join(); }

    // Tries for at least 300 seconds, 60000 times 5 ms. The test runs with the mutex held: it may
    // read events directly, but calling named() from it would lock the same mutex twice.
    template <class Test> bool waitFor(Test test) {
        for (int k = 0; k < 60000; ++k) {
            {
                std::lock_guard lock(mutex);
                if (test())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool finished() {
        return waitFor([this] { return done.load(); });
    }
    // Hands out copies, because the reading thread may append to events as soon as the lock is
    // released.
    std::vector<json> named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& [n, data] : events)
            if (n == name)
                out.push_back(data);
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    std::atomic<bool> done{false};

private:
    std::thread reader;
};

} // namespace vantrel::test
