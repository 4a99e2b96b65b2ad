// Linked into a program that runs the engine or the file formats without a
// node or a host session (the tests and benchmarks of those floors): their
// lines go to the host's log from the start, so that they can be captured
// (trMessageCapture), and their progress windows follow trDoDlgBoxes.
#include "host/engine_log.h"

namespace {
const bool hostLog = (vantrel::useHostMessageLog(), true);
} // namespace
