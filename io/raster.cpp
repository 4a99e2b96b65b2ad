#include "io/raster.h"

#include "host/log.h"
#include "io/export.h"
#include "io/replacing_file.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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

// GDAL's block cache is bounded so that reading a raster far larger than the
// memory streams through it; GDAL_CACHEMAX set by the user wins.
constexpr int64_t blockCacheBytes = int64_t(256) << 20;

void initialiseGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        GDALAllRegister();
        if (!CPLGetConfigOption("GDAL_CACHEMAX", nullptr))
            GDALSetCacheMax64(blockCacheBytes);
    });
}

// GDAL's errors of this thread collected instead of printed; the last one
// goes into our own messages.
class QuietErrors {
public:
    QuietErrors() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

    bool failed() const { return CPLGetLastErrorType() >= CE_Failure; }
    // " (GDAL's message)" or nothing.
    static std::string detail() {
        const char* text = CPLGetLastErrorMsg();
        return text && *text ? std::string(" (") + text + ")" : std::string();
    }
};

GDALDatasetUniquePtr openRaster(const std::string& path) {
    initialiseGdal();
    return GDALDatasetUniquePtr(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// The checks every raster read as heights passes.
bool checkHeightRaster(const std::string& path, GDALDataset& ds, std::string& error) {
    const int64_t width = ds.GetRasterXSize(), height = ds.GetRasterYSize();
    if (ds.GetRasterCount() < 1) {
        error = path + ": the raster has no bands";
        // A container (netCDF, HDF) names the rasters it holds.
        if (const char* first =
                CSLFetchNameValue(ds.GetMetadata("SUBDATASETS"), "SUBDATASET_1_NAME"))
            error += std::string("; it holds subdatasets, such as ") + first;
        return false;
    }
    if (width < 1 || height < 1 || width > maxRasterSide || height > maxRasterSide) {
        error = path + ": the raster is " + sizeText(width, height) + "; at most " +
                std::to_string(maxRasterSide) + " a side is read";
        return false;
    }
    const GDALDataType type = ds.GetRasterBand(1)->GetRasterDataType();
    if (type == GDT_Unknown || GDALDataTypeIsComplex(type)) {
        error = path + ": band 1 holds " + GDALGetDataTypeName(type) +
                " values; heights must be real numbers";
        return false;
    }
    return true;
}

// The no-data value as the float samples of a read carry it.
bool isNoData(float v, double noData) {
    if (std::isnan(noData))
        return std::isnan(v);
    return v == float(std::clamp(noData, double(-FLT_MAX), double(FLT_MAX)));
}

// Fills the no-data samples of a side x side buffer from their nearest valid
// neighbours, weighted by inverse distance, in place.
bool fillNoData(std::vector<float>& heights, int32_t side, double noData) {
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (!mem)
        return false;
    GDALDatasetUniquePtr ds(mem->Create("", side, side, 0, GDT_Float32, nullptr));
    if (!ds)
        return false;
    char pointer[64] = {};
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(heights.data()));
    CPLStringList bandOptions;
    bandOptions.SetNameValue("DATAPOINTER", pointer);
    if (ds->AddBand(GDT_Float32, bandOptions.List()) != CE_None)
        return false;
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(noData);
    CPLStringList fillOptions;
    fillOptions.SetNameValue("TEMP_FILE_DRIVER", "MEM");
    // Far enough for any cell to reach the valid ones.
    const double reach = 2.0 * side + 2.0;
    if (GDALFillNodata(band, nullptr, reach, 0, 0, fillOptions.List(), nullptr, nullptr) != CE_None)
        return false;
    ds.reset(); // writes the band's cache back into the buffer
    return std::none_of(heights.begin(), heights.end(),
                        [noData](float v) { return isNoData(v, noData); });
}

} // namespace

bool describeRaster(const std::string& path, RasterInfo& info, std::string& error, bool* notRaster,
                    bool withHeights) {
    QuietErrors quiet;
    if (notRaster)
        *notRaster = false;
    GDALDatasetUniquePtr ds = openRaster(path);
    if (!ds) {
        if (notRaster)
            *notRaster = true;
        error = path + ": not a raster that GDAL can open" + QuietErrors::detail();
        return false;
    }
    info = RasterInfo{};
    info.driver = ds->GetDriverName();
    if (GDALDriver* driver = ds->GetDriver())
        if (const char* name = driver->GetMetadataItem(GDAL_DMD_LONGNAME))
            info.formatName = name;
    info.width = ds->GetRasterXSize();
    info.height = ds->GetRasterYSize();
    info.bands = ds->GetRasterCount();
    if (info.bands > 0) {
        GDALRasterBand* band = ds->GetRasterBand(1);
        info.type = GDALGetDataTypeName(band->GetRasterDataType());
        int hasNoData = 0;
        double noData = band->GetNoDataValue(&hasNoData);
        if (hasNoData)
            info.georeference.noData = noData;
        info.overviews = band->GetOverviewCount();
    }
    info.georeferenced = ds->GetGeoTransform(info.georeference.transform.data()) == CE_None;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        char* wkt = nullptr;
        if (srs->exportToWkt(&wkt) == OGRERR_NONE && wkt)
            info.georeference.crs = wkt;
        CPLFree(wkt);
        info.georeference.geographic = srs->IsGeographic();
        if (const char* name = srs->GetName())
            info.crsName = name;
        if (srs->IsProjected()) {
            const char* unit = nullptr;
            srs->GetLinearUnits(&unit);
            info.linearUnits = unit ? unit : "";
        }
    }
    if (!checkHeightRaster(path, *ds, error))
        return false;
    if (withHeights) {
        const bool approximate = info.width * info.height > int64_t(4096) * 4096;
        std::array<double, 2> range{};
        if (ds->GetRasterBand(1)->ComputeRasterMinMax(approximate, range.data()) == CE_None)
            info.heights = range;
    }
    return true;
}

RasterWindow centredSquare(int64_t width, int64_t height) {
    const int64_t size = std::min(width, height);
    return {(width - size) / 2, (height - size) / 2, size};
}

bool readRasterHeights(const std::string& path, RasterWindow w, int32_t side, RasterHeights& out,
                       std::string& error) {
    QuietErrors quiet;
    GDALDatasetUniquePtr ds = openRaster(path);
    if (!ds) {
        error = path + ": not a raster that GDAL can open" + QuietErrors::detail();
        return false;
    }
    if (!checkHeightRaster(path, *ds, error))
        return false;
    const int64_t width = ds->GetRasterXSize(), height = ds->GetRasterYSize();
    if (w.size < 1 || w.x0 < 0 || w.y0 < 0 || w.x0 + w.size > width || w.y0 + w.size > height ||
        side < 1 || side > w.size) {
        error = path + ": the square of " + std::to_string(w.size) + " pixels at " +
                std::to_string(w.x0) + "," + std::to_string(w.y0) + " does not lie inside its " +
                sizeText(width, height);
        return false;
    }
    GDALRasterBand* band = ds->GetRasterBand(1);
    out = RasterHeights{};
    out.side = side;
    out.heights.resize(size_t(side) * size_t(side));
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    // Averaging keeps every sample of a reduced read standing for the ground
    // it covers; GDAL takes an overview of the file instead where one fits.
    extra.eResampleAlg = side == w.size ? GRIORA_NearestNeighbour : GRIORA_Average;
    if (band->RasterIO(GF_Read, int(w.x0), int(w.y0), int(w.size), int(w.size), out.heights.data(),
                       side, side, GDT_Float32, 0, 0, &extra) != CE_None) {
        error = path + ": read error" + QuietErrors::detail();
        return false;
    }

    int hasNoData = 0;
    const double noData = band->GetNoDataValue(&hasNoData);
    const size_t cells = out.heights.size();
    size_t missing = 0;
    for (size_t i = 0; i < cells; ++i) {
        const float v = out.heights[i];
        if (hasNoData && isNoData(v, noData)) {
            ++missing;
        } else if (!std::isfinite(v)) {
            // In the file's pixels, also for a reduced read.
            const int64_t column = w.x0 + int64_t(i % size_t(side)) * w.size / side;
            const int64_t row = w.y0 + int64_t(i / size_t(side)) * w.size / side;
            error = path + ": the height at column " + std::to_string(column) + ", row " +
                    std::to_string(row) + " is not a finite number";
            return false;
        }
    }
    if (missing * 2 > cells) {
        error = path + ": " + std::to_string(missing) + " of " + std::to_string(cells) +
                " samples are no-data; more than half of the raster holds no heights";
        return false;
    }
    if (missing > 0 && !fillNoData(out.heights, side, noData)) {
        error = path + ": the no-data samples could not be filled" + QuietErrors::detail();
        return false;
    }
    out.filled = missing;
    auto [lo, hi] = std::minmax_element(out.heights.begin(), out.heights.end());
    out.minHeight = *lo;
    out.maxHeight = *hi;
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
    double a = SRS_WGS84_SEMIMAJOR, inverseFlattening = SRS_WGS84_INVFLATTENING;
    if (!crs.empty()) {
        QuietErrors quiet;
        OGRSpatialReference srs;
        if (srs.importFromWkt(crs.c_str()) == OGRERR_NONE) {
            OGRErr ea = OGRERR_NONE, ef = OGRERR_NONE;
            const double sa = srs.GetSemiMajor(&ea), sf = srs.GetInvFlattening(&ef);
            if (ea == OGRERR_NONE && sa > 0) {
                a = sa;
                inverseFlattening = ef == OGRERR_NONE ? sf : 0;
            }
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

namespace {

// One band of n x n samples as a deflate-compressed, tiled GeoTIFF. first
// points at the top image row, lineBytes steps from a row to the next (negative
// for a grid written from its last row). Made in memory by GDAL and moved to
// the target through a replacing file, so that a failure leaves nothing. On
// failure error says what failed, without the file's name.
bool writeGeoTiff(const std::string& path, int32_t n, GDALDataType type, const void* first,
                  GSpacing lineBytes, const Georeference* geo, std::optional<double> noData,
                  const char* description, std::string& error) {
    initialiseGdal();
    QuietErrors quiet;
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!gtiff) {
        error = "GDAL has no GeoTIFF driver";
        return false;
    }
    static std::atomic<unsigned> counter{0};
    const std::string memory = "/vsimem/vantrel-" + std::to_string(counter.fetch_add(1)) + ".tif";
    // The coordinate system goes through PROJ, whose caches are not safe
    // for two files made at once (height.tif and the maps are written on
    // threads of their own): one file at a time.
    static std::mutex making;
    std::unique_lock lock(making);
    CPLStringList options;
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("PREDICTOR", type == GDT_Float32 ? "3" : "2");
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", "256");
    options.SetNameValue("BLOCKYSIZE", "256");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
    bool ok = false;
    {
        GDALDatasetUniquePtr ds(gtiff->Create(memory.c_str(), n, n, 1, type, options.List()));
        if (ds) {
            if (geo) {
                std::array<double, 6> t = geo->transform;
                ds->SetGeoTransform(t.data());
                if (!geo->crs.empty())
                    ds->SetProjection(geo->crs.c_str());
            }
            GDALRasterBand* band = ds->GetRasterBand(1);
            if (noData)
                band->SetNoDataValue(*noData);
            if (description)
                band->SetDescription(description);
            const int pixelBytes = GDALGetDataTypeSizeBytes(type);
            ok = band->RasterIO(GF_Write, 0, 0, n, n, const_cast<void*>(first), n, n, type,
                                pixelBytes, lineBytes, nullptr) == CE_None;
            ds->FlushCache(true);
        }
        ok = ok && !quiet.failed();
    }
    lock.unlock();
    vsi_l_offset length = 0;
    GByte* bytes = ok ? VSIGetMemFileBuffer(memory.c_str(), &length, FALSE) : nullptr;
    std::string reason;
    if (bytes) {
        ReplacingFile file(path);
        ok = file.open(&reason);
        if (ok && std::fwrite(bytes, 1, size_t(length), file.stream()) != size_t(length)) {
            reason = std::strerror(errno);
            ok = false;
        }
        ok = ok && file.commit(&reason);
    } else {
        ok = false;
        reason = "GDAL could not make the GeoTIFF" + QuietErrors::detail();
    }
    VSIUnlink(memory.c_str());
    if (!ok)
        error = reason.empty() ? "write error" : reason;
    return ok;
}

} // namespace

bool writeHeightGeoTiff(const std::string& path, const Grid& grid, const Georeference& geo,
                        std::string& reason, const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) {
        reason = "interrupted";
        return false;
    }
    const int32_t n = grid.resolution;
    std::optional<double> noData = geo.noData;
    if (noData && std::any_of(grid.data(), grid.data() + grid.size(),
                              [v = *noData](float h) { return isNoData(h, v); })) {
        trOutMsg("Vantrel: ...%s: an eroded height equals the no-data value %g; written without "
                 "a no-data value",
                 path.c_str(), *noData);
        noData.reset();
    }
    // Top image row = last grid row.
    return writeGeoTiff(path, n, GDT_Float32, grid.row(n - 1),
                        -GSpacing(n) * GSpacing(sizeof(float)), &geo, noData, "height", reason);
}

MapFormat geoTiffMapFormat(std::optional<Georeference> geo) {
    auto encode = [geo](const std::string& path, const char* map, const uint8_t* buffer, int32_t n,
                        int bitDepth, std::string& reason, const std::atomic<bool>* cancel) {
        if (cancel && cancel->load()) {
            reason = "interrupted";
            return false;
        }
        const size_t count = size_t(n) * size_t(n);
        std::vector<uint16_t> samples;
        const void* cells = buffer;
        GDALDataType type = GDT_Byte;
        if (bitDepth == 16) {
            // The export's buffer holds the high byte first, as PNG does.
            samples.resize(count);
            for (size_t i = 0; i < count; ++i)
                samples[i] = uint16_t(buffer[2 * i] << 8 | buffer[2 * i + 1]);
            cells = samples.data();
            type = GDT_UInt16;
        }
        const size_t rowBytes = size_t(n) * size_t(GDALGetDataTypeSizeBytes(type));
        const auto* last = static_cast<const uint8_t*>(cells) + size_t(n - 1) * rowBytes;
        return writeGeoTiff(path, n, type, last, -GSpacing(rowBytes), geo ? &*geo : nullptr, {},
                            map, reason);
    };
    return MapFormat{".tif", encode};
}

} // namespace vantrel
