/*
 * Turns printf-style calls into strings and passes each to one process-wide sink, or to standard
 * error while that sink is empty. A capture swaps in a sink that appends to its own list and puts
 * the earlier sink back when destroyed, so nested captures must end in reverse order of creation.
 */
#include "host/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

int trDoDlgBoxes = 0;

namespace {

std::mutex sinkMutex;
trMessageSink currentSink;

std::string formatMessage(const char* format, std::va_list args) {
    // Measuring uses up a va_list, so the first pass runs on a copy and leaves args intact for the
    // second.
    std::va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error (negative) and an empty result (zero) both give an empty string, which is
    // still delivered.
    if (size <= 0)
        return {};
    std::string text(size_t(size), '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null: for "ab"
    // the size is 2 and the limit 3.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void deliver(trMessageKind kind, const std::string& text) {
    trMessageSink sink;
    {
        // The sink is copied under the lock but called after its release, so a sink may itself log
        // or replace the sink without deadlock.
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    if (sink)
        sink(kind, text);
    else
        trDefaultMessageSink(kind, text);
}

} // namespace

void trDefaultMessageSink(trMessageKind kind, std::string_view text) {
    if (kind == trMessageKind::Information)
        std::fprintf(stderr, "[info] %.*s\n", int(text.size()), text.data());
    else
        std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}

void trOutMsg(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatMessage(format, args);
    va_end(args);
    deliver(trMessageKind::Output, text);
}

void trInfoMsg(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatMessage(format, args);
    va_end(args);
    deliver(trMessageKind::Information, text);
}

trMessageSink trSetMessageSink(trMessageSink sink) {
    std::lock_guard lock(sinkMutex);
    // After the swap the parameter holds the old sink, which is what gets returned.
    std::swap(currentSink, sink);
    return sink;
}

struct trMessageCapture::State {
    mutable std::mutex mutex;
    std::vector<Message> messages;
};

trMessageCapture::trMessageCapture() : state(new State) {
    State* s = state;
    previous = trSetMessageSink([s](trMessageKind kind, std::string_view text) {
        std::lock_guard lock(s->mutex);
        s->messages.push_back({kind, std::string(text)});
    });
}

trMessageCapture::~trMessageCapture() {
    // The sink writes through state, so it is taken out before state is deleted.
    trSetMessageSink(previous);
    delete state;
}

std::vector<trMessageCapture::Message> trMessageCapture::messages() const {
    std::lock_guard lock(state->mutex);
    return state->messages;
}

std::vector<std::string> trMessageCapture::lines() const {
    std::lock_guard lock(state->mutex);
    std::vector<std::string> out;
    for (const Message& m : state->messages)
        if (m.kind == trMessageKind::Output)
            out.push_back(m.text);
    return out;
}

bool trMessageCapture::contains(std::string_view text) const {
    std::lock_guard lock(state->mutex);
    for (const Message& m : state->messages)
        if (m.text == text)
            return true;
    return false;
}

void trMessageCapture::clear() {
    std::lock_guard lock(state->mutex);
    state->messages.clear();
}
