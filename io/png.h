// PNG writing through libpng, shared by the map export and the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vantrel {

// Writes a width x height image of 8 or 16 bits per sample with 1 (grey) or
// 3 (RGB) channels. rows holds the rows top to bottom, tightly packed, 16-bit
// samples high byte first. The image is written to a temporary file beside
// path and renamed over it only when complete, so a failure leaves no partial
// file. Returns false on failure and, when error is given, says why. When
// cancel is given and becomes true, the write stops at the next row and fails
// with the reason "interrupted".
bool writePng(const std::string& path, int32_t width, int32_t height, int bitDepth, int channels,
              const uint8_t* rows, std::string* error = nullptr,
              const std::atomic<bool>* cancel = nullptr);

// As writePng, with one pointer per image row, top row first.
bool writePngRows(const std::string& path, int32_t width, int32_t height, int bitDepth,
                  int channels, const uint8_t* const* rows, std::string* error = nullptr,
                  const std::atomic<bool>* cancel = nullptr);

// The reason a write gives when its cancel flag stopped it.
extern const char* const interruptedReason; // "interrupted"

} // namespace vantrel
