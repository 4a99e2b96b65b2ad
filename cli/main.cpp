// vantrel: the command-line program. Everything but the entry lives in the
// vantrel_cli library, so that tests can call it without a process.
#include "cli/commands.h"

int main(int argc, char** argv) {
    return vantrel::cli::runCommandLine(argc, argv);
}
