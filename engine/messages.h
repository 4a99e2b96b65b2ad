// Where the lines of the engine, and of the file formats built on it, go: an
// interface the engine owns. Whoever runs the engine installs the log it
// writes to (a node, the host's message log); until one is installed, lines
// go to standard error and no windows are shown.
#pragma once

#include <string>

namespace vantrel {

class MessageLog {
public:
    virtual ~MessageLog() = default;
    // One line in the log.
    virtual void output(const std::string& line) = 0;
    // A message that is logged and also shown to the user.
    virtual void information(const std::string& text) = 0;
    // Whether windows and message boxes may be shown (progress windows).
    virtual bool dialogsAllowed() const = 0;
};

// The log in use.
MessageLog& messageLog();
// Installs log (null: the default) and returns the one before. Installed
// before the work starts, not while it runs.
MessageLog* setMessageLog(MessageLog* log);

// printf-style lines through the log in use.
void logOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInformation(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vantrel
