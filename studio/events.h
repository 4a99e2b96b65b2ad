// Server-sent events for every open stream: each stream has its own queue,
// and every event is put on all of them, so that every tab sees the same
// run. A stream that waits long enough gets a comment line to keep its
// connection open; closing the hub ends every stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::studio {

class EventHub {
public:
    // The text of one event, "event: NAME\ndata: DATA\n\n".
    static std::string eventText(const std::string& name, const std::string& data);

    struct Stream {
        std::deque<std::string> pending;
        bool closed = false;
    };

    // A new stream; first: an event sent before any other.
    std::shared_ptr<Stream> open(std::string first);
    void close(const std::shared_ptr<Stream>& stream);
    // Puts the event on every open stream.
    void broadcast(const std::string& name, const std::string& data);
    // The next text for the stream: its pending events, or a comment when
    // nothing came within wait; empty when the stream or the hub is closed.
    std::string next(const std::shared_ptr<Stream>& stream, std::chrono::milliseconds wait);
    // Ends every stream, now and later.
    void closeAll();
    size_t openStreams() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Stream>> streams;
    bool shut = false;
};

} // namespace vantrel::studio
