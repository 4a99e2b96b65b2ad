/*
 * Declares the tiling subcommands and carries out the chosen one. The constructor ties options to
 * members, some of them shared between subcommands, as one parse picks a single subcommand. run
 * asks the runners first and then goes to the plan, to one tile or to the merge. These fill a
 * request, turn interrupts into a stop flag just before the long work, and translate its failure
 * into an exit code. A failure while that flag is set counts as aborted.
 */
#include "cli/tiles_command.h"

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/progress_bar.h"
#include "tiles/tiles.h"

#include <unistd.h>

#include <cstdio>

namespace vantrel::cli {

namespace {

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

} // namespace

TilesCommand::TilesCommand(CLI::App& app) {
    command = app.add_subcommand(
        "tiles", "Erode an area larger than one grid as tiles: plan, run the tiles, merge.");
    // One subcommand has to be given, which is why run may treat merge as the case that is left.
    command->require_subcommand(1);

    planCommand = command->add_subcommand(
        "plan", "Write a tiling plan into a folder and run its coarse pass on the whole area.");
    CLI::Option* inputOption =
        planCommand->add_option("--input", input, "The area's heights: any raster GDAL reads.")
            ->type_name("RASTER");
    // The parser refuses both sources together. That one of them is present is tested in plan.
    planCommand->add_flag("--demo", demo, "The built-in demo terrain.")->excludes(inputOption);
    planCommand->add_option("--size", size, "Cells a side of the whole area.")
        ->required()
        ->check(CLI::Range(2, 1 << 20))
        ->type_name("N");
    planCommand->add_option("--tile", tile, "Cells a side of one tile; must divide the size.")
        ->required()
        ->check(CLI::PositiveNumber)
        ->type_name("T");
    planCommand->add_option("--halo", halo, "Cells of overlap around each tile.")
        ->required()
        ->check(CLI::NonNegativeNumber)
        ->type_name("H");
    planCommand->add_option("--out", outDir, "The plan's folder (new or empty).")
        ->required()
        ->type_name("DIR");
    // Each --set takes a single value, so a word after it is not swallowed as another assignment;
    // several are given by repeating the option.
    planCommand->add_option("--set", assignments, "Sets a node parameter (vantrel params).")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    planCommand->add_flag("--deterministic", deterministic,
                          "The same result on any number of threads; a tile run again gives "
                          "the same file.");

    runCommand = command->add_subcommand("run", "Run one tile's job of a plan.");
    runCommand->add_option("plan", planPath, "plan.json or its folder.")
        ->required()
        ->type_name("PLAN");
    // Not marked as required, because --all takes its place; runTile tests for it.
    runCommand->add_option("--tile", tileIndex, "The tile's index in the plan.")
        ->check(CLI::NonNegativeNumber)
        ->type_name("I");

    mergeCommand = command->add_subcommand(
        "merge", "Blend the tiles of a plan across their seams into one mosaic.");
    // Writes to the same member as the plan argument of run, which cannot clash since only one of
    // the two is parsed.
    mergeCommand->add_option("plan", planPath, "plan.json or its folder.")
        ->required()
        ->type_name("PLAN");
    mergeCommand->add_flag("--cog", cog, "Also one Cloud-Optimised GeoTIFF per layer.");

    // The three subcommands share one thread count and one quiet flag. The range starts at 1, so a
    // thread count of 0 means that the option was not given.
    for (CLI::App* c : {planCommand, runCommand, mergeCommand}) {
        c->add_option("--threads", threads, "Worker threads (default: all).")
            ->check(CLI::Range(1, maxThreads))
            ->type_name("N");
        addQuietFlag(*c, quiet);
    }
    // Has to come after the options of run are added: the constructor called here looks up --tile
    // there to make --all exclude it, and --threads and --quiet are later read by name.
    runners = std::make_unique<TileRunners>(*command, *runCommand);
}

int TilesCommand::run() const {
    // Asked first because run --all also marks runCommand as chosen and would otherwise end in
    // runTile, which wants an index.
    if (runners->chosen())
        return runners->run(planPath);
    if (*planCommand)
        return plan();
    if (*runCommand)
        return runTile();
    return merge();
}

// The options of a plan's or a tile's job: its threads, the bar its
// erosion shows on, and Ctrl-C as its stop from here on.
tiles::JobOptions TilesCommand::jobOptions(ProgressBar& bar) const {
    bar.startPhase("eroding", 100000000);
    tiles::JobOptions options;
    options.threads = threads;
    // Only the address is kept, so the caller's bar must outlive the job that uses these options.
    options.progress = &bar;
    options.stop = interruptFlag();
    stopWorkOnInterrupt();
    return options;
}

int TilesCommand::plan() const {
    // The parser rules out both sources at once but not the lack of both.
    if (input.empty() && !demo) {
        printError("tiles plan: give --input RASTER or --demo");
        return exitUsage;
    }
    tiles::PlanRequest request;
    request.input = input;
    request.size = size;
    request.tile = tile;
    request.halo = halo;
    request.folder = outDir;
    request.assignments = assignments;
    request.deterministic = deterministic;
    // Drawn only on a terminal, so that a redirected stderr is not filled with bar updates.
    ProgressBar bar(stderr, !quiet && isatty(STDERR_FILENO));
    const tiles::JobOptions options = jobOptions(bar);
    tiles::Plan plan;
    std::string error;
    bool usage = false;
    if (!tiles::makePlan(request, options, plan, error, &usage)) {
        printError(error);
        // The interrupt is asked about first: a job that was stopped also returns false, and that
        // must not pass for a failure. Only then does usage tell a bad request from work that went
        // wrong.
        return interruptFlag()->load() ? exitAborted : usage ? exitUsage : exitFailure;
    }
    return exitDone;
}

int TilesCommand::runTile() const {
    // An optional and not a special number, as 0 is a valid index.
    if (!tileIndex) {
        printError("tiles run: give --tile I (or --all)");
        return exitUsage;
    }
    tiles::Plan plan;
    std::string error;
    // Read before jobOptions takes over Ctrl-C, so an unreadable plan leaves without the interrupt
    // flag being consulted.
    if (!tiles::readPlan(planPath, plan, error)) {
        printError(error);
        return exitFailure;
    }
    ProgressBar bar(stderr, !quiet && isatty(STDERR_FILENO));
    const tiles::JobOptions options = jobOptions(bar);
    if (!tiles::runTile(plan, *tileIndex, options, error)) {
        printError(error);
        return interruptFlag()->load() ? exitAborted : exitFailure;
    }
    return exitDone;
}

int TilesCommand::merge() const {
    tiles::Plan plan;
    std::string error;
    if (!tiles::readPlan(planPath, plan, error)) {
        printError(error);
        return exitFailure;
    }
    tiles::MergeOptions options;
    options.cog = cog;
    // The flag goes into the options before interrupts are redirected to it, so the merge can see
    // a Ctrl-C from its very start.
    options.stop = interruptFlag();
    stopWorkOnInterrupt();
    std::vector<std::string> written;
    if (!tiles::mergeTiles(plan, options, written, error)) {
        printError(error);
        return interruptFlag()->load() ? exitAborted : exitFailure;
    }
    // The list goes to stderr like the other messages here, which leaves stdout empty.
    if (!quiet)
        for (const std::string& path : written)
            std::fprintf(stderr, "wrote %s\n", path.c_str());
    return exitDone;
}

} // namespace vantrel::cli
