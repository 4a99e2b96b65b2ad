/*
 * Turns a plan's remaining tiles into a Slurm job array and a merge job that depends on it. The
 * text builders make the two batch scripts and submit.sh, and writeSlurmScripts puts them in a
 * folder. submitSlurmJobs submits the same scripts directly, running sbatch and reading the
 * array's job id from its output to pass to the merge. Both routes take their sbatch arguments
 * from submitTilesCommand, submitMergeCommand and dependencyOptions, so a change there reaches
 * both.
 */
#include "tiles/slurm.h"

#include "io/replacing_file.h"
#include "tiles/child_process.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vantrel::tiles {

namespace fs = std::filesystem;

namespace {

// The logs are named in the #SBATCH lines relative to the jobs' working
// folder, which the submission sets (--chdir): sbatch reads those lines with
// its own rules for quotes, '#' and '%', and no path has to pass through them.
constexpr const char* tileLogPattern = "tile-%4a.log";
constexpr const char* mergeLogName = "merge.log";

// sbatch stops reading these lines at the first command of a script, so the callers add them all
// before "set -eu".
std::string directive(const std::string& option) {
    return "#SBATCH " + option + "\n";
}

// The #SBATCH lines of where a job runs, for how long, with how much memory.
std::string resourceDirectives(const SlurmJobs& jobs, const std::string& time,
                               const std::string& memory, int cpus) {
    // An empty value or a count of 0 leaves its line out, and the cluster's own default then
    // applies.
    std::string text;
    if (!jobs.partition.empty())
        text += directive("--partition=" + jobs.partition);
    if (!jobs.account.empty())
        text += directive("--account=" + jobs.account);
    if (!time.empty())
        text += directive("--time=" + time);
    if (!memory.empty())
        text += directive("--mem=" + memory);
    if (cpus > 0)
        text += directive("--cpus-per-task=" + std::to_string(cpus));
    for (const std::string& option : jobs.extra)
        text += directive(option);
    return text;
}

// Adds no quotes: words that need them must come in already quoted.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

bool writeScript(const std::string& path, const std::string& text, std::string& error) {
    ReplacingFile file(path);
    if (!file.open(&error))
        return false;
    // The mode is set on the open file before the commit, so the script is already executable when
    // it appears under its final name. fchmod is not subject to the umask.
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size() ||
        ::fchmod(fileno(file.stream()), 0755) != 0) {
        error = path + ": cannot be written";
        return false;
    }
    return file.commit(&error);
}

} // namespace

// Plain words pass unchanged; others go in single quotes, where the shell expands nothing. A
// single quote inside has to close the string, add an escaped quote and open it again: it's
// becomes 'it'\''s'. Empty text becomes '', so that the argument is not lost.
std::string shellQuoted(std::string_view text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Sorts and removes duplicates, then joins each run of neighbours: 7, 3, 1, 2, 5, 3 becomes
// 1-3,5,7. An empty list gives empty text.
std::string arrayRanges(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string text;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1)
            ++j;
        if (!text.empty())
            text += ',';
        text += std::to_string(ids[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(ids[j]);
        }
        i = j + 1;
    }
    return text;
}

// Returns the end of a sentence about the value, or empty text when it is accepted. Spaces,
// quotes, '#' and '%' are among the refused characters, as sbatch could read them in its own way.
std::string checkSbatchValue(std::string_view value) {
    if (value.empty())
        return "is empty";
    for (char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view(".,:=+@/_-").find(c) != std::string_view::npos;
        if (!plain)
            return "holds '" + std::string(1, c) +
                   "'; only letters, digits and . , : = + @ / _ - are taken";
    }
    return {};
}

std::string checkSbatchOption(std::string_view option) {
    if (!option.starts_with("-"))
        return "is not an option (it does not begin with '-')";
    // A line break would end the #SBATCH line and turn the rest into a script line of its own.
    if (option.find_first_of("\n\r") != std::string_view::npos)
        return "holds a line break";
    return {};
}

std::string tilesScript(const SlurmJobs& jobs) {
    std::string text = "#!/bin/sh\n"
                       "# The tiles of a Vantrel plan, one task of the array each. Written by\n"
                       "# vantrel tiles slurm; submit.sh beside it submits it with the merge.\n";
    text += directive("--job-name=vantrel-tiles");
    // The task ids are the tile indices themselves, so a later submission can name just the tiles
    // still to do. Tiles 0, 1, 2 and 7 with at most 2 running give 0-2,7%2.
    std::string array = arrayRanges(jobs.tiles);
    if (jobs.maxRunning > 0) {
        array += '%';
        array += std::to_string(jobs.maxRunning);
    }
    text += directive("--array=" + array);
    text += directive(std::string("--output=") + tileLogPattern);
    text += resourceDirectives(jobs, jobs.time, jobs.memory, jobs.cpusPerTask);
    // exec replaces the shell, so signals and the exit status belong to the program itself. The
    // task id stays in double quotes because the shell must expand it when the task runs;
    // shellQuoted would turn it into literal text. Under "set -u" the script stops if the variable
    // is not set.
    std::vector<std::string> command{
        "exec",   shellQuoted(jobs.program), "tiles", "run", shellQuoted(jobs.plan),
        "--tile", "\"$SLURM_ARRAY_TASK_ID\""};
    if (jobs.cpusPerTask > 0)
        command.insert(command.end(), {"--threads", std::to_string(jobs.cpusPerTask)});
    text += "set -eu\n" + joined(command) + "\n";
    return text;
}

std::string mergeScript(const SlurmJobs& jobs) {
    std::string text = "#!/bin/sh\n"
                       "# The merge of a Vantrel plan's tiles, once every tile has ended well.\n"
                       "# Written by vantrel tiles slurm; submit.sh beside it submits it.\n";
    text += directive("--job-name=vantrel-merge");
    text += directive(std::string("--output=") + mergeLogName);
    // The merge takes the tiles' time and memory where it has none of its own. The 0 leaves out
    // the CPU line.
    text += resourceDirectives(jobs, jobs.mergeTime.empty() ? jobs.time : jobs.mergeTime,
                               jobs.mergeMemory.empty() ? jobs.memory : jobs.mergeMemory, 0);
    std::vector<std::string> command{"exec", shellQuoted(jobs.program), "tiles", "merge",
                                     shellQuoted(jobs.plan)};
    if (jobs.cog)
        command.push_back("--cog");
    text += "set -eu\n" + joined(command) + "\n";
    return text;
}

// --parsable reduces the output to the job id, with the cluster's name after a ';' where there is
// one. --chdir makes the relative log names land in the log folder; a relative plan path would be
// looked up from there too.
std::vector<std::string> submitTilesCommand(const SlurmJobs& jobs, const std::string& tilesPath) {
    return {"sbatch", "--parsable", "--chdir=" + jobs.logFolder, tilesPath};
}

namespace {

// The merge waits for every task of the array to end well; a failed tile can
// never satisfy that, and the merge is then cancelled rather than left
// waiting.
std::vector<std::string> dependencyOptions(const std::string& tilesJob) {
    return {"--dependency=afterok:" + tilesJob, "--kill-on-invalid-dep=yes"};
}

std::string quotedWords(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& w : words)
        quoted.push_back(shellQuoted(w));
    return joined(quoted);
}

} // namespace

std::vector<std::string> submitMergeCommand(const SlurmJobs& jobs, const std::string& mergePath,
                                            const std::string& tilesJob) {
    std::vector<std::string> command{"sbatch", "--parsable", "--chdir=" + jobs.logFolder};
    if (!tilesJob.empty())
        for (std::string& option : dependencyOptions(tilesJob))
            command.push_back(std::move(option));
    // The script's path must stay last: sbatch hands whatever follows it to the script as
    // arguments. submitScript counts on this place as well.
    command.push_back(mergePath);
    return command;
}

std::string submitScript(const SlurmJobs& jobs, const std::string& tilesPath,
                         const std::string& mergePath) {
    std::string text = "#!/bin/sh\n"
                       "# Submits the tiles' job array and the merge that waits for it, as\n"
                       "# vantrel tiles slurm --submit does.\n"
                       "set -eu\n";
    std::vector<std::string> merge;
    for (const std::string& word : submitMergeCommand(jobs, mergePath, ""))
        merge.push_back(shellQuoted(word));
    if (!jobs.tiles.empty()) {
        // Under "set -e" a failed sbatch ends the script at this assignment, so no merge is
        // submitted without its array. The next line cuts a cluster name off: 1234;alpha becomes
        // 1234.
        text += "tiles=$(" + quotedWords(submitTilesCommand(jobs, tilesPath)) + ")\n";
        text += "tiles=${tiles%%;*}\n";
        text += "echo \"tiles job $tiles\"\n";
        // The array's id is known to the shell only; its options go before
        // the script's path, the last word.
        std::vector<std::string> dependency = dependencyOptions("");
        // Only the fixed part is quoted here, giving --dependency=afterok:"$tiles". The words are
        // then joined as they are, since quoting them again would keep the shell from expanding
        // the variable.
        dependency[0] = shellQuoted(dependency[0]) + "\"$tiles\"";
        dependency[1] = shellQuoted(dependency[1]);
        merge.insert(merge.end() - 1, dependency.begin(), dependency.end());
    }
    text += "merge=$(" + joined(merge) + ")\n";
    text += "merge=${merge%%;*}\n";
    text += "echo \"merge job $merge\"\n";
    return text;
}

std::string parsableJobId(std::string_view out) {
    // Takes the text before the first ';' or line break, so 1234;alpha gives 1234. Anything but
    // digits there gives empty text, for instance when a message comes before the id.
    const size_t end = out.find_first_of(";\n");
    std::string_view id = out.substr(0, end);
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return std::string(id);
}

bool writeSlurmScripts(const SlurmJobs& jobs, const std::string& folder, SlurmScripts& written,
                       std::string& error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = folder + ": " + ec.message();
        return false;
    }
    SlurmScripts paths{(fs::path(folder) / "tiles.sbatch").string(),
                       (fs::path(folder) / "merge.sbatch").string(),
                       (fs::path(folder) / "submit.sh").string()};
    // With every tile complete there is no array: an earlier one's script
    // goes, so that it is not submitted by mistake.
    if (jobs.tiles.empty()) {
        // Removing a file that does not exist is no error. The path is cleared afterwards, which
        // tells the caller that there is no array script.
        fs::remove(paths.tiles, ec);
        if (ec) {
            error = paths.tiles + ": " + ec.message();
            return false;
        }
        paths.tiles.clear();
    } else if (!writeScript(paths.tiles, tilesScript(jobs), error)) {
        return false;
    }
    if (!writeScript(paths.merge, mergeScript(jobs), error) ||
        !writeScript(paths.submit, submitScript(jobs, paths.tiles, paths.merge), error))
        return false;
    // Set only once all scripts are in place; after a failure the caller's value is unchanged,
    // though some scripts may already be replaced.
    written = paths;
    return true;
}

namespace {

// Runs one sbatch command; the job id, or empty with error set.
std::string sbatch(const std::vector<std::string>& command, const std::string& what,
                   std::string& error) {
    const CommandResult r = runCollecting(command);
    if (!r.started) {
        error = "cannot submit the " + what + ": " + r.error;
        return {};
    }
    std::string said = r.err;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    if (!r.succeeded()) {
        error = "sbatch refused the " + what + " (" + describeExit(r.status) + ")" +
                (said.empty() ? "" : ": " + said);
        return {};
    }
    // A successful exit alone is not enough: without an id the merge could not be tied to the
    // array.
    std::string id = parsableJobId(r.out);
    if (id.empty())
        error = "sbatch gave no job id for the " + what + " (it printed \"" + r.out + "\")";
    return id;
}

} // namespace

Submitted submitSlurmJobs(const SlurmJobs& jobs, const SlurmScripts& scripts) {
    Submitted s;
    if (!jobs.tiles.empty()) {
        // If the array is refused, the merge is not submitted. If only the merge fails, tilesJob
        // stays set beside the error, so the caller can tell that the array is already queued.
        s.tilesJob = sbatch(submitTilesCommand(jobs, scripts.tiles), "tiles' job array", s.error);
        if (s.tilesJob.empty())
            return s;
    }
    s.mergeJob = sbatch(submitMergeCommand(jobs, scripts.merge, s.tilesJob), "merge job", s.error);
    return s;
}

} // namespace vantrel::tiles
