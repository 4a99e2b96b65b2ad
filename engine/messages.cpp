/*
 * Formats printf-style arguments into a string and hands it to the installed log. While the
 * installed pointer is null, the standard error log takes the lines instead. The pointer is
 * swapped atomically but its target is not owned here, so a log must outlive its use.
 */
#include "engine/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vantrel {

namespace {

class StandardError : public MessageLog {
public:
    void output(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
    void information(const std::string& text) override {
        std::fprintf(stderr, "[info] %s\n", text.c_str());
    }
    bool dialogsAllowed() const override { return false; }
};

StandardError standardError;
std::atomic<MessageLog*> installed{nullptr};

std::string formatted(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    // Measuring uses up its argument list, so it runs on the copy and args stays fresh for the
    // writing pass.
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return {};
    std::string text(size_t(size), '\0');
    // The size leaves out the terminator, which lands on the string's own final null.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

} // namespace

MessageLog& messageLog() {
    MessageLog* log = installed.load();
    return log ? *log : standardError;
}

MessageLog* setMessageLog(MessageLog* log) {
    return installed.exchange(log);
}

void logOutput(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    messageLog().output(text);
}

void logInformation(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    messageLog().information(text);
}

} // namespace vantrel
