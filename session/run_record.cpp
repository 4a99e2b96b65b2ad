/*
 * Writes a run's settings as JSON and reads them back so that the run can be repeated. describeRun
 * gathers them from the session state and the node, and runRecordText turns the RunRecord into
 * text. In the other direction recordedRun loads a file, tells a run record from a project by its
 * "format" text, and turns either into options and "name=value" assignments. The reading helpers
 * throw BadEntry or TooDeep, which parseRunRecord catches and turns into an error text. The area,
 * resolution and seconds entries are written but not read back by readRecord.
 */
#include "session/run_record.h"

#include "host/app/input_shaders.h"
#include "host/app/project.h"
#include "host/parameter_text.h"
#include "io/checksum.h"
#include "io/regular_file.h"
#include "session/session_state.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace vantrel::session {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* formatName = "vantrel run";
constexpr int formatVersion = 1;
// The most deeply nested values that runRecordText writes, such as the numbers of the area's
// position, lie inside three containers. Raise this when a new entry nests deeper, or records will
// be refused on reading.
constexpr int deepestRecordNesting = 4;

// The node's files, which the program names itself on every run.
bool programsOwn(const std::string& name) {
    return name == "datafile" || name == "read_now" || name == "export_maps";
}

// Thrown from the parser's callback to stop at the first value nested too deeply, instead of
// building the rest of the document.
struct TooDeep {};

// An entry of the record that is missing or of the wrong kind.
struct BadEntry {
    std::string what;
};

// Returns a reference into root, so root must outlive the result. find gives end() for a value
// that is no object, so that case throws like a missing entry.
const Json& entry(const Json& root, const char* name) {
    auto it = root.find(name);
    if (it == root.end())
        throw BadEntry{"the run record has no " + quotedText(name)};
    return *it;
}

double numberEntry(const Json& value, const std::string& name) {
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw BadEntry{"the run record's " + quotedText(name) + " must be a finite number"};
    return value.get<double>();
}

// A number written with a fraction, even 5.0, is refused because the parser stores it as floating
// point. The range lets callers narrow the result to int32_t without loss.
int64_t wholeEntry(const Json& value, const std::string& name, int64_t lo, int64_t hi) {
    if (!value.is_number_integer() || value.get<int64_t>() < lo || value.get<int64_t>() > hi)
        throw BadEntry{"the run record's " + quotedText(name) + " must be a whole number from " +
                       std::to_string(lo) + " to " + std::to_string(hi)};
    return value.get<int64_t>();
}

bool boolEntry(const Json& value, const std::string& name) {
    if (!value.is_boolean())
        throw BadEntry{"the run record's " + quotedText(name) + " must be true or false"};
    return value.get<bool>();
}

// Expects root to be an object, which parseRunRecord checks first. It fills r entry by entry and
// throws at the first bad one, so r may be partly filled after a failure.
void readRecord(const Json& root, RunRecord& r) {
    // The program text is informative, so a missing or wrong entry becomes empty text instead of
    // an error. The test through value() comes first because [] on a const object needs the key to
    // exist.
    r.program = root.value("program", Json()).is_string() ? root["program"].get<std::string>() : "";
    const Json& input = entry(root, "input");
    if (!input.is_null()) {
        // The input may be an object with a "file" or the bare file name. For a bare name the find
        // below yields end(), so no checksum is taken; a null checksum is passed over too.
        const Json& file = input.is_object() ? entry(input, "file") : input;
        if (!file.is_string() || file.get<std::string>().empty())
            throw BadEntry{"the run record's \"input\" must be null or hold a \"file\" name"};
        r.input = file.get<std::string>();
        if (auto sum = input.find("sha256"); sum != input.end() && sum->is_string())
            r.inputSha256 = sum->get<std::string>();
    }
    r.choice.crop = boolEntry(entry(root, "crop"), "crop");
    if (const Json& region = entry(root, "region"); !region.is_null()) {
        if (!region.is_array() || region.size() != 3)
            throw BadEntry{"the run record's \"region\" must be null or [X0, Y0, SIZE]"};
        // This bound keeps the sum of X0 and SIZE, at most 2^41, far inside 64 bits when
        // chooseSquare compares it with the raster's sides.
        constexpr int64_t largest = int64_t(1) << 40;
        r.choice.region = RasterWindow{wholeEntry(region[0], "region", 0, largest),
                                       wholeEntry(region[1], "region", 0, largest),
                                       wholeEntry(region[2], "region", 1, largest)};
    }
    const Json& range = entry(root, "height_range");
    if (!range.is_array() || range.size() != 2)
        throw BadEntry{"the run record's \"height_range\" must be [LO, HI]"};
    r.heightRange = {numberEntry(range[0], "height_range"), numberEntry(range[1], "height_range")};
    // Equal ends are refused as well, since a range such as [10, 10] has no height to scale by.
    if (!(r.heightRange.lo < r.heightRange.hi))
        throw BadEntry{"the run record's \"height_range\": LO must lie below HI"};
    r.seed = int32_t(wholeEntry(entry(root, "seed"), "seed", INT32_MIN, INT32_MAX));
    const Json& parameters = entry(root, "parameters");
    if (!parameters.is_object())
        throw BadEntry{"the run record's \"parameters\" must be an object of texts"};
    // The ordered JSON type keeps the file's order, so the parameters are replayed in the order
    // they were recorded.
    for (const auto& [name, value] : parameters.items()) {
        if (!value.is_string())
            throw BadEntry{"the run record's \"parameters\": " + quotedText(name) +
                           " must be given as text"};
        r.parameters.emplace_back(name, value.get<std::string>());
    }
    r.threads = int32_t(wholeEntry(entry(root, "threads"), "threads", 1, 1 << 20));
    r.deterministic = boolEntry(entry(root, "deterministic"), "deterministic");
    // Records of the first version may not say which outputs were asked for.
    const auto outputs = root.find("outputs");
    if (outputs == root.end())
        return;
    if (!outputs->is_object())
        throw BadEntry{"the run record's \"outputs\" must be an object"};
    if (const Json& format = entry(*outputs, "maps_format"); format.is_string())
        r.mapsFormat = format.get<std::string>();
    else
        throw BadEntry{"the run record's \"maps_format\" must be text"};
    for (auto [name, list] :
         {std::pair{"height_formats", &r.heightFormats}, std::pair{"maps", &r.maps}}) {
        const Json& names = entry(*outputs, name);
        if (!names.is_array() ||
            !std::all_of(names.begin(), names.end(), [](const Json& n) { return n.is_string(); }))
            throw BadEntry{"the run record's " + quotedText(name) + " must be a list of names"};
        // An empty list still sets the optional: "no maps asked for" stays distinct from a record
        // that does not say.
        list->emplace(names.begin(), names.end());
    }
}

// The "format" of the JSON object in text; empty when it has none.
std::string formatOf(std::string_view text) {
    // With exceptions switched off, text that is not JSON parses to a discarded value. That is no
    // object, so the result is empty text, as for a missing format.
    const Json root = Json::parse(text.begin(), text.end(), nullptr, false);
    const Json format = root.is_object() ? root.value("format", Json()) : Json();
    return format.is_string() ? format.get<std::string>() : std::string();
}

// The hardware threads this process may run on.
int32_t hardwareThreads() {
    // The affinity mask counts the processors this process is allowed to use: restricted to 4 of
    // 16, it gives 4. If the call fails, the general count is used, raised to 1 because
    // hardware_concurrency may return 0.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return int32_t(CPU_COUNT(&set));
    return int32_t(std::max(1u, std::thread::hardware_concurrency()));
}

// The file of the node a node-link parameter names, as --set gives a mask.
std::string linkedFile(const trBase* node, const std::string& name) {
    const int index = node->FindParam(name.c_str());
    const trBase* linked = index >= 0 ? node->ParamInfo(index).linked : nullptr;
    const int file = linked ? linked->FindParam("file") : -1;
    return file >= 0 ? linked->GetStringFromParam(file) : std::string();
}

// The assignments that give a new node the parameters of node, the mask
// image by its file; not the seed and not the program's own files.
std::vector<std::pair<std::string, std::string>>
replayedParameters(const host::ClassRegistry& classes, const host::Network& network, trBase* node) {
    std::vector<std::pair<std::string, std::string>> out;
    // The seed is left out because both callers carry it separately: describeRun in its own field,
    // recordedRun as an added assignment. For a node link the value becomes the linked node's
    // file, or empty text when there is none.
    for (auto& [name, value] : differingFromNewNode(classes, network, node)) {
        if (name == "seed" || programsOwn(name))
            continue;
        const int index = node->FindParam(name.c_str());
        if (node->ParamInfo(index).kind == trParamKind::NodeLink)
            value = linkedFile(node, name);
        out.emplace_back(name, value);
    }
    return out;
}

} // namespace

std::string runRecordText(const RunRecord& r) {
    // The JSON library reads a braced list of pairs that start with a text as an object and any
    // other list as an array. So input becomes an object, while region and height_range become
    // arrays; unset ones stay null.
    Json input = nullptr;
    if (!r.input.empty())
        input = {{"file", r.input},
                 {"sha256", r.inputSha256 ? Json(*r.inputSha256) : Json(nullptr)}};
    Json region = nullptr;
    if (r.choice.region)
        region = {r.choice.region->x0, r.choice.region->y0, r.choice.region->size};
    Json parameters = Json::object(), seconds = Json::object(), outputs = Json::object();
    if (r.mapsFormat)
        outputs["maps_format"] = *r.mapsFormat;
    if (r.heightFormats)
        outputs["height_formats"] = *r.heightFormats;
    if (r.maps)
        outputs["maps"] = *r.maps;
    for (const auto& [name, value] : r.parameters)
        parameters[name] = value;
    // Rounds to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
    for (const auto& [phase, wall] : r.seconds)
        seconds[phase] = std::round(wall * 1000) / 1000;
    const Json root = {
        {"format", formatName},
        {"version", formatVersion},
        {"program", r.program},
        {"input", input},
        {"crop", r.choice.crop},
        {"region", region},
        {"height_range", {r.heightRange.lo, r.heightRange.hi}},
        {"area", {{"position", {r.areaX, r.areaZ}}, {"size", r.areaSize}}},
        {"resolution", r.resolution},
        {"seed", r.seed},
        {"parameters", parameters},
        {"threads", r.threads},
        {"deterministic", r.deterministic},
        {"outputs", outputs},
        {"seconds", seconds},
    };
    return root.dump(2) + "\n";
}

// True says only what the text claims to be; parseRunRecord can still refuse it for its version or
// an entry.
bool looksLikeRunRecord(std::string_view text) {
    return formatOf(text) == formatName;
}

bool parseRunRecord(std::string_view text, const std::string& fileName, RunRecord& record,
                    std::string& error) {
    record = {};
    if (text.size() > largestRunRecordBytes) {
        error = fileName + ": " + std::to_string(text.size()) +
                " bytes; a run record holds at most " + std::to_string(largestRunRecordBytes);
        return false;
    }
    try {
        const Json root =
            Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) {
                if (depth > deepestRecordNesting)
                    throw TooDeep{};
                return true;
            });
        if (!root.is_object() || root.value("format", Json()) != formatName) {
            error = fileName + ": not a run record (no \"format\": \"vantrel run\")";
            return false;
        }
        // The version is checked before the other entries, so a newer layout is reported as newer
        // and not as a missing or wrong entry.
        const int64_t version = wholeEntry(entry(root, "version"), "version", 1, INT32_MAX);
        if (version > formatVersion) {
            error = fileName + ": run record version " + std::to_string(version) +
                    " is newer than this program reads (" + std::to_string(formatVersion) + ")";
            return false;
        }
        readRecord(root, record);
    } catch (const TooDeep&) {
        error = fileName + ": not a run record: nested deeper than " +
                std::to_string(deepestRecordNesting) + " levels";
        return false;
    } catch (const BadEntry& bad) {
        error = fileName + ": " + bad.what;
        return false;
    } catch (const Json::exception& e) {
        // The library's messages begin with a tag such as "[json.exception.parse_error.101] ";
        // everything up to and including "] " is cut so that the user sees only the explanation.
        std::string_view what = e.what();
        if (size_t tag = what.find("] "); tag != std::string_view::npos)
            what.remove_prefix(tag + 2);
        error = fileName + ": not a run record (" + std::string(what) + ")";
        return false;
    }
    return true;
}

RunRecord describeRun(Session::State& s, trBase* node, const std::atomic<bool>* cancel) {
    RunRecord r;
    r.program = "vantrel " VANTREL_VERSION;
    if (!s.input.file.empty()) {
        // A name in recordedAs wins. Otherwise the path is made absolute, so the record still
        // finds the file from another working directory, and tidied: "/data/./a/../dem.tif"
        // becomes "/data/dem.tif". If that fails, the name is kept as given.
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::absolute(s.input.file, ec);
        r.input = !s.input.recordedAs.empty() ? s.input.recordedAs
                  : ec                        ? s.input.file
                                              : file.lexically_normal().string();
        // A raster read over the network is not fetched again.
        std::string digest, reason;
        // A checksum that cannot be had does not fail the run: inputSha256 stays unset and the
        // record shows null.
        if (fileSha256(s.input.file, digest, reason, cancel))
            r.inputSha256 = digest;
    }
    r.choice = s.input.choice;
    r.heightRange = s.input.range;
    // The second component of this two-part parameter is the Z coordinate, hence areaZ from
    // position.y below.
    const tr2Vector position =
        std::get<tr2Vector>(node->ParamValue(node->FindParam("heightmap_position")));
    r.areaX = position.x;
    r.areaZ = position.y;
    r.areaSize = std::get<double>(node->ParamValue(node->FindParam("heightmap_size")));
    r.resolution = std::get<int32_t>(node->ParamValue(node->FindParam("heightmap_resolution")));
    r.seed = std::get<int32_t>(node->ParamValue(node->FindParam("seed")));
    r.parameters = replayedParameters(*s.classes, *s.network, node);
    const int32_t hardware = hardwareThreads();
    // Records the threads the run can really have: a request for 64 on 16 gives 16, and zero or
    // less means all 16.
    r.threads = s.run.threads > 0 ? std::min(s.run.threads, hardware) : hardware;
    r.deterministic = s.run.deterministic;
    // The lock is needed just for copying phaseSeconds. Taking it this late keeps it from being
    // held while the input file is hashed.
    std::lock_guard lock(s.routeMutex);
    r.seconds = s.phaseSeconds;
    return r;
}

Status Session::recordedRun(const std::string& path, RecordedRun& run) {
    run = {};
    std::string reason;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openRegularFile(path, reason), std::fclose);
    if (!file)
        return Status::failure(path + ": " + reason);
    // One byte more than either file may hold tells one that is too large.
    std::string text(std::max(largestRunRecordBytes, host::largestProjectBytes) + 1, '\0');
    // fread returns how many bytes it got, and resize cuts off the unused zeros, which would make
    // the JSON unreadable. A short count can also mean a read error, so ferror is asked next.
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    if (std::ferror(file.get()))
        return Status::failure(path + ": read error");
    file.reset();

    if (looksLikeRunRecord(text)) {
        RunRecord record;
        std::string error;
        if (!parseRunRecord(text, path, record, error))
            return Status::failure(error);
        run.input = record.input;
        run.inputSha256 = record.inputSha256;
        run.heightRange = record.heightRange;
        run.choice = record.choice;
        for (const auto& [name, value] : record.parameters)
            run.assignments.push_back(name + "=" + value);
        // parameters never holds the seed when describeRun made the record, so it is added here to
        // repeat the same run.
        run.assignments.push_back("seed=" + std::to_string(record.seed));
        run.deterministic = record.deterministic;
        run.threads = record.threads;
        run.mapsFormat = record.mapsFormat;
        run.heightFormats = record.heightFormats;
        run.maps = record.maps;
        return {};
    }

    if (formatOf(text) != "vantrel project")
        return Status::failure(path + ": neither a run record (run.json) nor a project");
    // A project: its input terrain and its first Vantrel node, built in a
    // network of its own.
    if (Status fits = projectFitsInMemory(path); !fits)
        return fits;
    // The network and its nodes end with this function, so run takes copies of texts and numbers
    // and no node pointers.
    host::Network network(*state->classes);
    std::string error;
    {
        NoUpdateCheck quiet;
        if (!host::loadProject(path, network, error))
            return Status::failure(error);
    }
    trBase* node = nullptr;
    for (trBase* n : network.nodes())
        if (network.className(n) == "Vantrel") {
            node = n;
            break;
        }
    if (!node)
        return Status::failure(path + ": the project holds no Vantrel node");
    // A node that is no shader, or has no input shader, gives a null terrain; both branches below
    // are then skipped and run.input stays as the reset at the top left it.
    auto* shader = dynamic_cast<trShader*>(node);
    trBase* terrain = shader ? shader->InputShader() : nullptr;
    if (terrain && network.className(terrain) == host::heightfieldImageClass) {
        run.input = terrain->GetStringFromParam(terrain->FindParam("file"));
        const tr2Vector range =
            std::get<tr2Vector>(terrain->ParamValue(terrain->FindParam("height_range")));
        // A reversed or empty range in the project is passed over, which leaves run.heightRange
        // unset.
        if (range.x < range.y)
            run.heightRange = cli::HeightRange{range.x, range.y};
    } else if (terrain && network.className(terrain) == host::demoTerrainClass) {
        // The demo terrain has no file. Empty text is also what a run record with a null input
        // yields, so callers see both alike.
        run.input = std::string();
    }
    // The data file the project names was written on the user's behalf,
    // which turned the node's automatic calculation off.
    for (const auto& [name, value] : replayedParameters(*state->classes, network, node))
        if (name != "auto_calculate")
            run.assignments.push_back(name + "=" + value);
    run.assignments.push_back("seed=" + node->GetStringFromParam(node->FindParam("seed")));
    return {};
}

} // namespace vantrel::session
