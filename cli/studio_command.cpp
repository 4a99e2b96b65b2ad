/*
 * Runs a local web server until a signal arrives or serving ends by itself. The constructor ties
 * the command-line options to members; run turns these into the server's options, takes over two
 * signals, starts the server and blocks in its serve call. The signal handler only sets a flag,
 * which a watcher thread polls in order to call stop. The earlier signal actions are put back when
 * run returns, after the server is gone.
 */
#include "cli/studio_command.h"

#include "cli/command_line.h"
#include "cli/commands.h"
#include "studio/server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to xdg-open, which needs variables
// such as DISPLAY.
extern char** environ;

namespace vantrel::cli {

namespace fs = std::filesystem;

namespace {

void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

// Written by the signal handler and read by the watcher thread; being lock-free makes it fit for
// both.
std::atomic<bool> stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStudioInterrupt(int) {
    stopAsked.store(true);
}

// Opens the address in the default browser: xdg-open with the address as
// its one argument, no shell; not waited for here.
void openBrowser(const std::string& address) {
    // The list must end in a null pointer. The cast further down only matches the C signature, as
    // posix_spawnp does not change the strings.
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    pid_t pid = 0;
    // The call returns the error number itself, so a result other than 0 means that no browser was
    // started.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        printError("cannot start xdg-open; open the address above in a browser");
        return;
    }
    // Some thread has to wait for the child, or it would remain as a zombie while the server runs.
    // The pid is captured by value because this function returns first.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

bool loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1" ||
           address == "[::1]";
}

} // namespace

StudioCommand::StudioCommand(CLI::App& app) {
    command = app.add_subcommand(
        "studio", "Serve the node's panel, its runs and its result as a web page on this machine.");
    command->add_option("project", projectFile, "A project to open (JSON).")->type_name("PROJECT");
    command
        ->add_option("--folder", folder,
                     "The folder of the projects, heightmaps, masks, data files and renders "
                     "(default: the project's folder, else the current one).")
        ->type_name("DIR");
    command
        ->add_option("--bind", bind,
                     "The address to listen on (default 127.0.0.1; any other is reachable "
                     "from other machines).")
        ->type_name("ADDR");
    // The range keeps negative numbers out, so the member's initial -1 can only mean that the
    // option was not given.
    command
        ->add_option("--port", port,
                     "The port (default 8765, or a free one when it is busy; "
                     "0: a free one).")
        ->check(CLI::Range(0, 65535))
        ->type_name("N");
    command->add_flag("--no-browser", noBrowser, "Do not open the address in a browser.");
    addQuietFlag(*command, quiet);
    command
        ->add_option("--plugins", pluginFolder,
                     "Plug-in folder (default: the host's; lib/vantrel/plugins when installed).")
        ->type_name("DIR");
}

int StudioCommand::run() const {
    studio::StudioOptions options;
    std::error_code ec;
    // With no folder given, a project a/b.json named from /w makes /w/a the folder. The path is
    // made absolute first, as the parent of a bare b.json would be empty.
    options.folder = !folder.empty()        ? folder
                     : !projectFile.empty() ? fs::absolute(projectFile).parent_path().string()
                                            : fs::current_path(ec).string();
    if (!projectFile.empty()) {
        // Both paths have their links and dot segments resolved, so the comparison below is
        // between real places and not between spellings.
        const fs::path base = fs::weakly_canonical(options.folder, ec);
        const fs::path project = fs::weakly_canonical(projectFile, ec);
        const fs::path relative = project.lexically_relative(base);
        // For the folder /w, the project /w/a/b.json gives a/b.json, while /x/b.json gives
        // ../x/b.json and is refused by its first element. An empty result means that no relative
        // path exists.
        if (relative.empty() || *relative.begin() == "..") {
            printError(projectFile + ": the project must lie inside the folder " + base.string());
            return exitUsage;
        }
        options.project = relative.generic_string();
    }
    options.bind = bind;
    // Without the option the default in StudioOptions stays, and -1 does not reach the server.
    if (port >= 0)
        options.port = port;
    options.pluginFolder = pluginFolder;
    options.quiet = quiet;
    options.webFolder = studio::webFolderBeside("/proc/self/exe");
    if (!loopback(bind))
        printError("warning: --bind " + bind +
                   ": the studio can be reached from other machines; it still asks for the "
                   "token");

    // Ctrl-C and SIGTERM stop the server: a run is aborted through the
    // node's abort path (the node's own handler hears the signal first).
    stopAsked = false;
    // The braces zero the structure, so sa_flags is 0 and a blocking call that a signal interrupts
    // is not restarted by the system.
    struct sigaction action {
    }, previousInterrupt{}, previousTerminate{};
    action.sa_handler = onStudioInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInterrupt);
    sigaction(SIGTERM, &action, &previousTerminate);
    // Declared before the server and so destroyed after it: the handlers stay in place while the
    // server shuts down, also on the early return below.
    struct Restore {
        struct sigaction &interrupt, &terminate;
        ~Restore() {
            sigaction(SIGINT, &interrupt, nullptr);
            sigaction(SIGTERM, &terminate, nullptr);
        }
    } restore{previousInterrupt, previousTerminate};

    studio::Studio server(options);
    std::string error;
    // This return comes before the watcher exists, so there is no thread to join.
    if (!server.start(error)) {
        printError(error);
        return exitFailure;
    }
    const std::string address = server.address();
    std::printf("Vantrel studio: %s\n", address.c_str());
    // The address must be out before serve blocks; output to a pipe would otherwise sit in the
    // buffer.
    std::fflush(stdout);
    const char* display = std::getenv("DISPLAY");
    if (!noBrowser && display && *display)
        openBrowser(address);

    std::atomic<bool> served{false};
    // Looks at both flags every 50 milliseconds, so a signal takes about that long to be noticed.
    // It holds references to locals of run and must be joined before they go.
    std::thread watcher([&server, &served] {
        while (!stopAsked.load() && !served.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.stop();
    });
    server.serve();
    // Must come before the join: if serving ended without a signal, this flag is what lets the
    // watcher leave its loop.
    served = true;
    watcher.join();
    return exitDone;
}

} // namespace vantrel::cli
