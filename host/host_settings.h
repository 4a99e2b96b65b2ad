// What the host program configures for the nodes of every plug-in it loads:
// the update service and the download page, and the settings of the runs.
// The settings live in libvantrel_host.so, so that the program and each
// plug-in see the same ones; the program sets them before it creates nodes
// (or between runs), a node reads them when it needs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

struct trHostSettings {
    std::string updateHost;   // HOST[:PORT] of the update service; empty: no check
    std::string downloadPage; // what the Download button opens; empty: nothing
    // Worker threads of a run; 0: every hardware thread the process may use.
    int32_t threads = 0;
    // Droplets in repeatable tiles: the same result on any number of threads.
    bool deterministicDroplets = false;
    // Set by the host program when the user wants the run to stop (an
    // interrupt of the program, a front end's Abort): a run that is going,
    // or about to start, aborts as by its progress window's Abort.
    const std::atomic<bool>* stopRequested = nullptr;
};

// The process's settings.
trHostSettings& trSettings();

namespace vantrel {

// HOST[:PORT]: a host name, an IPv4 address or a bracketed IPv6 address,
// and a port from 1 to 65535. Anything else could change where or what the
// update request asks.
bool validUpdateHost(std::string_view hostAndPort);

// An address the Download button may open: http:// or https://, no spaces
// or control characters.
bool validDownloadPage(std::string_view url);

} // namespace vantrel
