#include "cli/host_commands.h"

#include "cli/commands.h"
#include "host/app/input_shaders.h"
#include "host/app/panel.h"
#include "host/app/project.h"

#include <cstdio>

namespace vantrel::cli {

namespace {

host::ClassRegistry loadClasses(const std::string& folder) {
    host::ClassRegistry registry;
    host::registerHostClasses(registry);
    registry.loadFolder(folder.empty() ? host::defaultPluginFolder() : folder);
    return registry;
}

void addPluginOption(CLI::App* command, std::string& folder) {
    command
        ->add_option("--plugins", folder,
                     "Plug-in folder (default: plugins/ beside the folder of libvantrel_host.so).")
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
}

bool HostCommands::chosen() const {
    return *plugins || *project;
}

int HostCommands::run() const {
    const host::ClassRegistry registry = loadClasses(pluginFolder);
    host::Network network(registry);
    if (*plugins) {
        for (const trPluginClass& c : registry.classes()) {
            std::printf("%s \"%s\" (%s)\n", c.type.c_str(), c.name.c_str(),
                        c.library.empty() ? "the host" : c.library.c_str());
            std::string error;
            trBase* node = network.create(c.name, "", host::Network::Creation::NewByUser, error);
            if (!node)
                continue; // the registry has said why
            std::fputs(host::panelText(*node).c_str(), stdout);
            network.remove(node, false);
        }
        return exitDone;
    }
    std::string error;
    if (!host::loadProject(projectFile, network, error)) {
        std::fprintf(stderr, "vantrel: %s\n", error.c_str());
        return exitFailure;
    }
    // Read what the nodes need without starting any long work.
    const bool prepared = network.prepareRender(trRenderContext::Inspect);
    for (trBase* node : network.nodes()) {
        const std::string className = network.className(node);
        std::printf("node \"%s\": %s\n", node->Name(), className.c_str());
        if (auto* shader = dynamic_cast<trShader*>(node); shader && shader->InputShader())
            std::printf("  input \"%s\"\n", shader->InputShader()->Name());
        std::fputs(host::panelText(*node).c_str(), stdout);
    }
    return prepared ? exitDone : exitFailure;
}

} // namespace vantrel::cli
