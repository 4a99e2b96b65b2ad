// Project files: a network of nodes in JSON.
//
//     {
//       "format": "vantrel project", "version": 1,
//       "nodes": [
//         {"name": "terrain", "class": "Heightfield image", "plugin": "",
//          "input": "", "parameters": {"file": "dem.png", "size": "19200"},
//          "links": {}},
//         ...
//       ]
//     }
//
// Each node has its class (and the file name of the plug-in that registers
// it, empty for the host's own classes), its unique name, its input by name,
// its saved parameters by name as text (the rules of host/parameter_text.h)
// in declaration order, and its saved node links by node name. Labels (the
// parameters without a name) and parameters declared not to be saved are
// left out. A file that lies in the project's folder or below is stored by
// its path relative to that folder, any other by its absolute path, so that
// a project moved with its folder finds its files there.
//
// Loading creates every node through its class factory (as a loaded node:
// Init and OnCreate, no new-node defaults), sets the parameters in the
// file's order with who = trWhoSystem and notification on, then the inputs
// and the links, also with trWhoSystem. It does not prepare the network for
// rendering: the first render or use of the results does that. A file that
// is not a project, names an unknown class, parameter or node, gives a value
// of the wrong kind or closes a cycle is refused whole, with an error naming
// the file and the item; the network is then left as it was.
#pragma once

#include "host/app/network.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::host {

struct ProjectNode {
    std::string name, className, plugin, input;
    std::vector<std::pair<std::string, std::string>> parameters; // name, value as text
    std::vector<std::pair<std::string, std::string>> links;      // parameter, node name
};

struct Project {
    std::vector<ProjectNode> nodes;
};

// Limits of what a project may hold; a larger one is refused before it is
// parsed or while it is, so that parsing allocates a bounded amount.
inline constexpr size_t largestProjectBytes = 4u << 20;
inline constexpr size_t largestProjectValues = 200000; // JSON values of all kinds
inline constexpr int deepestProjectNesting = 8;

// The project held in text; fileName names it in errors. No class is looked
// at: any text may be given (a fuzz target calls this).
bool parseProject(std::string_view text, const std::string& fileName, Project& project,
                  std::string& error);

// The network as project text, for a project file at projectPath (empty:
// file parameters are stored as the nodes hold them).
std::string projectText(const Network& network, const std::string& projectPath = {});
Project describeProject(const Network& network, const std::string& projectPath = {});

// Builds the project's nodes through the network's class factories. On
// success the network holds them (and no longer the nodes it held before);
// on failure it is left as it was.
bool buildProject(const Project& project, const std::string& fileName, Network& network,
                  std::string& error);

// Reads, parses and builds; writes through a replacing file, so a failed
// save leaves the previous file whole.
bool loadProject(const std::string& path, Network& network, std::string& error);
bool saveProject(const std::string& path, const Network& network, std::string& error);

} // namespace vantrel::host
