// The module of the rasters that needs GDAL: reading a raster's description
// and heights, the ellipsoid of a coordinate system, and making GeoTIFF files
// in memory.
#include "io/raster_gdal.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vantrel {

namespace {

// GDAL's block cache is bounded so that reading a raster far larger than the
// memory streams through it; GDAL_CACHEMAX set by the user wins.
constexpr int64_t blockCacheBytes = int64_t(256) << 20;

std::atomic<bool> networkAllowed{false};

// GDAL's drivers that reach the network by themselves, left out unless the
// network is allowed when GDAL is first used.
const char* const networkDrivers = "WMS WMTS WCS HTTP PLMOSAIC DAAS EEDA EEDAI OGCAPI STACIT NGW";

// GDAL's own configuration: its network file systems take no file (only
// names ending in an extension nobody uses are allowed) unless the network is
// allowed, and then each request is bounded; VRT bands never read raw bytes
// of other files.
void allowNetwork(bool allow) {
    networkAllowed = allow;
    CPLSetConfigOption("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", allow ? nullptr : ".vantrel-no-network");
    CPLSetConfigOption("GDAL_HTTP_CONNECTTIMEOUT", allow ? "10" : "1");
    CPLSetConfigOption("GDAL_HTTP_TIMEOUT", allow ? "30" : "1");
    CPLSetConfigOption("GDAL_HTTP_MAX_RETRY", "0");
    CPLSetConfigOption("GDAL_VRT_ENABLE_RAWRASTERBAND", "NO");
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", allow ? "EMPTY_DIR" : nullptr);
}

void initialiseGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!networkAllowed) {
            const char* skipped = CPLGetConfigOption("GDAL_SKIP", nullptr);
            const std::string skip =
                skipped && *skipped ? std::string(skipped) + " " + networkDrivers : networkDrivers;
            CPLSetConfigOption("GDAL_SKIP", skip.c_str());
        }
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

// A VRT, and the VRTs it takes its pixels from, checked before a pixel is
// read: a band that reads the raw bytes of another file (any file of the
// system would do) is refused, and so is a source over the network unless
// the network is allowed. GDAL opens the sources only when it reads them.
bool checkVrtSources(const std::string& path, GDALDataset& ds, std::string& error, int depth = 0) {
    if (!EQUAL(ds.GetDriverName(), "VRT"))
        return true;
    char** xml = ds.GetMetadata("xml:VRT");
    CPLXMLNode* root = xml && xml[0] ? CPLParseXMLString(xml[0]) : nullptr;
    if (!root) {
        error = path + ": the VRT's description cannot be read";
        return false;
    }
    std::vector<std::string> sources;
    bool raw = false;
    std::function<void(CPLXMLNode*)> walk = [&](CPLXMLNode* node) {
        for (; node; node = node->psNext) {
            if (node->eType != CXT_Element)
                continue;
            if (EQUAL(node->pszValue, "VRTRasterBand") &&
                EQUAL(CPLGetXMLValue(node, "subClass", ""), "VRTRawRasterBand"))
                raw = true;
            if (EQUAL(node->pszValue, "SourceFilename")) {
                std::string name = CPLGetXMLValue(node, nullptr, "");
                if (CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0")))
                    name = CPLFormFilename(CPLGetPath(path.c_str()), name.c_str(), nullptr);
                sources.push_back(name);
            }
            walk(node->psChild);
        }
    };
    walk(root);
    CPLDestroyXMLNode(root);
    if (raw) {
        error = path + ": a VRT band that reads the raw bytes of another file is not read";
        return false;
    }
    for (const std::string& source : sources) {
        if (!networkAllowed && isNetworkRasterPath(source)) {
            error = path + ": its source " + source +
                    " lies on the network; --allow-network-rasters reads it";
            return false;
        }
        if (depth >= 8) {
            error = path + ": its VRT sources nest too deep";
            return false;
        }
        // A source that is itself a VRT is checked in turn; GDAL would wait
        // on a pipe for ever.
        VSIStatBufL info;
        if (!source.starts_with("/vsi") && VSIStatL(source.c_str(), &info) == 0 &&
            !VSI_ISREG(info.st_mode)) {
            error = path + ": its source " + source + " is not a regular file";
            return false;
        }
        if (GDALDatasetUniquePtr inner = openRaster(source))
            if (!checkVrtSources(source, *inner, error, depth + 1))
                return false;
    }
    return true;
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

// The heights that a band's stored samples stand for: offset + scale x
// sample, as the band declares them (a 16-bit heightmap over a range).
class Unscaling {
public:
    explicit Unscaling(GDALRasterBand& band) {
        int hasScale = 0, hasOffset = 0;
        const double s = band.GetScale(&hasScale), o = band.GetOffset(&hasOffset);
        if (hasScale && std::isfinite(s) && s != 0)
            scale = s;
        if (hasOffset && std::isfinite(o))
            offset = o;
    }
    bool scaled() const { return scale != 1 || offset != 0; }
    double operator()(double sample) const { return offset + scale * sample; }

private:
    double scale = 1, offset = 0;
};

bool describe(const std::string& path, RasterInfo& info, std::string& error, bool* notRaster,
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
        if (const char* unit = band->GetUnitType())
            info.heightUnit = unit;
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
    if (!checkHeightRaster(path, *ds, error) || !checkVrtSources(path, *ds, error))
        return false;
    if (withHeights) {
        const bool approximate = info.width * info.height > int64_t(4096) * 4096;
        std::array<double, 2> range{};
        GDALRasterBand* band = ds->GetRasterBand(1);
        if (band->ComputeRasterMinMax(approximate, range.data()) == CE_None) {
            const Unscaling unscale(*band);
            range = {unscale(range[0]), unscale(range[1])};
            if (range[0] > range[1])
                std::swap(range[0], range[1]);
            info.heights = range;
        }
    }
    return true;
}

bool readHeights(const std::string& path, RasterWindow w, int32_t side, RasterHeights& out,
                 std::string& error) {
    QuietErrors quiet;
    GDALDatasetUniquePtr ds = openRaster(path);
    if (!ds) {
        error = path + ": not a raster that GDAL can open" + QuietErrors::detail();
        return false;
    }
    if (!checkHeightRaster(path, *ds, error) || !checkVrtSources(path, *ds, error))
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
    // The ASCII grids find a row through the rows above it, and when one of
    // those cannot be read, their driver goes back over all rows above it
    // again for every row after it: time that doubles with each row (a
    // truncated grid read from its 30th row takes minutes). Read one by one
    // from the first, each row is found once and the first that fails ends
    // the read.
    const std::string_view driver = ds->GetDriverName();
    if (driver == "AAIGrid" || driver == "GRASSASCIIGrid" || driver == "ISG") {
        std::vector<float> row(static_cast<size_t>(width));
        for (int64_t y = 0; y < w.y0; ++y)
            if (band->RasterIO(GF_Read, 0, int(y), int(width), 1, row.data(), int(width), 1,
                               GDT_Float32, 0, 0, nullptr) != CE_None) {
                error = path + ": read error" + QuietErrors::detail();
                return false;
            }
    }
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
    if (const Unscaling unscale(*band); unscale.scaled())
        for (float& h : out.heights)
            h = float(unscale(h));
    auto [lo, hi] = std::minmax_element(out.heights.begin(), out.heights.end());
    out.minHeight = *lo;
    out.maxHeight = *hi;
    return true;
}

bool ellipsoid(const std::string& crs, double& semiMajor, double& inverseFlattening) {
    QuietErrors quiet;
    OGRSpatialReference srs;
    if (srs.importFromWkt(crs.c_str()) != OGRERR_NONE)
        return false;
    OGRErr ea = OGRERR_NONE, ef = OGRERR_NONE;
    const double a = srs.GetSemiMajor(&ea), f = srs.GetInvFlattening(&ef);
    if (ea != OGRERR_NONE || !(a > 0))
        return false;
    semiMajor = a;
    inverseFlattening = ef == OGRERR_NONE ? f : 0;
    return true;
}

GDALDataType gdalType(RasterSampleType type) {
    switch (type) {
    case RasterSampleType::Byte:
        return GDT_Byte;
    case RasterSampleType::UInt16:
        return GDT_UInt16;
    case RasterSampleType::Float32:
        break;
    }
    return GDT_Float32;
}

// Made in memory by GDAL; the bytes go to store, so that the file itself is
// written (and replaced only when complete) by the caller.
bool makeGeoTiff(const GeoTiffImage& image, const StoreFileBytes& store, std::string& error) {
    initialiseGdal();
    QuietErrors quiet;
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!gtiff) {
        error = "GDAL has no GeoTIFF driver";
        return false;
    }
    const int32_t n = image.n;
    const GDALDataType type = gdalType(image.type);
    const Georeference* geo = image.georeference;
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
            if (image.noData)
                band->SetNoDataValue(*image.noData);
            if (image.description)
                band->SetDescription(image.description);
            if (image.unit)
                band->SetUnitType(image.unit);
            if (image.about)
                ds->SetMetadataItem("TIFFTAG_IMAGEDESCRIPTION", image.about);
            const int pixelBytes = GDALGetDataTypeSizeBytes(type);
            ok = band->RasterIO(GF_Write, 0, 0, n, n, const_cast<void*>(image.first), n, n, type,
                                pixelBytes, GSpacing(image.lineBytes), nullptr) == CE_None;
            ds->FlushCache(true);
        }
        ok = ok && !quiet.failed();
    }
    lock.unlock();
    vsi_l_offset length = 0;
    GByte* bytes = ok ? VSIGetMemFileBuffer(memory.c_str(), &length, FALSE) : nullptr;
    std::string reason;
    if (bytes) {
        ok = store(bytes, size_t(length), reason);
    } else {
        ok = false;
        reason = "GDAL could not make the GeoTIFF" + QuietErrors::detail();
    }
    VSIUnlink(memory.c_str());
    if (!ok)
        error = reason.empty() ? "write error" : reason;
    return ok;
}

bool makeCog(const std::string& source, const std::string& target, std::string& error) {
    initialiseGdal();
    QuietErrors quiet;
    GDALDriver* cog = GetGDALDriverManager()->GetDriverByName("COG");
    if (!cog) {
        error = "GDAL has no COG driver";
        return false;
    }
    GDALDatasetUniquePtr in(GDALDataset::Open(source.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!in) {
        error = "GDAL cannot open " + source + QuietErrors::detail();
        return false;
    }
    CPLStringList options;
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("PREDICTOR", "YES");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
    options.SetNameValue("NUM_THREADS", "ALL_CPUS");
    GDALDatasetUniquePtr out(
        cog->CreateCopy(target.c_str(), in.get(), FALSE, options.List(), nullptr, nullptr));
    const bool ok = out && !quiet.failed();
    out.reset();
    if (!ok) {
        VSIUnlink(target.c_str());
        error = "GDAL could not make the Cloud-Optimised GeoTIFF" + QuietErrors::detail();
    }
    return ok;
}

const RasterOperations operations{describe,    readHeights,  ellipsoid,
                                  makeGeoTiff, allowNetwork, makeCog};

} // namespace

} // namespace vantrel

extern "C" __attribute__((visibility("default"))) const vantrel::RasterOperations*
vantrelRasterOperations() {
    return &vantrel::operations;
}
