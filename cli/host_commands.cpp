/*
 * Lists node classes, or loads a project and prints its nodes, through a session rather than an
 * erosion run. The constructor binds the parser's options to this object's fields, so parsing has
 * to come before chosen and run, and the object has to outlive the parse. Both subcommands write
 * to the same plug-in folder and quiet flag. run creates the session first and then takes one of
 * two branches; the listings go to standard output, its own error messages to standard error.
 */
#include "cli/host_commands.h"

#include "cli/command_line.h"
#include "cli/commands.h"
#include "host/app/panel.h"
#include "host/host_settings.h"
#include "session/session.h"

#include <cstdio>

namespace vantrel::cli {

namespace {

void addPluginOption(CLI::App* command, std::string& folder) {
    command
        ->add_option("--plugins", folder,
                     "Plug-in folder (default: the host's; lib/vantrel/plugins when installed).")
        ->type_name("DIR");
}

} // namespace

HostCommands::HostCommands(CLI::App& app) {
    plugins = app.add_subcommand(
        "plugins", "List the node classes of the host and its plug-ins, with their panels.");
    addPluginOption(plugins, pluginFolder);
    project = app.add_subcommand("project", "Load a project file and show its nodes.");
    project->add_option("file", projectFile, "Project file (JSON).")->required()->type_name("FILE");
    addPluginOption(project, pluginFolder);
    for (CLI::App* command : {plugins, project})
        addQuietFlag(*command, quiet);
}

bool HostCommands::chosen() const {
    // CLI11 converts a subcommand to true once it has been parsed, so before parsing this is
    // false.
    return *plugins || *project;
}

int HostCommands::run() const {
    const QuietLog log(quiet);
    session::Options options = commandSessionOptions(pluginFolder);
    session::Status status;
    std::unique_ptr<session::Session> s = session::Session::create(options, status);
    if (!s) {
        std::fprintf(stderr, "vantrel: %s\n", status.error.c_str());
        return exitFailure;
    }
    if (*plugins) {
        for (const session::ClassInfo& c : s->classes()) {
            std::printf("%s \"%s\" (%s)\n", c.type.c_str(), c.name.c_str(),
                        c.library.empty() ? "the host" : c.library.c_str());
            // A class that cannot be made: the registry has said why.
            if (auto panel = s->classPanel(c.name, session::Placement::ByUser, true, status))
                std::fputs(host::panelText(*panel).c_str(), stdout);
        }
        // A class whose panel could not be made was passed over above and does not make the
        // command fail.
        return exitDone;
    }
    if (status = s->loadProject(projectFile); !status) {
        std::fprintf(stderr, "vantrel: %s\n", status.error.c_str());
        return exitFailure;
    }
    // Read what the nodes need without starting any long work.
    const bool prepared = bool(s->prepare(trRenderContext::Inspect));
    // A failed prepare does not stop the listing; the result is kept until the end, where it
    // decides the exit status.
    for (const session::NodeInfo& node : s->nodes()) {
        std::printf("node \"%s\": %s\n", node.id.c_str(), node.className.c_str());
        if (!node.input.empty())
            std::printf("  input \"%s\"\n", node.input.c_str());
        std::fputs(host::panelText(*s->panel(node.id)).c_str(), stdout);
    }
    return prepared ? exitDone : exitFailure;
}

} // namespace vantrel::cli
