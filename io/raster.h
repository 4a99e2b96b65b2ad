// Elevation rasters read and written through GDAL: GeoTIFF, SRTM tiles, ASCII
// grids and every other raster the library opens. Band 1 holds the heights in
// the file's own units; the georeference (the affine transform from pixels to
// map coordinates and the coordinate system) travels with the heights so that
// the eroded result can be written back over the same ground.
//
// Nothing of GDAL appears in this header: the engine and the command line see
// plain values only.
#pragma once

#include "engine/erosion.h"
#include "io/export.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// The folder that holds the GDAL module (libvantrel_gdal.so, beside the host
// library): given by the program before the first raster is met. Without it
// no raster can be read or written, and the error says so.
void setRasterModuleFolder(const std::string& folder);

// Rasters stay local unless asked: without this (or with false) a raster is
// read from the file system only. GDAL's network file systems (/vsicurl/,
// /vsis3/, ...), URLs and network drivers (WMS, WCS, ...) are refused, also
// where a VRT names them as its sources; VRT bands that read the raw bytes of
// another file are refused always. With true each of GDAL's requests is
// bounded in time (10 s to connect, 30 s in all).
void setNetworkRasters(bool allow);
bool networkRastersAllowed();

// Where the pixels of a raster lie: map x = t[0] + column * t[1] + row * t[2],
// map y = t[3] + column * t[4] + row * t[5], column and row counted from the
// top left corner of the top left pixel.
struct Georeference {
    std::array<double, 6> transform{0, 1, 0, 0, 0, 1};
    std::string crs;         // the coordinate system as WKT; empty when the file names none
    bool geographic = false; // longitude and latitude in degrees
    std::optional<double> noData;
};

// What a raster file holds, as far as heights are concerned.
struct RasterInfo {
    std::string driver;     // GDAL's short name of the format, "GTiff"
    std::string formatName; // its long name, "GeoTIFF"
    int64_t width = 0, height = 0;
    int bands = 0;
    std::string type; // of band 1: "Float32", "Int16", ...
    bool georeferenced = false;
    Georeference georeference;
    std::string crsName;     // "WGS 84 / UTM zone 11N"; empty without a coordinate system
    std::string linearUnits; // "metre", "foot", ... of a projected system
    std::string heightUnit;  // of band 1, as the file declares it ("m", "ft"); empty: none
    int overviews = 0;
    // Band 1's lowest and highest height when asked for (approximate, from
    // overviews or a subsample, above 4096 x 4096 pixels).
    std::optional<std::array<double, 2>> heights;
};

// The largest side of a raster read as heights.
constexpr int64_t maxRasterSide = 65536;

// Opens a raster and checks that its band 1 can serve as heights: a band of
// real numbers, at most maxRasterSide a side. On failure returns false and
// error names the file and what is wrong with it. notRaster is set when GDAL
// cannot open the file at all.
bool describeRaster(const std::string& path, RasterInfo& info, std::string& error,
                    bool* notRaster = nullptr, bool withHeights = false);

// A square of the raster, in pixels from the top left corner.
struct RasterWindow {
    int64_t x0 = 0, y0 = 0, size = 0;
};

// The largest centred square of a width x height raster.
RasterWindow centredSquare(int64_t width, int64_t height);

// side x side heights over a window, top row first.
struct RasterHeights {
    int32_t side = 0;
    std::vector<float> heights;
    size_t filled = 0; // no-data samples filled from their neighbours
    float minHeight = 0, maxHeight = 0;
};

// Reads band 1 over the window at side samples a side: sample for sample when
// side is the window's size, otherwise averaged by GDAL (from the file's
// overviews where it has them), so that only what the grid needs is read.
// No-data samples are filled from their nearest valid neighbours; more than
// half of them, or a height that is not a finite number, is refused.
bool readRasterHeights(const std::string& path, RasterWindow window, int32_t side,
                       RasterHeights& out, std::string& error);

// The georeference of an n x n grid that covers the window of a raster with
// the given georeference.
Georeference gridGeoreference(const Georeference& raster, RasterWindow window, int32_t n);

// Metres per degree of longitude and of latitude at a latitude, on the
// ellipsoid of the coordinate system (WGS 84 when it names none).
struct MetresPerDegree {
    double longitude = 0, latitude = 0;
};
MetresPerDegree metresPerDegree(const std::string& crs, double latitude);

// The grid's heights as a float32 GeoTIFF, deflate-compressed and tiled, top
// row (the last grid row) first, with the georeference given (none when null)
// and its no-data value (left out, with a log line, when an eroded height
// equals it), the band described as "height" in unit ("m"; none when empty).
// Written beside the target and moved over it when complete. On failure
// reason says why (it names no file); when cancel is set first it fails as
// "interrupted".
bool writeHeightGeoTiff(const std::string& path, const Grid& grid, const Georeference* geo,
                        const std::string& unit, std::string& reason,
                        const std::atomic<bool>* cancel = nullptr);

// A grid of any values as a float32 GeoTIFF, as writeHeightGeoTiff writes the
// heights: the band's description, unit and note (each left out when null).
struct GridBand {
    const char* description = nullptr;
    const char* unit = nullptr;
    const char* about = nullptr;
};
bool writeGridGeoTiff(const std::string& path, const Grid& grid, const Georeference* geo,
                      std::optional<double> noData, const GridBand& band, std::string& reason);

// Band 1 of a raster (a VRT mosaic) as a Cloud-Optimised GeoTIFF, made
// beside the path and moved over it when complete. On failure error names
// the file.
bool writeCloudOptimisedGeoTiff(const std::string& source, const std::string& path,
                                std::string& error);

// The maps of the export as single-band float32 GeoTIFF images (".tif") of the
// maps' own values (flow counts, deposition, wear and water depth in
// heightUnit, banks 0 to 1000, streamline 0 to 255), each band described by
// the map's name and carrying its unit, top row the last grid row, with the
// georeference given or none.
MapFormat geoTiffMapFormat(std::optional<Georeference> geo, const std::string& heightUnit);

} // namespace vantrel
