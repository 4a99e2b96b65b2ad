/*
 * Turns an elevation raster into a square heightmap and works out the ground area under it.
 * openRasterInput has the raster described, settles on a square window with chooseSquare and, when
 * there is a georeference, takes size and centre from rasterArea. readRasterInput relies on the
 * path, info and window left in the RasterInput, so it needs a successful open first.
 * describeRasterInput reads no heights: it formats a RasterInfo as text and calls rasterArea on
 * the largest centred square.
 */
#include "session/raster_input.h"

#include "host/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vantrel::session {

using cli::Heightmap;

namespace {

std::string pixels(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// A number as a person writes it: up to 10 significant digits, no exponent
// for map coordinates.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The name is the text before the first '='; an entry without one is compared whole. The match is
// exact: "heightmap_size=500" assigns heightmap_size but not heightmap.
bool assigns(const std::vector<std::string>& assignments, std::string_view name) {
    for (const std::string& a : assignments)
        if (std::string_view(a).substr(0, a.find('=')) == name)
            return true;
    return false;
}

} // namespace

bool parseRegion(const std::string& text, RasterWindow& region, std::string& error) {
    int64_t v[3] = {};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    bool ok = true;
    // Each round reads one number and, after the first two, the comma behind it. For "10,20,512"
    // the rounds leave at on "20", then on "512", then at the end. from_chars skips no blanks and
    // takes no plus sign, so "10, 20,512" fails at the second number.
    for (int i = 0; i < 3 && ok; ++i) {
        auto result = std::from_chars(at, end, v[i]);
        ok = result.ec == std::errc() && result.ptr != at;
        at = result.ptr;
        if (ok && i < 2)
            ok = at != end && *at++ == ',';
    }
    // A raster's pixels are counted in 32 bits: larger numbers name no pixel
    // (and their sums would overflow).
    constexpr int64_t largest = INT32_MAX;
    // at != end refuses text after SIZE, as in "0,0,512,". A minus sign does parse, so negative
    // values are caught here. region is written only once every check has passed.
    if (!ok || at != end || v[0] < 0 || v[1] < 0 || v[2] < 1 || v[0] > largest || v[1] > largest ||
        v[2] > largest) {
        error = "--region \"" + text +
                "\" is not X0,Y0,SIZE with whole numbers from 0 to 2147483647 (SIZE from 1)";
        return false;
    }
    region = {v[0], v[1], v[2]};
    return true;
}

// A region takes precedence over crop. Without a region, a square raster or crop leads to
// centredSquare, and any other raster is refused. window is set only on success.
bool chooseSquare(const std::string& path, const char* kind, int64_t width, int64_t height,
                  const RasterChoice& choice, RasterWindow& window, std::string& error) {
    if (choice.region) {
        const RasterWindow r = *choice.region;
        // A window may touch the edge: on a raster 1000 pixels wide, X0 488 with SIZE 512 ends at
        // 1000 and passes, while X0 489 fails.
        if (r.x0 + r.size > width || r.y0 + r.size > height) {
            error = path + ": --region " + std::to_string(r.x0) + "," + std::to_string(r.y0) + "," +
                    std::to_string(r.size) + " reaches beyond the " + kind + "'s " +
                    pixels(width, height);
            return false;
        }
        window = r;
    } else if (width != height && !choice.crop) {
        error = path + ": the " + kind + " is " + pixels(width, height) +
                "; the heightmap must be square: --crop takes the largest centred square, "
                "--region X0,Y0,SIZE a square of SIZE pixels from column X0 and row Y0";
        return false;
    } else {
        window = centredSquare(width, height);
    }
    return true;
}

bool rasterArea(const std::string& path, const RasterInfo& info, RasterWindow w, RasterArea& area,
                std::string& error) {
    const auto& t = info.georeference.transform;
    // t is laid out as a GDAL geotransform, where t[2] shifts x with the row and t[4] shifts z
    // with the column. With both zero, columns change only x and rows only z, which the formulas
    // below depend on.
    if (t[2] != 0 || t[4] != 0) {
        error = path + ": the georeference is rotated or sheared; only north-up rasters give the "
                       "node's area (set heightmap_size and heightmap_position with --set)";
        return false;
    }
    area = RasterArea{};
    // The centre lies half a window from its first column and row. With t[0] = 500000, t[1] = 10,
    // x0 = 100 and size 200, x is 500000 + (100 + 100) * 10 = 502000. t[5] is negative when rows
    // run southwards, so the extents take absolute values while the centre keeps the sign.
    const double half = double(w.size) * 0.5;
    double x = t[0] + (double(w.x0) + half) * t[1];
    double z = t[3] + (double(w.y0) + half) * t[5];
    double extentX = double(w.size) * std::abs(t[1]);
    double extentZ = double(w.size) * std::abs(t[5]);
    if (info.georeference.geographic) {
        // Longitude shrinks towards the poles: both sides in metres at the
        // latitude of the centre, the centre itself on that scale.
        MetresPerDegree m = metresPerDegree(info.georeference.crs, z);
        area.degree = m;
        // z is still in degrees here; it has to be saved before the scaling below turns it into
        // metres.
        area.latitude = z;
        x *= m.longitude;
        z *= m.latitude;
        extentX *= m.longitude;
        extentZ *= m.latitude;
    }
    // The node's area is square, so it takes the longer side and the shorter one is stretched to
    // it.
    area.size = std::max(extentX, extentZ);
    area.x = x;
    area.z = z;
    area.extentX = extentX;
    area.extentZ = extentZ;
    // Written as !(size > 0) so that a NaN size fails too, which size <= 0 would let through.
    if (!(area.size > 0) || !std::isfinite(area.size) || !std::isfinite(x) || !std::isfinite(z)) {
        error = path + ": the georeference gives no area";
        return false;
    }
    return true;
}

bool openRasterInput(const std::string& path, const RasterChoice& choice,
                     const std::vector<std::string>& assignments, NodeArea& nodeArea,
                     RasterInput& input, std::string& error) {
    input = RasterInput{};
    input.path = path;
    bool notRaster = false;
    if (!describeRaster(path, input.info, error, &notRaster)) {
        // GDAL also opens names that are no file ("/vsizip/...", "NETCDF:...");
        // of a plain name that is none the system says why.
        if (notRaster && ::access(path.c_str(), R_OK) != 0)
            error = path + ": " + std::strerror(errno);
        else if (notRaster)
            error = path + ": neither a PNG image nor a .r32 file, nor a raster that GDAL can open";
        return false;
    }
    const RasterInfo& info = input.info;
    if (!chooseSquare(path, "raster", info.width, info.height, choice, input.window, error))
        return false;

    // Without a georeference nodeArea keeps what the caller put in it.
    if (!info.georeferenced)
        return true;
    RasterArea area;
    if (!rasterArea(path, info, input.window, area, error))
        return false;
    if (area.degree)
        trOutMsg("Vantrel: ...%s is in geographic coordinates: degrees converted to metres at "
                 "latitude %.4f (%.1f m a degree of longitude, %.1f m of latitude)",
                 path.c_str(), area.latitude, area.degree->longitude, area.degree->latitude);
    // Sides that differ by up to a thousandth of the larger count as equal: 10000 by 9995 is not
    // reported, 10000 by 9980 is, with a stretch of 10000 / 9980 = 1.0020.
    if (std::abs(area.extentX - area.extentZ) > 1e-3 * area.size)
        trOutMsg("Vantrel: ...%s: the square covers %.1f x %.1f on the ground; its samples are "
                 "stretched over the node's square area (along %s by %.4f)",
                 path.c_str(), area.extentX, area.extentZ, area.extentX < area.extentZ ? "X" : "Z",
                 area.size / std::min(area.extentX, area.extentZ));
    const bool ownSize = !assigns(assignments, "heightmap_size");
    const bool ownPosition = !assigns(assignments, "heightmap_position");
    if (ownSize)
        nodeArea.size = area.size;
    if (ownPosition)
        nodeArea.x = area.x;
    nodeArea.z = area.z;
    if (ownSize || ownPosition) {
        const std::string units = area.degree                ? "metre"
                                  : info.linearUnits.empty() ? "the file's units"
                                                             : info.linearUnits;
        // The strings behind these c_str() calls are temporaries that live until the whole call
        // ends, so they must stay inside the argument list.
        trOutMsg("Vantrel: ...area from the georeference of %s:%s%s (%s)", path.c_str(),
                 ownSize ? (" heightmap_size=" + number(area.size)).c_str() : "",
                 ownPosition
                     ? (" heightmap_position=" + number(area.x) + "," + number(area.z)).c_str()
                     : "",
                 units.c_str());
    }
    return true;
}

bool readRasterInput(RasterInput& input, int32_t resolution, Heightmap& map, std::string& error) {
    // The window is not read finer than its own pixels: a window of 1000 at resolution 4096 gives
    // 1000 samples a side, one of 8192 gives 4096. The result fits int32_t because resolution
    // bounds it.
    const int32_t side = int32_t(std::min<int64_t>(input.window.size, resolution));
    RasterHeights read;
    if (!readRasterHeights(input.path, input.window, side, read, error))
        return false;
    if (side < input.window.size)
        trOutMsg("Vantrel: ...%s read at %d x %d samples, averaged from %s", input.path.c_str(),
                 int(side), int(side), pixels(input.window.size, input.window.size).c_str());
    if (read.filled > 0)
        trOutMsg("Vantrel: ...%zu no-data samples of %s filled from their nearest valid neighbours",
                 read.filled, input.path.c_str());
    map = Heightmap{};
    map.side = read.side;
    map.heights = std::move(read.heights);
    map.minHeight = read.minHeight;
    map.maxHeight = read.maxHeight;
    map.fromPng = false;
    if (!heightsErodible(input.path, map, error))
        return false;
    // Made for resolution, not side: it describes the eroded grid, which has resolution cells a
    // side even when fewer samples were read.
    if (input.info.georeferenced)
        input.gridGeoreference =
            gridGeoreference(input.info.georeference, input.window, resolution);
    return true;
}

std::string describeRasterInput(const std::string& path, const RasterInfo& info) {
    std::string out = path + "\n";
    out += "raster " + pixels(info.width, info.height) + ", " + std::to_string(info.bands) +
           (info.bands == 1 ? " band" : " bands") + "; band 1 " + info.type + " (" + info.driver +
           (info.formatName.empty() ? "" : ": " + info.formatName) + ")\n";
    if (info.heights)
        out += "heights " + number((*info.heights)[0]) + " to " + number((*info.heights)[1]) +
               (info.width * info.height > int64_t(4096) * 4096 ? " (approximate)" : "") + "\n";
    out +=
        "no-data " + (info.georeference.noData ? number(*info.georeference.noData) : "none") + "\n";
    out += "overviews " + std::to_string(info.overviews) + "\n";
    if (!info.georeferenced) {
        out += "georeference none: the area comes from heightmap_size and heightmap_position\n";
    } else {
        const auto& t = info.georeference.transform;
        out += "coordinate system " +
               (info.crsName.empty() ? std::string("none named") : info.crsName) +
               (info.georeference.geographic ? " (geographic, degrees)"
                : info.linearUnits.empty()   ? ""
                                             : " (projected, " + info.linearUnits + ")") +
               "\n";
        out += "origin " + number(t[0]) + "," + number(t[3]) + ", pixel " + number(t[1]) + " x " +
               number(t[5]) + "\n";
        RasterArea area;
        std::string error;
        // A failing rasterArea does not fail the description; its message becomes a line of the
        // text. substr cuts off the path and ": " that rasterArea puts in front, since the path
        // already heads the output.
        if (rasterArea(path, info, centredSquare(info.width, info.height), area, error))
            out += "area heightmap_size=" + number(area.size) +
                   " heightmap_position=" + number(area.x) + "," + number(area.z) +
                   (info.width != info.height ? " (of the largest centred square)" : "") + "\n";
        else
            out += error.substr(path.size() + 2) + "\n";
    }
    if (info.width != info.height)
        out += "not square: erode needs --crop or --region X0,Y0,SIZE\n";
    return out;
}

} // namespace vantrel::session
