// The files `vantrel erode` writes into its output folder, besides the data
// file and the maps that io/ writes: the eroded heights in the formats asked
// for (float32, a 16-bit PNG, 16-bit raw, OpenEXR, GeoTIFF), a normal map,
// and a shaded-relief preview of the input beside the result.
//
// Every image and raw file runs top row first with the top row the last grid
// row (the largest Z), as the map export writes them, so a heightmap read in
// and written out again keeps its orientation.
#pragma once

#include "engine/grids.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::session {

// Names of the outputs in the folder, with the pattern the maps are exported
// with; the map images carry the map names "flow", "deposition" or "banks",
// "wear" and "streamline".
extern const char* const dataFileName;  // "erosion.erd"
extern const char* const mapsPattern;   // "maps.[map].png"
extern const char* const heightRawName; // "height.r32"
extern const char* const heightPngName; // "height.png"
extern const char* const previewName;   // "preview.png"
extern const char* const runRecordName; // "run.json": what made them
// For a georeferenced input, and with --maps-format tif.
extern const char* const heightTifName;  // "height.tif"
extern const char* const mapsTifPattern; // "maps.[map].tif"
// With --height-format and --maps.
extern const char* const heightR16Name;     // "height.r16"
extern const char* const heightExrName;     // "height.exr"
extern const char* const heightR32Header;   // "height.r32.hdr"
extern const char* const heightR16Header;   // "height.r16.hdr"
extern const char* const normalMapName;     // "maps.normal.png"
extern const char* const waterDepthTifName; // "maps.water_depth.tif"

// The formats of the height outputs, and the maps, by the names the command
// line gives them.
inline constexpr const char* heightFormats[] = {"png16", "r16", "r32", "exr", "tif"};
inline constexpr const char* mapSelections[] = {"flow",       "deposition", "wear",
                                                "streamline", "normal",     "water_depth"};

// Whether a file name is one of the outputs, including map images numbered by
// an earlier export into a non-empty folder (maps.flow.2.png).
bool isOutputName(const std::string& name);

// The outputs present in dir.
std::vector<std::string> existingOutputs(const std::string& dir);

// The writers below say on failure what the system answered (reason names no
// file: the caller knows where the file will end up). When cancel becomes
// true they stop and fail with the reason "interrupted".

// The grid as float32, little-endian, top row (last grid row) first.
bool writeRawGrid(const std::string& path, const Grid& grid, std::string& reason,
                  const std::atomic<bool>* cancel = nullptr);

// The grid as a 16-bit grey PNG: lo black, hi white, heights outside clamped.
// The PNG pictures are encoded on up to threads threads (0: the hardware
// threads).
bool writeHeightPng(const std::string& path, const Grid& grid, double lo, double hi,
                    std::string& reason, const std::atomic<bool>* cancel = nullptr,
                    int threads = 0);

// The grid as unsigned 16-bit little-endian samples on the scale of
// writeHeightPng, top row first.
bool writeRaw16Grid(const std::string& path, const Grid& grid, double lo, double hi,
                    std::string& reason, const std::atomic<bool>* cancel = nullptr);

// The grid as an OpenEXR image of one float channel "Y", top row first.
bool writeHeightExr(const std::string& path, const Grid& grid, std::string& reason,
                    const std::atomic<bool>* cancel = nullptr);

// The surface's normals as 16-bit RGB, top row (the last grid row) first,
// 16-bit samples high byte first: the unit normal (X, up, Z) of the heights
// over cells of cellSize, stored as red = X, green = Z (towards the top of the
// image), blue = up, each component c as round((c + 1) / 2 * 65535). Flat
// ground is (32768, 32768, 65535). The rows are made on threads side by side
// (0: the hardware threads).
std::vector<uint8_t> normalMapSamples(const Grid& height, float cellSize, int threads = 1);

bool writeNormalMap(const std::string& path, const Grid& height, float cellSize,
                    std::string& reason, const std::atomic<bool>* cancel = nullptr,
                    int threads = 0);

// Shaded relief of the input (sourceHeight) and of the result (height) side
// by side, the result tinted blue where its flow map shows water running. Each
// panel is at most maxPanel pixels wide; larger grids are averaged down. Its
// rows are made on up to threads threads (0: the hardware threads).
struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // top row first
};
Picture previewPicture(const LandscapeLayer& layer, int32_t maxPanel = 512, int threads = 1);

bool writePreview(const std::string& path, const LandscapeLayer& layer, std::string& reason,
                  const std::atomic<bool>* cancel = nullptr, int threads = 0);

} // namespace vantrel::session
