// What every command of `vantrel` shares: `vantrel help [COMMAND]`, errors
// that begin with "vantrel:" and name options in the order they were given,
// and --quiet.
#pragma once

#include "host/log.h"

#include <CLI/CLI.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace vantrel::cli {

// `vantrel help [COMMAND]`: the text that `--help` prints.
class HelpCommand {
public:
    // Adds the subcommand to app; the other commands should be there first.
    explicit HelpCommand(CLI::App& app);
    bool chosen() const { return bool(*command); }
    int run() const;

private:
    CLI::App& app;
    CLI::App* command;
    std::string topic;
};

// Every option that takes one value is checked as it is read, so that of
// several bad options the first one given is named; CLI11's errors begin
// with "vantrel:" and say where the options are listed.
void followConventions(CLI::App& app);

// Before parsing: a first word that is no command, or none at all, said as
// an error; exitDone when the words are fine for the parser.
int checkCommandWord(const CLI::App& app, int argc, const char* const* argv);

// After a CLI::ExcludesError: the two options of it, in the order given.
std::string excludedInOrder(const CLI::App& app);

// Those of names that the command was given, in the order given.
std::vector<std::string> givenInOrder(const CLI::App& command,
                                      std::initializer_list<const char*> names);

// --quiet on a command: only errors on standard error.
void addQuietFlag(CLI::App& command, bool& quiet);

// While it lives and quiet is set, the routine lines of the host log (its
// phases, its data files read) are left out; its other lines, and every line
// when quiet is not set, go where they went before.
class QuietLog {
public:
    explicit QuietLog(bool quiet);
    ~QuietLog();
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    bool quiet;
    trMessageSink previous;
};

} // namespace vantrel::cli
