/*
 * Fans out server-sent events to open streams. Broadcasting formats the text once and queues a
 * copy on each stream, while next waits on a stream and drains its queue. One mutex guards the
 * list, the queues and the closed flags, and one condition variable wakes the waiters.
 */
#include "studio/events.h"

#include <algorithm>

namespace vantrel::studio {

std::string EventHub::eventText(const std::string& name, const std::string& data) {
    // Data holds JSON without line breaks; any that come are split as the
    // format asks.
    std::string text = "event: " + name + "\n";
    size_t start = 0;
    while (true) {
        const size_t end = data.find('\n', start);
        // At the last line end is npos, and substr stops at the end of data. "a\nb" gives two data
        // lines, empty data gives one.
        text += "data: " + data.substr(start, end - start) + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return text + "\n";
}

std::shared_ptr<EventHub::Stream> EventHub::open(std::string first) {
    auto stream = std::make_shared<Stream>();
    stream->pending.push_back(std::move(first));
    std::lock_guard lock(mutex);
    // After closeAll a new stream starts closed, so its first next returns empty at once.
    stream->closed = shut;
    streams.push_back(stream);
    return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex);
    stream->closed = true;
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
    changed.notify_all();
}

void EventHub::broadcast(const std::string& name, const std::string& data) {
    const std::string text = eventText(name, data);
    std::lock_guard lock(mutex);
    for (const std::shared_ptr<Stream>& s : streams)
        s->pending.push_back(text);
    changed.notify_all();
}

std::string EventHub::next(const std::shared_ptr<Stream>& stream, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, wait, [&] { return stream->closed || !stream->pending.empty(); });
    // Tested before the queue: closing drops texts still pending, and an empty result means the
    // stream has ended.
    if (stream->closed)
        return {};
    if (stream->pending.empty())
        return ": keep-alive\n\n";
    std::string text;
    while (!stream->pending.empty()) {
        text += stream->pending.front();
        stream->pending.pop_front();
    }
    return text;
}

void EventHub::closeAll() {
    std::lock_guard lock(mutex);
    // Stays set, so later streams open closed too.
    shut = true;
    for (const std::shared_ptr<Stream>& s : streams)
        s->closed = true;
    streams.clear();
    changed.notify_all();
}

size_t EventHub::openStreams() const {
    std::lock_guard lock(mutex);
    return streams.size();
}

} // namespace vantrel::studio
