// The engine's message log (engine/messages.h) as the host's: its lines go to
// trOutMsg and trInfoMsg, its question about windows to trDoDlgBoxes. Each
// module that runs the engine (a plug-in, the program) installs it once,
// before the engine's first line.
#pragma once

#include "engine/messages.h"
#include "host/log.h"

namespace vantrel {

class HostMessageLog : public MessageLog {
public:
    void output(const std::string& line) override { trOutMsg("%s", line.c_str()); }
    void information(const std::string& text) override { trInfoMsg("%s", text.c_str()); }
    bool dialogsAllowed() const override { return trDoDlgBoxes != 0; }
};

// Installs the host's log as the engine's (once; later calls do nothing).
inline void useHostMessageLog() {
    static HostMessageLog log;
    setMessageLog(&log);
}

} // namespace vantrel
