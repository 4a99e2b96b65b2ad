// Export of the flow, deposition (or banks), wear and streamline maps as
// greyscale PNG images named from a pattern.
#pragma once

#include "engine/erosion.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// Writes the four images of the erosion state's full-resolution layer.
// Existing files are never overwritten. Returns true when all four were
// written; each failure is logged with its file name.
bool exportMaps(const Erosion& erosion, bool riversResult, const std::string& pattern);

// The file name for one map: every "[map]" replaced by the map name, or the
// name appended after a dot when the pattern has none.
std::string mapFileName(std::string_view pattern, std::string_view mapName);

// The name without a trailing lower-case ".png".
std::string stripPngSuffix(std::string_view name);

// Low 16 bits of trunc(c * 65520 * scale), the sample of a scaled map.
uint16_t scaledSample(float c, double scale);

// base + extension when no file of that name exists, otherwise the first free
// base + "." + k + extension for k = 2 .. 999; empty when all are taken.
std::string firstFreeName(const std::string& base, const std::string& extension);

// Writes one N x N grey image of 8 or 16 bits from rows of samples (16-bit
// samples high byte first), first buffer row at the bottom of the image, under
// the first free name. Returns the name written, or an empty string on
// failure (logged).
std::string writeMapImage(const std::string& fileName, const uint8_t* buffer, int32_t n,
                          int bitDepth);

} // namespace vantrel
