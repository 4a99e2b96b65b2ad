// Settings of the host program for the runs of every node it creates, kept
// as the update settings are (node/update_check.h): a host program that
// keeps them defines vantrelHostRunSettings and exports it.
#pragma once

#include <atomic>

namespace vantrel {

struct RunSettings {
    // Droplets in repeatable tiles: the same result on any number of
    // threads (Erosion::deterministicDroplets).
    bool deterministicDroplets = false;
    // Set by the host program when the user interrupts it: a run that is
    // going, or about to start, aborts as by its progress window's Abort.
    const std::atomic<bool>* stopRequested = nullptr;
};
// The settings of the host program when it keeps them, else the library's
// own.
RunSettings& runSettings();

} // namespace vantrel

extern "C" __attribute__((weak, visibility("default"))) vantrel::RunSettings*
vantrelHostRunSettings();
