// ENVI header files: the text file "NAME.hdr" beside a raw raster "NAME"
// that tells GIS programs its size, sample type, byte order and, for a
// georeferenced grid, where it lies, so that a .r32 or .r16 file opens as a
// raster.
#pragma once

#include "io/raster.h"

#include <optional>
#include <string>

namespace vantrel {

// One band of n x n little-endian samples, top row first.
struct EnviRaster {
    enum class Sample { UInt16, Float32 };
    int32_t n = 0;
    Sample sample = Sample::Float32;
    std::string bandName;    // "height"
    std::string description; // of the file
    // Stored value v stands for offset + gain * v.
    std::optional<double> gain, offset;
    // North up only; a rotated or south-up grid gets no map info.
    const Georeference* georeference = nullptr;
};

// The header's text.
std::string enviHeader(const EnviRaster& raster);

// The name of the header of a raw file: the file's name with ".hdr" added.
std::string enviHeaderName(const std::string& rawName);

// Writes the header beside its target and moves it over it when complete;
// on failure reason says why.
bool writeEnviHeader(const std::string& path, const EnviRaster& raster, std::string& reason);

} // namespace vantrel
