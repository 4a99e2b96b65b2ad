// A colour image for masks: a square greyscale or RGB PNG (greyscale also as
// a .r32 file), as three planes of 0 .. 1 values that HeightmapSource reads.
#pragma once

#include "host/app/heightmap.h"

#include <string>

namespace vantrel::host {

struct ColourImage {
    // red, green, blue; the same samples three times for a greyscale image.
    cli::Heightmap planes[3];
};

// On failure returns false and error names the file and what is wrong.
bool readColourImage(const std::string& path, ColourImage& image, std::string& error);

} // namespace vantrel::host
