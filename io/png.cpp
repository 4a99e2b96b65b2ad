// Placeholder: PNG writing comes with the map export.
#include "io/png.h"

namespace vantrel {

bool writePng(const std::string&, int32_t, int32_t, int, int, const uint8_t*, std::string* error) {
    if (error)
        *error = "PNG writing is not available yet";
    return false;
}

} // namespace vantrel
