/*
 * Converts a network of nodes to JSON text and back. Loading has two stages: parseProject checks
 * the text and fills a plain Project without touching nodes, then buildProject creates the nodes
 * and resolves the names of classes, parameters and link targets. Saving runs the other way, from
 * describeProject through projectText to the file. File parameters are made relative to the
 * project's folder on saving and absolute again on loading, so storedPath and buildProject must
 * agree on which values count as paths.
 */
#include "host/app/project.h"

#include "host/parameter_text.h"
#include "io/output_set.h"
#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace vantrel::host {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* formatName = "vantrel project";
// Both the version written and the newest one read: parseProject accepts 1 up to this number.
constexpr int formatVersion = 1;

// Thrown from the parse callback to stop the parser in the middle of the text. It is no
// Json::exception, so parseProject can report a broken limit apart from a syntax error.
struct TooLarge {
    std::string what;
};

// A field that must be text when present; absent gives the empty text.
bool textField(const Json& node, const char* field, std::string& value, std::string& error) {
    // An explicit null counts as absent.
    auto it = node.find(field);
    if (it == node.end() || it->is_null()) {
        value.clear();
        return true;
    }
    if (!it->is_string()) {
        // The message has to begin with the quoted field name: parseProject looks at the first
        // character to decide whether to put "field " before it.
        error = quotedText(field) + " must be text";
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// An object of texts: parameters by name, links by parameter.
bool textPairs(const Json& node, const char* field,
               std::vector<std::pair<std::string, std::string>>& pairs, std::string& error) {
    auto it = node.find(field);
    if (it == node.end() || it->is_null())
        return true;
    if (!it->is_object()) {
        error = quotedText(field) + " must be an object of texts";
        return false;
    }
    // Json is the ordered variant, so the pairs keep the order of the file, and buildProject sets
    // parameters in that order.
    for (const auto& [key, value] : it->items()) {
        // Numbers are not converted: "size": 19200 is refused, "size": "19200" is taken.
        if (!value.is_string()) {
            error = quotedText(field) + ": " + quotedText(key) + " must be given as text";
            return false;
        }
        pairs.emplace_back(key, value.get<std::string>());
    }
    return true;
}

// Counts from 1 for the reader: index 2 without a name gives "node 3".
std::string nodeLabel(size_t index, const std::string& name) {
    return name.empty() ? "node " + std::to_string(index + 1) : "node " + quotedText(name);
}

std::string fileOf(const std::string& library) {
    return library.empty() ? std::string() : std::filesystem::path(library).filename().string();
}

// file relative to folder when it lies in it or below; nothing otherwise.
std::optional<std::filesystem::path> below(const std::filesystem::path& file,
                                           const std::filesystem::path& folder) {
    // Compares the text of the paths only, without looking at the disk. For folder /p, the file
    // /p/tex/a.png gives tex/a.png; /q/a.png gives ../q/a.png and is rejected for its leading
    // "..". The folder itself gives "." and is rejected too. The empty test must come first, since
    // an empty path has no first part to look at.
    const std::filesystem::path relative = file.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    return relative;
}

// A file parameter's value as a project in folder (absolute) stores it: an
// absolute path relative to the project's folder when it lies in it (also
// through symbolic links on the way to either). A relative path names a
// file beside the project already; addresses stay as they are.
std::string storedPath(const std::string& value, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // buildProject leaves the same empty values and addresses alone when it makes paths absolute;
    // a change to this test has to be made there as well.
    if (value.empty() || value.find("://") != std::string::npos || fs::path(value).is_relative())
        return value;
    const fs::path file = fs::path(value).lexically_normal();
    std::error_code ec;
    // Tried before links are resolved, so a file reached through a link inside the folder keeps
    // the path it was given: /p/link/a.png is stored as link/a.png wherever the link leads.
    if (auto relative = below(file, folder))
        return relative->generic_string();
    // The weak form accepts a path whose last parts do not exist, as with an output file not yet
    // written.
    const fs::path realFile = fs::weakly_canonical(file, ec);
    // The second call is skipped after a failure, because its success would clear ec and hide the
    // first error.
    const fs::path realFolder = ec ? fs::path() : fs::weakly_canonical(folder, ec);
    if (!ec)
        if (auto relative = below(realFile, realFolder))
            return relative->generic_string();
    return value;
}

} // namespace

// Checks from the outside in: size, syntax and limits, format, version, node list, then each node.
// It stops at the first problem, and project may then hold the nodes accepted so far, so callers
// must use it only on success. Whether inputs and links name existing nodes is left to
// buildProject.
bool parseProject(std::string_view text, const std::string& fileName, Project& project,
                  std::string& error) {
    project = {};
    if (text.size() > largestProjectBytes) {
        error = fileName + ": " + std::to_string(text.size()) + " bytes; a project holds at most " +
                std::to_string(largestProjectBytes);
        return false;
    }
    size_t values = 0;
    Json root;
    try {
        // The callback runs while the parser reads, so a limit takes effect before the whole tree
        // has been built.
        root = Json::parse(
            text.begin(), text.end(), [&values](int depth, Json::parse_event_t event, Json&) {
                // A project as projectText writes it nests four levels: the root, the node list, a
                // node and its parameters.
                if (depth > deepestProjectNesting)
                    throw TooLarge{"nested deeper than " + std::to_string(deepestProjectNesting) +
                                   " levels"};
                // Starts of objects and arrays, keys and plain values each count as one; only the
                // ends are free. {"format": "x"} therefore counts three.
                if (event != Json::parse_event_t::object_end &&
                    event != Json::parse_event_t::array_end && ++values > largestProjectValues)
                    throw TooLarge{"more than " + std::to_string(largestProjectValues) + " values"};
                return true;
            });
    } catch (const TooLarge& e) {
        error = fileName + ": not a project file: " + e.what;
        return false;
    } catch (const Json::exception& e) {
        // The library's text after its own tag ("[json.exception...] ").
        std::string_view what = e.what();
        if (size_t tag = what.find("] "); tag != std::string_view::npos)
            what.remove_prefix(tag + 2);
        error = fileName + ": not a project file (" + std::string(what) + ")";
        return false;
    }
    // The object test comes first because value() throws on anything else, and this code lies
    // outside the try block. A missing "format" becomes null, which differs from the name and is
    // refused here too.
    if (!root.is_object() || root.value("format", Json()) != formatName) {
        error = fileName + ": not a project file (no \"format\": \"vantrel project\")";
        return false;
    }
    const Json version = root.value("version", Json());
    // The type is tested before the number is fetched. A version written as 1.0 is a
    // floating-point value and is refused.
    if (!version.is_number_integer() || version.get<int64_t>() < 1) {
        error = fileName + ": the project has no valid \"version\"";
        return false;
    }
    if (version.get<int64_t>() > formatVersion) {
        error = fileName + ": project version " + version.dump() +
                " is newer than this program reads (" + std::to_string(formatVersion) + ")";
        return false;
    }
    const Json nodes = root.value("nodes", Json());
    if (!nodes.is_array()) {
        error = fileName + ": the project has no \"nodes\" list";
        return false;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Json& entry = nodes[i];
        ProjectNode node;
        // Stays empty exactly when the entry passes. The chain below ends at the first check that
        // fails; the field readers write their message here themselves, which is why their branch
        // has an empty body.
        std::string problem;
        if (!entry.is_object())
            problem = "is not an object";
        else if (!textField(entry, "name", node.name, problem) ||
                 !textField(entry, "class", node.className, problem) ||
                 !textField(entry, "plugin", node.plugin, problem) ||
                 !textField(entry, "input", node.input, problem) ||
                 !textPairs(entry, "parameters", node.parameters, problem) ||
                 !textPairs(entry, "links", node.links, problem))
            ;
        else if (node.name.empty())
            problem = "has no \"name\"";
        else if (node.className.empty())
            problem = "has no \"class\"";
        // Gives either 'node 2 field "class" must be text' or 'node 2 has no "name"', depending on
        // whether the problem starts with a quote.
        if (!problem.empty()) {
            error = fileName + ": " + nodeLabel(i, node.name) + " " +
                    (problem[0] == '"' ? "field " : "") + problem;
            return false;
        }
        // Inputs and links refer to nodes by name, so a second node of the same name would make
        // them ambiguous.
        for (const ProjectNode& other : project.nodes)
            if (other.name == node.name) {
                error = fileName + ": two nodes are named " + quotedText(node.name);
                return false;
            }
        project.nodes.push_back(std::move(node));
    }
    return true;
}

Project describeProject(const Network& network, const std::string& projectPath) {
    Project project;
    std::error_code ec;
    // Made absolute because storedPath compares it with absolute file paths. The folder stays
    // empty without a project path or when the conversion fails, and file values are then stored
    // as the nodes hold them.
    const std::filesystem::path folder =
        projectPath.empty()
            ? std::filesystem::path()
            : std::filesystem::absolute(projectPath, ec).lexically_normal().parent_path();
    for (trBase* node : network.nodes()) {
        ProjectNode p;
        p.name = node->Name();
        p.className = network.className(node);
        // A class the registry does not find leaves the plug-in name empty, like a class without a
        // library.
        if (const trPluginClass* c = network.classes().find(p.className))
            p.plugin = fileOf(c->library);
        if (auto* shader = dynamic_cast<trShader*>(node); shader && shader->InputShader())
            p.input = shader->InputShader()->Name();
        for (int i = 0; i < node->ParamCount(); ++i) {
            const trParamInfo& info = node->ParamInfo(i);
            if (info.name.empty() || !info.shouldBeSaved)
                continue;
            if (info.kind == trParamKind::NodeLink) {
                // An unset link is left out altogether; on loading, a link that is not listed is
                // simply not made.
                if (info.linked)
                    p.links.emplace_back(info.name, info.linked->Name());
            } else {
                std::string value = node->GetStringFromParam(i);
                if (!folder.empty() && (info.kind == trParamKind::FileForRead ||
                                        info.kind == trParamKind::FileForWrite))
                    value = storedPath(value, folder);
                p.parameters.emplace_back(info.name, std::move(value));
            }
        }
        project.nodes.push_back(std::move(p));
    }
    return project;
}

std::string projectText(const Network& network, const std::string& projectPath) {
    Json nodes = Json::array();
    // Binding the loop to the nodes member keeps the whole temporary Project alive until the loop
    // ends.
    for (const ProjectNode& p : describeProject(network, projectPath).nodes) {
        // Starting from empty objects makes a node without parameters or links write {} rather
        // than null. Insertion order is kept, so parameters appear in the order describeProject
        // collected them.
        Json parameters = Json::object(), links = Json::object();
        for (const auto& [name, value] : p.parameters)
            parameters[name] = value;
        for (const auto& [name, target] : p.links)
            links[name] = target;
        nodes.push_back({{"name", p.name},
                         {"class", p.className},
                         {"plugin", p.plugin},
                         {"input", p.input},
                         {"parameters", parameters},
                         {"links", links}});
    }
    Json root = {{"format", formatName}, {"version", formatVersion}, {"nodes", nodes}};
    return root.dump(2) + "\n";
}

// Works in three passes: create all nodes, set all parameters, then connect inputs and links.
// Since every node exists before the first connection, an entry may refer to one that comes later
// in the file.
bool buildProject(const Project& project, const std::string& fileName, Network& network,
                  std::string& error) {
    // Everything is built in this separate network. Each early return drops it with the nodes made
    // so far, and the caller's network stays untouched.
    Network built(network.classes());
    const ClassRegistry& registry = network.classes();
    std::vector<trBase*> nodes;
    for (const ProjectNode& p : project.nodes) {
        const std::string where = fileName + ": node " + quotedText(p.name) + ": ";
        // Looked up before create so that the message can name the plug-in that the class came
        // from.
        if (!registry.find(p.className)) {
            error =
                where + "unknown class " + quotedText(p.className) +
                (p.plugin.empty() ? std::string()
                                  : " (its plug-in " + p.plugin + " is not in the plug-in folder)");
            return false;
        }
        std::string why;
        trBase* node = built.create(p.className, p.name, Network::Creation::Loaded, why);
        if (!node) {
            error = where + why;
            return false;
        }
        // Keeps nodes[i] in step with project.nodes[i], which both later passes depend on; a node
        // that cannot be created ends the function instead of leaving a gap.
        nodes.push_back(node);
    }
    // A file named by a relative path lies beside the project, wherever it
    // is opened from.
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::absolute(std::filesystem::path(fileName), ec).parent_path();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ProjectNode& p = project.nodes[i];
        const std::string where = fileName + ": node " + quotedText(p.name) + ": ";
        for (const auto& [name, text] : p.parameters) {
            const int index = nodes[i]->FindParam(name.c_str());
            if (index < 0) {
                error = where + "unknown parameter " + quotedText(name);
                return false;
            }
            const trParamKind kind = nodes[i]->ParamInfo(index).kind;
            std::string value = text;
            // Only file kinds are changed, as a plain text parameter may look like a path. For a
            // project in /p, "tex/../dem.png" becomes /p/dem.png. If the folder could not be
            // determined, the value is passed on as stored.
            if ((kind == trParamKind::FileForRead || kind == trParamKind::FileForWrite) &&
                !value.empty() && std::filesystem::path(value).is_relative() &&
                value.find("://") == std::string::npos && !ec)
                value = (folder / value).lexically_normal().string();
            std::string why;
            if (!nodes[i]->SetParamFromString(name, value, trWhoSystem, &why)) {
                error = where + why;
                return false;
            }
        }
    }
    // Finds a node by name among those just built, not in the caller's old network, where the same
    // name may belong to another node. On null the error is already set, so callers just return.
    auto target = [&](const ProjectNode& p, const std::string& item,
                      const std::string& name) -> trBase* {
        trBase* t = built.find(name);
        if (!t)
            error = fileName + ": node " + quotedText(p.name) + ": " + item + " names " +
                    quotedText(name) + ", which is not a node of the project";
        return t;
    };
    // Connections are made one at a time, so a cycle in the file is refused at the connection that
    // would close it.
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ProjectNode& p = project.nodes[i];
        const std::string where = fileName + ": node " + quotedText(p.name) + ": ";
        std::string why;
        if (!p.input.empty()) {
            trBase* input = target(p, "\"input\"", p.input);
            if (!input)
                return false;
            if (!built.setInput(nodes[i], input, why)) {
                error = where + why;
                return false;
            }
        }
        for (const auto& [name, linked] : p.links) {
            trBase* t = target(p, "link " + quotedText(name), linked);
            if (!t)
                return false;
            if (!built.link(nodes[i], name, t, trWhoSystem, why)) {
                error = where + why;
                return false;
            }
        }
    }
    // The only change to the caller's network, made once nothing can fail any more.
    network = std::move(built);
    return true;
}

bool loadProject(const std::string& path, Network& network, std::string& error) {
    // Has to happen before the file is opened, so that the settled file is the one read.
    OutputSet::settleFolderOf(path); // a set that a killed run left half moved in
    std::string reason;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openRegularFile(path, reason), std::fclose);
    if (!file) {
        error = path + ": " + reason;
        return false;
    }
    // One byte more than a project may hold tells a file that is too large.
    std::string text(largestProjectBytes + 1, '\0');
    size_t got = std::fread(text.data(), 1, text.size(), file.get());
    // A short count is normal at the end of the file, so only the stream's error flag tells a
    // failed read.
    if (std::ferror(file.get())) {
        error = path + ": read error";
        return false;
    }
    text.resize(got);
    Project project;
    // Building starts only if parsing succeeded; whichever step fails has already set the error.
    return parseProject(text, path, project, error) && buildProject(project, path, network, error);
}

bool saveProject(const std::string& path, const Network& network, std::string& error) {
    std::string why;
    // The text is complete before writing begins. It is made for this very path, so saving to
    // another folder stores file values relative to the new place.
    if (!writeTextFile(path, projectText(network, path), why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace vantrel::host
