// PNG writing, shared by the map export, the session's pictures and renders.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// How an image is compressed. Its rows are cut into bands, each band
// filtered and deflated on a worker of its own, and the bands' streams
// joined into the image's one zlib stream: a decoder sees an ordinary PNG
// file.
struct PngEncoding {
    int level = 1;        // zlib's compression level, 1 (fastest) to 9
    int32_t bandRows = 0; // rows per band; 0: bands of about a quarter of a megabyte
    int workers = 0;      // bands compressed at once; 0: the hardware threads
};

// Encodes a width x height image of 8 or 16 bits per sample with 1 (grey) or
// 3 (RGB) channels into out, the whole file. rows holds one pointer per image
// row, top row first, 16-bit samples high byte first. Returns false on
// failure and, when error is given, says why. When cancel is given and
// becomes true, the encoding stops within a row of each band and fails with
// the reason "interrupted".
bool encodePng(std::vector<uint8_t>& out, int32_t width, int32_t height, int bitDepth, int channels,
               const uint8_t* const* rows, const PngEncoding& encoding = {},
               std::string* error = nullptr, const std::atomic<bool>* cancel = nullptr);

// Writes such an image from rows top to bottom, tightly packed, at the
// fastest level with bands compressed on up to threads workers (0: the
// hardware threads). The image is written to a temporary file beside path
// and renamed over it only when complete, so a failure leaves no partial
// file. Returns false on failure and, when error is given, says why; cancel
// as for encodePng.
bool writePng(const std::string& path, int32_t width, int32_t height, int bitDepth, int channels,
              const uint8_t* rows, std::string* error = nullptr,
              const std::atomic<bool>* cancel = nullptr, int threads = 0);

// As writePng, with one pointer per image row, top row first.
bool writePngRows(const std::string& path, int32_t width, int32_t height, int bitDepth,
                  int channels, const uint8_t* const* rows, std::string* error = nullptr,
                  const std::atomic<bool>* cancel = nullptr, int threads = 0);

// The reason a write gives when its cancel flag stopped it.
extern const char* const interruptedReason; // "interrupted"

} // namespace vantrel
