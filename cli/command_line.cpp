/*
 * Puts a common manner of speaking around CLI11. The calls have an order: the commands are added
 * first, HelpCommand after them, and followConventions then changes the finished tree.
 * checkCommandWord looks at the raw arguments before the parse, while programError and
 * excludedInOrder use what the parser recorded up to its failure. QuietLog stands apart from
 * parsing: it replaces the host's message sink for as long as it lives.
 */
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

// The filter that accepts everything is needed: without one, CLI11 returns only the commands that
// were parsed.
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
    // The second letter is tested too, so that a word in capitals keeps its first letter and only
    // an ordinary sentence start is lowered.
    if (text.size() > 1 && std::isupper((unsigned char)text[0]) &&
        std::islower((unsigned char)text[1]))
        text[0] = char(std::tolower((unsigned char)text[0]));
    // The command given, down to a command of a command (tiles run), whose
    // own --help lists its options.
    std::string path;
    int depth = 0;
    for (const CLI::App* at = app;;) {
        const std::vector<const CLI::App*> chosen =
            at->get_subcommands([](const CLI::App* command) { return command->parsed(); });
        if (chosen.empty())
            break;
        at = chosen.front();
        path += " " + at->get_name();
        ++depth;
    }
    // HelpCommand takes a single command word, so a deeper command is sent to its own option:
    // "erode" gives "vantrel help erode", while "tiles run" gives "vantrel tiles run --help".
    const std::string help = depth > 1 ? "vantrel" + path + " --help" : "vantrel help" + path;
    return "vantrel: " + text + " (" + help + " lists the options)\n";
}

// Touches only the options that exist when it is called, so it must run after all of them are
// added. Options that take several values are left out, as are the help and version flags, which
// keep CLI11's own handling.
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
    // The list is put into the text here, once: a command added later would be missing from it,
    // and "help" itself is already in it.
    command->add_option("command", topic, "A command: " + commandList(app) + ".")
        ->type_name("COMMAND");
}

int HelpCommand::run() const {
    if (topic.empty()) {
        std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                    CLI::AppFormatMode::Normal);
        return exitDone;
    }
    // Only the program's direct commands are searched; a command of a command is not found here.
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

namespace {

// The first word of argv[from..] that is no option must name a command of
// app; a command that has commands of its own (tiles) checks the next word.
int checkCommandWordOf(const CLI::App& app, const std::string& path, int from, int argc,
                       const char* const* argv) {
    // The trailing space lets the messages below read correctly both with a path and without one.
    const std::string which = path.empty() ? "" : path + " ";
    const std::string help =
        path.empty() ? "vantrel help COMMAND shows one" : "vantrel help " + path + " lists them";
    bool asksForHelp = false;
    for (int k = from; k < argc; ++k) {
        const std::string word = argv[k];
        // Options are skipped without their values, so one that stands before the command word
        // must be a flag or carry its value after an equals sign.
        if (word.starts_with("-")) {
            asksForHelp = asksForHelp || word == "-h" || word == "--help" || word == "--version";
            continue;
        }
        for (const CLI::App* command : commandsOf(app))
            if (command->get_name() == word)
                return commandsOf(*command).empty()
                           ? exitDone
                           : checkCommandWordOf(*command, which + word, k + 1, argc, argv);
        // For "vantrel tiles foo", "tiles" matches first and the nested call starts at the next
        // word, so the message says that "foo" is no tiles command.
        printError("\"" + word + "\" is no " + which + "command; the " + which + "commands are " +
                   commandList(app) + " (" + help + ")");
        return exitUsage;
    }
    // Help or version without a command is no error: the parser answers it.
    if (asksForHelp)
        return exitDone;
    printError((path.empty() ? "" : path + ": ") + "a command is required: " + commandList(app) +
               " (" + help + ")");
    return exitUsage;
}

// The two options of an ExcludesError in command, or in a command of it.
std::string excludedIn(const CLI::App& command) {
    // The parse order makes the earlier option the first one named: "--region" followed by
    // "--crop" gives "--region excludes --crop". Both directions are tested, since either option
    // may hold the exclusion.
    const std::vector<CLI::Option*>& order = command.parse_order();
    for (size_t i = 0; i < order.size(); ++i)
        for (size_t j = i + 1; j < order.size(); ++j)
            if (order[i]->get_excludes().count(order[j]) ||
                order[j]->get_excludes().count(order[i]))
                return order[i]->get_name() + " excludes " + order[j]->get_name() +
                       ": give one of them";
    for (const CLI::App* sub : commandsOf(command))
        if (std::string said = excludedIn(*sub); !said.empty())
            return said;
    return "";
}

} // namespace

int checkCommandWord(const CLI::App& app, int argc, const char* const* argv) {
    return checkCommandWordOf(app, "", 1, argc, argv);
}

// The general sentence covers the case where no excluding pair is found, so the caller has
// something to print either way.
std::string excludedInOrder(const CLI::App& app) {
    const std::string said = excludedIn(app);
    return said.empty() ? "two of the options exclude each other" : said;
}

// The names must be spelled as CLI11 returns them, dashes included. An option given twice is
// listed once, at its first place: "--tile", "--size", "--tile" gives "--tile", "--size".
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

// The parser writes to quiet through the reference, so the variable must still exist when the
// arguments are parsed.
void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("--quiet", quiet,
                     "Only errors and warnings on standard error: no progress, no log of the "
                     "work, no list of the files written.");
}

QuietLog::QuietLog(bool q) : quiet(q) {
    if (!quiet)
        return;
    // The sink holds this, so the object must stay where it is until the destructor takes the sink
    // out.
    previous = trSetMessageSink([this](trMessageKind kind, std::string_view text) {
        // Both conditions are needed: a message of another kind passes even when its text looks
        // routine.
        if (kind == trMessageKind::Output && session::isRoutineLogLine(text))
            return;
        // An empty previous sink cannot be called, so the host's default one takes the line.
        if (previous)
            previous(kind, text);
        else
            trDefaultMessageSink(kind, text);
    });
}

QuietLog::~QuietLog() {
    // Without quiet nothing was replaced, and restoring the empty previous would drop the sink in
    // use. Sinks set while this object lives must be taken out before it goes.
    if (quiet)
        trSetMessageSink(std::move(previous));
}

} // namespace vantrel::cli
