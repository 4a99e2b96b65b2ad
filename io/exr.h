// OpenEXR: float layers of an image for compositing, written and described.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// One channel of an image: its name ("R", "Z", "N.X") and its values, rows
// top to bottom, stride floats from one pixel to the next.
struct ExrChannel {
    std::string name;
    const float* values = nullptr;
    int32_t stride = 1;
};

// Whether a file name asks for OpenEXR: it ends in ".exr", in any case.
bool isExrName(const std::string& name);

// Writes the channels as 32-bit float channels of a width x height OpenEXR
// image (ZIP compression). The file is written beside path and renamed over
// it only when complete. Returns false and says why in error on failure.
bool writeExr(const std::string& path, int32_t width, int32_t height,
              const std::vector<ExrChannel>& channels, std::string* error = nullptr);

// What an OpenEXR file holds, from its header alone (no pixels are read):
// "OpenEXR image, W x H pixels, channels Y (float)". False and why in error
// when path is no regular file or no OpenEXR image.
bool describeExr(const std::string& path, std::string& description, std::string& error);

} // namespace vantrel
