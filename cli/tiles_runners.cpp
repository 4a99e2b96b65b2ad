/*
 * Runs the unfinished tiles of a plan, either as child processes on this machine or as a Slurm job
 * array with a merge job behind it. Both ways make the plan's folder absolute, create its log
 * folder and let tileComplete decide what is left, so a repeated call goes on where the last one
 * ended. The local way describes the work to runLocally through callbacks that refer to local
 * variables, and stays until it returns. The cluster way writes scripts and then, depending on the
 * options and on whether sbatch is found, submits them or leaves that to the user.
 */
#include "cli/tiles_runners.h"

#include "cli/commands.h"
#include "cli/progress_bar.h"
#include "tiles/local_runner.h"
#include "tiles/plan.h"
#include "tiles/slurm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vantrel::cli {

namespace fs = std::filesystem;

namespace {

// CPUs of a tile's task on a cluster when none are asked: the tile jobs
// make the most of a machine one thread each (16 tiles of 256 cells at 1024:
// 4.4 s as 15 jobs of 1 thread, 6.2 s as 7 of 2, 8.1 s as 3 of 4), and a
// cluster runs as many tasks at once as it has CPUs.
constexpr int32_t defaultTaskCpus = 1;

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

// The plan, with its folder made absolute: the tile jobs and the cluster's
// scripts name it from anywhere. Links are kept: a cluster's nodes see the
// shared folder by the name the user gave, not always by where it leads on
// this machine.
bool readAbsolutePlan(const std::string& path, tiles::Plan& plan) {
    std::string error;
    if (!tiles::readPlan(path, plan, error)) {
        printError(error);
        return false;
    }
    std::error_code ec;
    // For the working directory /w, the folder a/../plan becomes /w/plan. The clean-up works on
    // the text alone; if no absolute path can be formed, the folder stays as it was read.
    const fs::path folder = fs::absolute(plan.folder, ec);
    if (!ec)
        plan.folder = folder.lexically_normal().string();
    return true;
}

std::string planFile(const tiles::Plan& plan) {
    return (fs::path(plan.folder) / tiles::planFileName).string();
}

// This program, as its children and the cluster's nodes start it.
std::string programPath() {
    // The link in /proc names the running binary even if it was started by a relative path. If it
    // cannot be read, the bare name is used, which then has to be found on the PATH.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("vantrel") : self.string();
}

// DIR/logs of the plan's folder, made when missing; empty when it cannot be.
std::string logFolder(const tiles::Plan& plan) {
    const fs::path folder = fs::path(plan.folder) / "logs";
    std::error_code ec;
    // A folder that already exists is no error here, so repeated runs share it.
    fs::create_directories(folder, ec);
    if (ec) {
        printError(folder.string() + ": " + ec.message());
        return {};
    }
    return folder.string();
}

// Four digits at least, so that names sort by index: 7 gives tile-0007.log and 12345 gives
// tile-12345.log. The longest int needs 21 characters with the final zero, so 32 are enough.
std::string tileLogName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "tile-%04d.log", index);
    return name;
}

// sbatch on the PATH, as a shell would find it.
bool sbatchOnPath() {
    const char* path = std::getenv("PATH");
    // A view into the environment's own string, which is only read here. Without a PATH the loop
    // still runs once, with an empty entry.
    std::string_view rest = path ? path : "";
    while (true) {
        const size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty entry stands for the current directory: "/usr/bin::/opt" tries /usr/bin, then
        // ".", then /opt.
        if (folder.empty())
            folder = ".";
        if (::access((folder + "/sbatch").c_str(), X_OK) == 0)
            return true;
        // Tested after the lookup, because the last entry has no colon behind it and must be tried
        // too.
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

// The --threads that `tiles run` was given; 0 when none.
int32_t threadsOption(const CLI::App& run) {
    // The option belongs to TilesCommand, hence the lookup by name. Its range starts at 1, which
    // leaves 0 free to mean that it was not given.
    const CLI::Option* threads = run.get_option("--threads");
    return threads->count() > 0 ? threads->as<int32_t>() : 0;
}

bool quietOption(const CLI::App& command) {
    return command.get_option("--quiet")->as<bool>();
}

// A CLI11 validator returns an empty string to accept a value and a message to refuse it. Checking
// here makes a bad value a parse error, before a script is written.
CLI::Validator sbatchValue() {
    return CLI::Validator(
        [](std::string& text) {
            const std::string reason = tiles::checkSbatchValue(text);
            return reason.empty() ? reason : "\"" + text + "\" " + reason;
        },
        "TEXT");
}

} // namespace

TileRunners::TileRunners(CLI::App& tiles, CLI::App& run) : tilesCommand(&tiles), runCommand(&run) {
    CLI::Option* allOption = run.add_flag(
        "--all", all,
        "Run every tile that is not complete on this machine, each as its own process, its log "
        "in the plan's logs/ folder.");
    // The lookup gives null when run has no --tile yet, and the exclusion is then left out; the
    // caller must add that option first.
    if (CLI::Option* tile = run.get_option_no_throw("--tile"))
        allOption->excludes(tile);
    // Refused without --all, since the number has no meaning for a single tile.
    run.add_option("--jobs", jobs,
                   "With --all: tiles at once (default: the hardware threads / the threads of a "
                   "tile; with --all, --threads is a tile's, by default the hardware threads / "
                   "the tiles left, at least 1).")
        ->check(CLI::Range(1, maxThreads))
        ->needs(allOption)
        ->type_name("J");

    slurmCommand = tiles.add_subcommand(
        "slurm", "Write a Slurm job array of a plan's tiles and a merge job that waits for it; "
                 "submit both when sbatch is on the PATH.");
    slurmCommand->add_option("plan", slurmPlan, "plan.json or its folder.")
        ->required()
        ->type_name("PLAN");
    // With --no-submit this makes three cases: submit or fail, only write, and with neither option
    // submit if sbatch is found.
    CLI::Option* submitOption = slurmCommand->add_flag(
        "--submit", submit, "Submit the jobs; fail when sbatch is not on the PATH.");
    slurmCommand->add_flag("--no-submit", noSubmit, "Only write the scripts.")
        ->excludes(submitOption);
    slurmCommand->add_option("--partition", partition, "The partition of both jobs.")
        ->check(sbatchValue())
        ->type_name("NAME");
    slurmCommand->add_option("--account", account, "The account both jobs are charged to.")
        ->check(sbatchValue())
        ->type_name("NAME");
    slurmCommand->add_option("--time", time, "Time limit of each tile (sbatch --time).")
        ->check(sbatchValue())
        ->type_name("TIME");
    slurmCommand->add_option("--mem", memory, "Memory of each tile (sbatch --mem).")
        ->check(sbatchValue())
        ->type_name("SIZE");
    slurmCommand
        ->add_option("--cpus-per-task", cpusPerTask,
                     "CPUs of each tile, and its job's threads (default 1).")
        ->check(CLI::Range(1, maxThreads))
        ->type_name("N");
    slurmCommand->add_option("--max-running", maxRunning, "Tiles that run at once, at most.")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    slurmCommand
        ->add_option("--merge-time", mergeTime, "Time limit of the merge (default: --time).")
        ->check(sbatchValue())
        ->type_name("TIME");
    slurmCommand->add_option("--merge-mem", mergeMemory, "Memory of the merge (default: --mem).")
        ->check(sbatchValue())
        ->type_name("SIZE");
    // The check runs on each value as it is parsed, and one use takes one value, so further
    // options need the name repeated.
    slurmCommand
        ->add_option("--sbatch-option", sbatchOptions,
                     "A further sbatch option of both jobs, such as --qos=high (repeatable).")
        ->check(CLI::Validator(
            [](std::string& text) {
                const std::string reason = tiles::checkSbatchOption(text);
                return reason.empty() ? reason : "\"" + text + "\" " + reason;
            },
            "OPTION"))
        ->allow_extra_args(false)
        ->type_name("OPTION");
    slurmCommand->add_flag("--cog", cog, "The merge also writes Cloud-Optimised GeoTIFFs.");
    // A flag of its own, because the shared one is added only to plan, run and merge.
    slurmCommand->add_flag("--quiet", slurmQuiet, "Only the job ids, and errors.");
}

bool TileRunners::chosen() const {
    // The --all flag counts only together with run; slurm is enough by itself.
    return (*runCommand && all) || bool(*slurmCommand);
}

// The path passed in comes from the run subcommand. slurm has its own positional argument and
// reads that member instead.
int TileRunners::run(const std::string& plan) const {
    return *slurmCommand ? slurm() : runAll(plan);
}

int TileRunners::runAll(const std::string& path) const {
    tiles::Plan plan;
    if (!readAbsolutePlan(path, plan))
        return exitFailure;
    const std::string logs = logFolder(plan);
    if (logs.empty())
        return exitFailure;
    // hardware_concurrency may return 0 when the number is unknown; it is raised to 1.
    const int32_t hardware = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    // Without --threads the hardware threads are shared out over the jobs
    // that run at once: over the tiles still to run when that is fewer than
    // the threads, so that the last tiles of a plan use the whole machine.
    int pending = 0;
    for (int i = 0; i < int(plan.tiles.size()); ++i)
        pending += tiles::tileComplete(plan, i) ? 0 : 1;
    int32_t threads = threadsOption(*runCommand);
    // With 16 hardware threads and 3 tiles left each tile gets 16 / 3 = 5 threads, also with
    // --jobs 8, as no more than 3 can run at once. With 100 tiles left the quotient is 0 and is
    // raised to 1. The inner max avoids a division by zero when nothing is left.
    if (threads == 0)
        threads = std::max(1, hardware / std::max(1, jobs > 0 ? std::min(jobs, pending) : pending));
    const bool quiet = quietOption(*runCommand);

    const std::string program = programPath(), file = planFile(plan);
    tiles::LocalRun run;
    run.tileCount = int(plan.tiles.size());
    run.jobs = jobs > 0 ? jobs : tiles::defaultJobs(threads, hardware);
    // Each child is this program with --tile, which takes the single-tile path and not this one
    // again. The thread count is always passed on, as a child cannot know how many others share
    // the machine. The captured locals outlive the runLocally call below.
    run.command = [&](int i) {
        return std::vector<std::string>{
            program,  "tiles",           "run",       file,
            "--tile", std::to_string(i), "--threads", std::to_string(threads)};
    };
    run.logPath = [&logs](int i) { return (fs::path(logs) / tileLogName(i)).string(); };
    run.complete = [&plan](int i) { return tiles::tileComplete(plan, i); };
    ProgressBar bar(stderr, !quiet && isatty(STDERR_FILENO) == 1);
    bar.startPhase("tiles", 0);
    // No count equals -1, so the first report reaches the bar even when nothing is finished yet.
    int shown = -1;
    run.progress = [&bar, &shown](const tiles::LocalProgress& p) {
        // Failed tiles count as dealt with, so the bar reaches its end even if some fail.
        const int counted = p.skipped + p.done + p.failed;
        // In thousandths, rounded down: 5 of 16 tiles give 312. The product is formed in 64 bits
        // because it would overflow an int above 2147483 tiles. A plan with no tiles shows as
        // full.
        if (counted != shown)
            bar.postProgress(p.total > 0 ? int(int64_t(counted) * 1000 / p.total) : 1000);
        shown = counted;
    };
    // From here a first Ctrl-C stops the tiles' jobs; the runner waits for
    // them and says which tiles are left.
    stopWorkOnInterrupt();
    run.stop = interruptFlag();
    // Goes through the bar, as both write to the same stderr while the tiles are running.
    run.failed = [&bar](const tiles::FailedTile& f) {
        bar.printLine("vantrel: tile " + std::to_string(f.index) + " failed: " + f.reason +
                      "; its log is " + f.log);
    };
    const tiles::LocalRunResult result = tiles::runLocally(run);
    // Comes before the messages below, which share stderr with the bar.
    bar.closeWindow();
    const int total = result.counts.total;
    // Tiles that were complete beforehand count as well, so the message tells the state of the
    // whole plan and not of this run alone.
    const int complete = result.counts.skipped + result.counts.done;
    // Tested before the failures: an interrupted run ends as aborted even if some tiles had failed
    // by then.
    if (result.stopped) {
        printError("stopped with " + std::to_string(complete) + " of " + std::to_string(total) +
                   " tiles complete; run --all again to go on");
        return exitAborted;
    }
    if (!result.failed.empty()) {
        // The path is quoted so that the command can be pasted into a shell even if a folder name
        // holds spaces.
        printError(std::to_string(result.failed.size()) + " of " + std::to_string(total) +
                   " tiles failed; run one again with vantrel tiles run " +
                   tiles::shellQuoted(file) + " --tile I, or all that are not complete with --all");
        return exitFailure;
    }
    if (!quiet)
        std::printf("%d tiles complete (%d run, %d complete before)\n", total, result.counts.done,
                    result.counts.skipped);
    return exitDone;
}

int TileRunners::slurm() const {
    tiles::Plan plan;
    if (!readAbsolutePlan(slurmPlan, plan))
        return exitFailure;
    tiles::SlurmJobs jobs;
    jobs.program = programPath();
    jobs.plan = planFile(plan);
    // Made before the scripts are written, so that a folder that cannot be created ends the
    // command with no scripts left behind.
    jobs.logFolder = logFolder(plan);
    if (jobs.logFolder.empty())
        return exitFailure;
    // The array is given only the indices still open, which need not be consecutive. The list may
    // be empty; the merge is then the only job left.
    for (int i = 0; i < int(plan.tiles.size()); ++i)
        if (!tiles::tileComplete(plan, i))
            jobs.tiles.push_back(i);
    jobs.cog = cog;
    jobs.partition = partition;
    jobs.account = account;
    jobs.time = time;
    jobs.memory = memory;
    jobs.mergeTime = mergeTime;
    jobs.mergeMemory = mergeMemory;
    // The option's range starts at 1, so 0 means not given and the default is used.
    jobs.cpusPerTask = cpusPerTask > 0 ? cpusPerTask : defaultTaskCpus;
    jobs.maxRunning = maxRunning;
    jobs.extra = sbatchOptions;

    tiles::SlurmScripts scripts;
    std::string error;
    if (!tiles::writeSlurmScripts(jobs, (fs::path(plan.folder) / "slurm").string(), scripts,
                                  error)) {
        printError(error);
        return exitFailure;
    }
    if (!slurmQuiet) {
        // An empty path is passed over, so only scripts that have a name are listed.
        for (const std::string& written : {scripts.tiles, scripts.merge, scripts.submit})
            if (!written.empty())
                std::printf("wrote %s\n", written.c_str());
        // With 16 tiles of which 4 are open, the second message reads "12 of 16 tiles are
        // complete; the array runs the other 4". When none is complete, neither message is
        // printed.
        if (jobs.tiles.empty())
            std::printf("every tile is complete: only the merge is to run\n");
        else if (jobs.tiles.size() < plan.tiles.size())
            std::printf("%zu of %zu tiles are complete; the array runs the other %zu\n",
                        plan.tiles.size() - jobs.tiles.size(), plan.tiles.size(),
                        jobs.tiles.size());
    }
    const bool found = sbatchOnPath();
    // The scripts are on disk by now in each case. Without either option a missing sbatch is a
    // success with a hint, as the scripts may be meant for another machine; with --submit it goes
    // on to the error below.
    if (noSubmit || (!submit && !found)) {
        if (!noSubmit && !slurmQuiet)
            std::printf("sbatch is not on the PATH; submit on the cluster with: sh %s\n",
                        tiles::shellQuoted(scripts.submit).c_str());
        return exitDone;
    }
    // Reached without sbatch only when --submit was given.
    if (!found) {
        printError("--submit: sbatch is not on the PATH");
        return exitFailure;
    }
    // Sends the buffered lines out first, so that they stand before anything the submission itself
    // prints.
    std::fflush(stdout);
    const tiles::Submitted submitted = tiles::submitSlurmJobs(jobs, scripts);
    // Both ids are printed before the error is looked at: the tiles may have been submitted
    // although the merge was not, and the user needs that id to follow or cancel the job.
    if (!submitted.tilesJob.empty())
        std::printf("tiles job %s\n", submitted.tilesJob.c_str());
    if (!submitted.mergeJob.empty())
        std::printf("merge job %s\n", submitted.mergeJob.c_str());
    if (!submitted.error.empty()) {
        printError(submitted.error);
        return exitFailure;
    }
    return exitDone;
}

} // namespace vantrel::cli
