// An elevation raster as the input terrain of `vantrel erode`: any raster GDAL
// opens, band 1 as heights in the file's units. A georeferenced raster sets the
// node's area from the ground it covers ("heightmap_size" its larger side,
// "heightmap_position" its centre) unless the user set them, and the outputs
// take its georeference along so that they lie over the input in a map.
#pragma once

#include "host/app/heightmap.h"
#include "io/raster.h"

#include <optional>
#include <string>
#include <vector>

namespace vantrel::session {

// How a raster that is not square becomes the node's square area.
struct RasterChoice {
    bool crop = false;                  // --crop: the largest centred square
    std::optional<RasterWindow> region; // --region X0,Y0,SIZE in pixels
};

// Parses "X0,Y0,SIZE": whole numbers, X0 and Y0 from 0, SIZE from 1.
bool parseRegion(const std::string& text, RasterWindow& region, std::string& error);

struct RasterInput {
    std::string path;
    RasterInfo info;
    RasterWindow window;
    // The georeference of the eroded grid (resolution cells a side over the
    // window); empty for a raster without one.
    std::optional<Georeference> gridGeoreference;
};

// The node's area over a square window of a georeferenced raster: the larger
// side of the window's extent and its centre, in the file's linear units or,
// for geographic coordinates, in metres at the centre latitude.
struct RasterArea {
    double size = 0, x = 0, z = 0;
    double extentX = 0, extentZ = 0;       // the window's sides
    std::optional<MetresPerDegree> degree; // set for geographic coordinates
    double latitude = 0;                   // of the centre, for geographic ones
};
bool rasterArea(const std::string& path, const RasterInfo& info, RasterWindow window,
                RasterArea& area, std::string& error);

// The node's square area: "heightmap_size" and "heightmap_position".
struct NodeArea {
    double size = 10000;
    double x = 0, z = 0;
};

// Opens the raster and takes its square window. For a georeferenced raster
// sets "heightmap_size" and "heightmap_position" of the area from it unless an
// assignment of the user names them, with a log line; geographic coordinates
// are converted to metres at the window's centre latitude.
bool openRasterInput(const std::string& path, const RasterChoice& choice,
                     const std::vector<std::string>& assignments, NodeArea& nodeArea,
                     RasterInput& input, std::string& error);

// Reads the window as a heightmap at the grid's resolution, or at its own when
// that is smaller, and records the georeference of the grid.
bool readRasterInput(RasterInput& input, int32_t resolution, cli::Heightmap& map,
                     std::string& error);

// The lines of `vantrel info` for a raster.
std::string describeRasterInput(const std::string& path, const RasterInfo& info);

} // namespace vantrel::session
