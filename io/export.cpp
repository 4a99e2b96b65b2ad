// Placeholder: the map export comes with its own change.
#include "io/export.h"

namespace vantrel {

bool exportMaps(const Erosion&, bool, const std::string&) { return false; }
std::string mapFileName(std::string_view pattern, std::string_view) { return std::string(pattern); }
std::string stripPngSuffix(std::string_view name) { return std::string(name); }
std::string writeMapImage(const std::string&, const uint8_t*, int32_t, int) { return {}; }

} // namespace vantrel
