/*
 * Checks DISPLAY first, so that an unset or empty name gets its own reason, then opens a
 * connection to the server and closes it at once.
 */
#include "host/app/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace vantrel::host {

bool displayReachable(std::string& why) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        why = "DISPLAY is not set";
        return false;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        why = std::string("cannot open the display \"") + name + "\"";
        return false;
    }
    XCloseDisplay(display);
    return true;
}

} // namespace vantrel::host
