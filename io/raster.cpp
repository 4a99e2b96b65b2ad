// The rasters as the program sees them: what needs GDAL is asked of the GDAL
// module, loaded the first time a raster is met; the rest (windows,
// georeferences, the ellipsoid's arithmetic, writing the files) is done here.
#include "io/raster.h"

#include "engine/messages.h"
#include "io/raster_gdal.h"
#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

#if defined(__SANITIZE_THREAD__)
// GDAL registers its drivers under two of its own mutexes taken in either
// order (on one thread, once); the race detector sees the library's locks but
// not that. Reports from inside the library are its own.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}
#endif

namespace vantrel {

namespace {

// The operations of the GDAL module, or null with why it did not load. It
// stays loaded for the process.
struct RasterModule {
    const RasterOperations* operations = nullptr;
    std::string failure;
};

std::mutex moduleFolderMutex;

std::string& moduleFolder() {
    static std::string folder;
    return folder;
}

const RasterModule& rasterModule() {
    static const RasterModule module = [] {
        RasterModule m;
        std::string folder;
        {
            std::lock_guard lock(moduleFolderMutex);
            folder = moduleFolder();
        }
        if (folder.empty()) {
            m.failure = std::string("no folder was given for ") + rasterModuleName;
            return m;
        }
        const std::string path = folder + "/" + rasterModuleName;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            m.failure = why ? why : path;
            return m;
        }
        using Entry = const RasterOperations* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, rasterOperationsSymbol));
        m.operations = entry ? entry() : nullptr;
        if (!m.operations)
            m.failure = path + ": no " + rasterOperationsSymbol;
        return m;
    }();
    return module;
}

} // namespace

void setRasterModuleFolder(const std::string& folder) {
    std::lock_guard lock(moduleFolderMutex);
    moduleFolder() = folder;
}

namespace {
std::atomic<bool> networkAllowed{false};
}

void setNetworkRasters(bool allow) {
    networkAllowed = allow;
}

bool networkRastersAllowed() {
    return networkAllowed.load();
}

namespace {

// The module's operations, or null with error saying that the rasters cannot
// be read or written and why. The module is told first whether it may reach
// the network.
const RasterOperations* rasterOperations(std::string& error, const std::string& prefix) {
    const RasterModule& module = rasterModule();
    if (!module.operations) {
        error = prefix + "GDAL's raster support could not be loaded (" + module.failure + ")";
        return nullptr;
    }
    static std::mutex telling;
    static int told = -1;
    std::lock_guard lock(telling);
    if (told != int(networkAllowed.load())) {
        told = int(networkAllowed.load());
        module.operations->allowNetwork(told != 0);
    }
    return module.operations;
}

// The bytes of a finished file written beside the target and moved over it
// when complete.
bool storeFile(const std::string& path, const void* bytes, size_t length, std::string& reason) {
    return replaceFileContent(path, bytes, length, &reason);
}

bool writeGeoTiff(const std::string& path, const GeoTiffImage& image, std::string& error) {
    const RasterOperations* raster = rasterOperations(error, "");
    return raster && raster->makeGeoTiff(
                         image,
                         [&path](const void* bytes, size_t length, std::string& reason) {
                             return storeFile(path, bytes, length, reason);
                         },
                         error);
}

// A raster named by a path of the file system must be a regular file: GDAL
// would wait on a pipe for ever. GDAL's own paths (/vsi...) are its to check.
// What cannot be opened is GDAL's to report.
bool localFileCheck(const std::string& path, std::string& error) {
    if (!networkAllowed && isNetworkRasterPath(path)) {
        error = path + ": a raster over the network; --allow-network-rasters reads one";
        return false;
    }
    struct stat info;
    if (path.starts_with("/vsi") || ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return true;
    error = path + ": " + notRegularReason(info.st_mode);
    return false;
}

} // namespace

bool describeRaster(const std::string& path, RasterInfo& info, std::string& error, bool* notRaster,
                    bool withHeights) {
    if (notRaster)
        *notRaster = false;
    if (!localFileCheck(path, error))
        return false;
    const RasterOperations* raster = rasterOperations(error, path + ": ");
    return raster && raster->describe(path, info, error, notRaster, withHeights);
}

RasterWindow centredSquare(int64_t width, int64_t height) {
    const int64_t size = std::min(width, height);
    return {(width - size) / 2, (height - size) / 2, size};
}

bool readRasterHeights(const std::string& path, RasterWindow window, int32_t side,
                       RasterHeights& out, std::string& error) {
    if (!localFileCheck(path, error))
        return false;
    const RasterOperations* raster = rasterOperations(error, path + ": ");
    return raster && raster->readHeights(path, window, side, out, error);
}

bool writeCloudOptimisedGeoTiff(const std::string& source, const std::string& path,
                                std::string& error) {
    const RasterOperations* raster = rasterOperations(error, path + ": ");
    if (!raster)
        return false;
    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    if (!raster->makeCog(source, partial, error)) {
        error = path + ": " + error;
        return false;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

Georeference gridGeoreference(const Georeference& raster, RasterWindow w, int32_t n) {
    Georeference g = raster;
    const auto& t = raster.transform;
    const double x0 = double(w.x0), y0 = double(w.y0);
    const double scale = double(w.size) / double(n);
    g.transform = {t[0] + x0 * t[1] + y0 * t[2], t[1] * scale, t[2] * scale,
                   t[3] + x0 * t[4] + y0 * t[5], t[4] * scale, t[5] * scale};
    return g;
}

MetresPerDegree metresPerDegree(const std::string& crs, double latitude) {
    // WGS 84 unless the coordinate system names an ellipsoid of its own.
    double a = 6378137.0, inverseFlattening = 298.257223563;
    if (!crs.empty())
        if (const RasterOperations* raster = rasterModule().operations) {
            double sa = 0, sf = 0;
            if (raster->ellipsoid(crs, sa, sf)) {
                a = sa;
                inverseFlattening = sf;
            }
        }
    // Radii of curvature of the ellipsoid: along the meridian (M) and across
    // it (N); a sphere has an inverse flattening of 0.
    const double f = inverseFlattening > 0 ? 1.0 / inverseFlattening : 0.0;
    const double e2 = f * (2 - f);
    const double phi = latitude * std::numbers::pi / 180.0;
    const double s = std::sin(phi);
    const double w = 1 - e2 * s * s;
    const double meridian = a * (1 - e2) / (w * std::sqrt(w));
    const double normal = a / std::sqrt(w);
    const double radian = std::numbers::pi / 180.0;
    return {normal * std::cos(phi) * radian, meridian * radian};
}

bool writeHeightGeoTiff(const std::string& path, const Grid& grid, const Georeference* geo,
                        const std::string& unit, std::string& reason,
                        const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) {
        reason = "interrupted";
        return false;
    }
    std::optional<double> noData = geo ? geo->noData : std::nullopt;
    if (noData && std::any_of(grid.data(), grid.data() + grid.size(),
                              [v = *noData](float h) { return isNoData(h, v); })) {
        logOutput("Vantrel: ...%s: an eroded height equals the no-data value %g; written without "
                  "a no-data value",
                  path.c_str(), *noData);
        noData.reset();
    }
    return writeGridGeoTiff(path, grid, geo, noData, {"height", unit.c_str(), "eroded heights"},
                            reason);
}

bool writeGridGeoTiff(const std::string& path, const Grid& grid, const Georeference* geo,
                      std::optional<double> noData, const GridBand& band, std::string& reason) {
    const int32_t n = grid.resolution;
    // Top image row = last grid row.
    GeoTiffImage image;
    image.n = n;
    image.type = RasterSampleType::Float32;
    image.first = grid.row(n - 1);
    image.lineBytes = -std::ptrdiff_t(n) * std::ptrdiff_t(sizeof(float));
    image.georeference = geo;
    image.noData = noData;
    image.description = band.description;
    image.unit = band.unit;
    image.about = band.about;
    return writeGeoTiff(path, image, reason);
}

MapFormat geoTiffMapFormat(std::optional<Georeference> geo, const std::string& heightUnit) {
    auto encode = [geo, heightUnit](const std::string& path, const MapValues& map,
                                    std::string& reason, const std::atomic<bool>* cancel) {
        if (cancel && cancel->load()) {
            reason = "interrupted";
            return false;
        }
        const int32_t n = map.n;
        const std::string about = std::string(map.map) + " map: " + map.about;
        GeoTiffImage image;
        image.n = n;
        image.type = RasterSampleType::Float32;
        // Top image row = last grid row.
        image.first = map.values + size_t(n - 1) * size_t(n);
        image.lineBytes = -std::ptrdiff_t(n) * std::ptrdiff_t(sizeof(float));
        image.georeference = geo ? &*geo : nullptr;
        image.description = map.map;
        image.unit = map.inHeightUnits ? heightUnit.c_str() : map.unit;
        image.about = about.c_str();
        return writeGeoTiff(path, image, reason);
    };
    MapFormat format;
    format.extension = ".tif";
    format.encodeValues = encode;
    return format;
}

} // namespace vantrel
