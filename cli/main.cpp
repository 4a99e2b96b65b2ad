// vantrel: the command-line program. Everything but the entry lives in the
// vantrel_cli library, so that tests can call it without a process.
#include "cli/commands.h"

#if defined(__SANITIZE_THREAD__)
// A second Ctrl-C ends the program at once, with its writer and worker
// threads still standing; the race detector would report them as leaked
// threads and change the exit status. Races are still reported.
extern "C" const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}
#endif

int main(int argc, char** argv) {
    return vantrel::cli::runCommandLine(argc, argv);
}
