// The tiles of a plan as a Slurm job array, one task per tile, and the merge
// as a job that starts when every task has ended well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tiles {

struct SlurmJobs {
    std::string program;    // the vantrel program, an absolute path
    std::string plan;       // the plan file, an absolute path
    std::string logFolder;  // where the tasks' logs go, an absolute path
    std::vector<int> tiles; // the array's task ids: the tiles still to run
    bool cog = false;       // the merge also writes the Cloud-Optimised GeoTIFFs
    // sbatch options; empty or 0: the cluster's defaults. The merge takes
    // the tiles' time and memory unless it has its own.
    std::string partition, account, time, memory, mergeTime, mergeMemory;
    int cpusPerTask = 0;            // of each tile, also its job's threads
    int maxRunning = 0;             // tasks of the array at once
    std::vector<std::string> extra; // further sbatch options of both jobs
};

// One word for a POSIX shell, whatever the text holds: in single quotes
// unless it is plain (letters, digits, _ @ % + = : , . / -).
std::string shellQuoted(std::string_view text);

// Task ids as sbatch --array takes them: "0-3,5,7-9" (ids sorted, unique).
std::string arrayRanges(std::vector<int> ids);

// Checks an sbatch option's value (a partition, a time, ...) for the
// #SBATCH line: letters, digits and . , : = + @ / _ - only. Empty when it
// is fine, else the reason.
std::string checkSbatchValue(std::string_view value);
// An extra sbatch option: it begins with '-' and holds no line break.
std::string checkSbatchOption(std::string_view option);

// The scripts' texts: the array of tiles, the merge, and a shell script that
// submits both as the program does.
std::string tilesScript(const SlurmJobs& jobs);
std::string mergeScript(const SlurmJobs& jobs);
std::string submitScript(const SlurmJobs& jobs, const std::string& tilesPath,
                         const std::string& mergePath);

// The sbatch command lines that submit the array and, once its id is known,
// the merge (empty tilesJob: no array, the merge alone).
std::vector<std::string> submitTilesCommand(const SlurmJobs& jobs, const std::string& tilesPath);
std::vector<std::string> submitMergeCommand(const SlurmJobs& jobs, const std::string& mergePath,
                                            const std::string& tilesJob);

// The job id in what sbatch --parsable prints ("123" or "123;cluster");
// empty when it holds none.
std::string parsableJobId(std::string_view out);

// The three scripts in folder, each written whole or not at all; with no
// tiles to run no array's (tiles is then empty).
struct SlurmScripts {
    std::string tiles, merge, submit;
};
bool writeSlurmScripts(const SlurmJobs& jobs, const std::string& folder, SlurmScripts& written,
                       std::string& error);

// Submits the array, then the merge that depends on it, with the sbatch on
// the PATH. On failure error says which and what sbatch said; a tiles job
// already submitted is kept in tilesJob.
struct Submitted {
    std::string tilesJob, mergeJob, error;
};
Submitted submitSlurmJobs(const SlurmJobs& jobs, const SlurmScripts& scripts);

} // namespace vantrel::tiles
