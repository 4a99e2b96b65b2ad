// Stand-in for the host renderer's message log and dialog permission.
//
// The renderer's SDK is not available outside the renderer, so this layer
// offers the few operations the engine and the node rely on: one line in the
// host's message log (trOutMsg), an information message that is also shown to
// the user (trInfoMsg), and whether windows and message boxes may be shown
// (trDoDlgBoxes). Lines go to a sink that defaults to standard error; tests
// install their own sink to capture the exact texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class trMessageKind { Output, Information };

using trMessageSink = std::function<void(trMessageKind, std::string_view)>;

// printf-style message to the host log.
void trOutMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style information message: logged and shown to the user.
void trInfoMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Non-zero when the host allows windows and message boxes. Zero in batch runs.
extern int trDoDlgBoxes;

// The default sink: a line on standard error, "[info] " before an
// information message.
void trDefaultMessageSink(trMessageKind kind, std::string_view text);

// Replaces the sink and returns the previous one. An empty sink restores the
// default (standard error). Thread-safe.
trMessageSink trSetMessageSink(trMessageSink sink);

// Captures every message while it lives and restores the previous sink after.
class trMessageCapture {
public:
    struct Message {
        trMessageKind kind;
        std::string text;
    };

    trMessageCapture();
    ~trMessageCapture();
    trMessageCapture(const trMessageCapture&) = delete;
    trMessageCapture& operator=(const trMessageCapture&) = delete;

    std::vector<Message> messages() const;
    // Texts of the output (log) lines only, in order.
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    void clear();

private:
    struct State;
    State* state;
    trMessageSink previous;
};
