// The part of the rasters that needs GDAL lives in a library of its own,
// libvantrel_gdal.so beside the host library, which the program loads the
// first time it meets a raster: GDAL and the hundred libraries it pulls in
// would otherwise cost every start of the program some 50 ms. This table of
// operations is all that crosses between the two; the files themselves are
// written on the program's side.
#pragma once

#include "io/raster.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>

namespace vantrel {

enum class RasterSampleType { Byte, UInt16, Float32 };

// One band of n x n samples for a GeoTIFF: first points at the top image
// row, lineBytes steps from a row to the next (negative for a grid written
// from its last row).
struct GeoTiffImage {
    int32_t n = 0;
    RasterSampleType type = RasterSampleType::Float32;
    const void* first = nullptr;
    std::ptrdiff_t lineBytes = 0;
    const Georeference* georeference = nullptr; // none when null
    std::optional<double> noData;
    const char* description = nullptr; // of the band, when given
    const char* unit = nullptr;        // of the band's values, when given ("m")
    const char* about = nullptr;       // of the image as a whole, when given
};

// Takes the bytes of a finished file; on failure says why.
using StoreFileBytes = std::function<bool(const void* bytes, size_t length, std::string& reason)>;

struct RasterOperations {
    // As describeRaster and readRasterHeights.
    bool (*describe)(const std::string& path, RasterInfo& info, std::string& error, bool* notRaster,
                     bool withHeights);
    bool (*readHeights)(const std::string& path, RasterWindow window, int32_t side,
                        RasterHeights& out, std::string& error);
    // The semi-major axis and the inverse flattening (0 for a sphere) of the
    // ellipsoid of a coordinate system given as WKT; false when it names none.
    bool (*ellipsoid)(const std::string& crs, double& semiMajor, double& inverseFlattening);
    // Makes the deflate-compressed, tiled GeoTIFF and hands its bytes to
    // store. On failure error says what failed, without a file's name.
    bool (*makeGeoTiff)(const GeoTiffImage& image, const StoreFileBytes& store, std::string& error);
    // Whether GDAL may reach the network (see setNetworkRasters); called
    // before any other operation, and again whenever the choice changes.
    void (*allowNetwork)(bool allow);
    // A Cloud-Optimised GeoTIFF (deflate, with overviews) made from band 1 of
    // any raster GDAL reads (a VRT mosaic) at the path given, which must not
    // be the final one: the caller moves it into place.
    bool (*makeCog)(const std::string& source, const std::string& target, std::string& error);
};

inline constexpr const char* rasterModuleName = "libvantrel_gdal.so";
inline constexpr const char* rasterOperationsSymbol = "vantrelRasterOperations";

// Whether path names a raster over the network: a URL, one of GDAL's network
// file systems (also inside another, /vsizip//vsicurl/...) or a network
// driver's connection.
inline bool isNetworkRasterPath(const std::string& path) {
    std::string lower(path);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("://") != std::string::npos)
        return true;
    for (const char* system : {"/vsicurl", "/vsis3", "/vsigs", "/vsiaz", "/vsiadls", "/vsioss",
                               "/vsiswift", "/vsiwebhdfs", "/vsihdfs"})
        if (lower.find(system) != std::string::npos)
            return true;
    for (const char* driver : {"wms:", "wmts:", "wcs:", "eedai:", "eeda:", "daas:", "plmosaic:",
                               "stacit:", "ngw:", "ogcapi:", "pg:"})
        if (lower.starts_with(driver))
            return true;
    return false;
}

// The no-data value as the float samples of a read carry it.
inline bool isNoData(float v, double noData) {
    if (std::isnan(noData))
        return std::isnan(v);
    return v == float(std::clamp(noData, double(-FLT_MAX), double(FLT_MAX)));
}

} // namespace vantrel

// The module's one exported function.
extern "C" const vantrel::RasterOperations* vantrelRasterOperations();
