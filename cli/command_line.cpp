#include "cli/command_line.h"

#include "cli/commands.h"
#include "host/log.h"
#include "session/log_lines.h"

#include <cctype>
#include <cstdio>
#include <iostream>

namespace vantrel::cli {

namespace {

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

std::string commandList(const CLI::App& app) {
    std::string list;
    for (const CLI::App* command : commandsOf(app))
        list += (list.empty() ? "" : ", ") + command->get_name();
    return list;
}

// CLI11's own messages, as the program says its errors: "vantrel: ", the
// message in lower case where it begins a sentence, and the help to read.
std::string programError(const CLI::App* app, const CLI::Error& e) {
    std::string text = e.what();
    if (text.size() > 1 && std::isupper((unsigned char)text[0]) &&
        std::islower((unsigned char)text[1]))
        text[0] = char(std::tolower((unsigned char)text[0]));
    const std::vector<const CLI::App*> chosen =
        app->get_subcommands([](const CLI::App* command) { return command->parsed(); });
    const std::string help =
        chosen.empty() ? "vantrel help" : "vantrel help " + chosen.front()->get_name();
    return "vantrel: " + text + " (" + help + " lists the options)\n";
}

void checkAsRead(CLI::App& command) {
    for (CLI::Option* option : command.get_options())
        if (option->get_items_expected_max() <= 1 && option != command.get_help_ptr() &&
            option != command.get_version_ptr())
            option->trigger_on_parse();
    for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; }))
        checkAsRead(*sub);
}

} // namespace

HelpCommand::HelpCommand(CLI::App& program) : app(program) {
    command = app.add_subcommand(
        "help", "Show the help of the program, or of a command: the text --help prints.");
    command->add_option("command", topic, "A command: " + commandList(app) + ".")
        ->type_name("COMMAND");
}

int HelpCommand::run() const {
    if (topic.empty()) {
        std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                    CLI::AppFormatMode::Normal);
        return exitDone;
    }
    for (const CLI::App* sub : commandsOf(app))
        if (sub->get_name() == topic) {
            std::cout << sub->get_formatter()->make_help(sub, app.get_name() + " " + topic,
                                                         CLI::AppFormatMode::Normal);
            return exitDone;
        }
    printError("help: \"" + topic + "\" is no command; the commands are " + commandList(app));
    return exitUsage;
}

void followConventions(CLI::App& app) {
    app.failure_message(programError);
    checkAsRead(app);
}

int checkCommandWord(const CLI::App& app, int argc, const char* const* argv) {
    bool asksForHelp = false;
    for (int k = 1; k < argc; ++k) {
        const std::string word = argv[k];
        if (word.starts_with("-")) {
            asksForHelp = asksForHelp || word == "-h" || word == "--help" || word == "--version";
            continue;
        }
        for (const CLI::App* command : commandsOf(app))
            if (command->get_name() == word)
                return exitDone;
        printError("\"" + word + "\" is no command; the commands are " + commandList(app) +
                   " (vantrel help COMMAND shows one)");
        return exitUsage;
    }
    if (asksForHelp)
        return exitDone;
    printError("a command is required: " + commandList(app) + " (vantrel help COMMAND shows one)");
    return exitUsage;
}

std::string excludedInOrder(const CLI::App& app) {
    for (const CLI::App* command : commandsOf(app)) {
        const std::vector<CLI::Option*>& order = command->parse_order();
        for (size_t i = 0; i < order.size(); ++i)
            for (size_t j = i + 1; j < order.size(); ++j)
                if (order[i]->get_excludes().count(order[j]) ||
                    order[j]->get_excludes().count(order[i]))
                    return order[i]->get_name() + " excludes " + order[j]->get_name() +
                           ": give one of them";
    }
    return "two of the options exclude each other";
}

std::vector<std::string> givenInOrder(const CLI::App& command,
                                      std::initializer_list<const char*> names) {
    std::vector<std::string> given;
    for (const CLI::Option* option : command.parse_order()) {
        const std::string name = option->get_name();
        bool named = false;
        for (const char* n : names)
            named = named || name == n;
        if (named && std::find(given.begin(), given.end(), name) == given.end())
            given.push_back(name);
    }
    return given;
}

void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("--quiet", quiet,
                     "Only errors and warnings on standard error: no progress, no log of the "
                     "work, no list of the files written.");
}

QuietLog::QuietLog(bool q) : quiet(q) {
    if (!quiet)
        return;
    previous = trSetMessageSink([this](trMessageKind kind, std::string_view text) {
        if (kind == trMessageKind::Output && session::isRoutineLogLine(text))
            return;
        if (previous)
            previous(kind, text);
        else
            trDefaultMessageSink(kind, text);
    });
}

QuietLog::~QuietLog() {
    if (quiet)
        trSetMessageSink(std::move(previous));
}

} // namespace vantrel::cli
