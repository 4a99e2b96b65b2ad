// Rasters made by the tests through GDAL's own API, and read back with it:
// small files of any format GDAL writes, with or without a georeference and a
// no-data value.
#pragma once

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// GDAL registers its drivers under two of its own mutexes taken in either
// order, once, on one thread; reports from inside the library are its own.
// Weak: the library's reader may bring the same.
extern "C" __attribute__((weak, used)) const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}
#endif

namespace vantrel::test {

struct TestRaster {
    int width = 0, height = 0;
    std::vector<double> values; // row by row, top row first
    GDALDataType type = GDT_Float32;
    const char* driver = "GTiff";
    std::optional<std::array<double, 6>> transform;
    int epsg = 0; // 0: no coordinate system
    std::optional<double> noData;
    int bands = 1;
};

inline TestRaster testRaster(int width, int height, std::vector<double> values,
                             GDALDataType type = GDT_Float32) {
    TestRaster r;
    r.width = width;
    r.height = height;
    r.values = std::move(values);
    r.type = type;
    return r;
}

// UTM zone 11 north over the Big Tujunga basin: 30 m pixels, north up.
inline std::array<double, 6> tujungaTransform() {
    return {380000, 30, 0, 3805000, 0, -30};
}

inline void initialiseTestGdal() {
    static bool done = [] {
        GDALAllRegister();
        return true;
    }();
    (void)done;
}

// Made in memory, then copied into the format: every GDAL writer supports the
// copy, not all of them creation.
inline bool writeTestRaster(const std::string& path, const TestRaster& r) {
    initialiseTestGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver* target = GetGDALDriverManager()->GetDriverByName(r.driver);
    if (!mem || !target)
        return false;
    GDALDatasetUniquePtr ds(mem->Create("", r.width, r.height, r.bands, r.type, nullptr));
    if (!ds)
        return false;
    if (r.transform) {
        std::array<double, 6> t = *r.transform;
        ds->SetGeoTransform(t.data());
    }
    if (r.epsg) {
        OGRSpatialReference srs;
        srs.importFromEPSG(r.epsg);
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        ds->SetSpatialRef(&srs);
    }
    for (int b = 1; b <= r.bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        if (r.noData)
            band->SetNoDataValue(*r.noData);
        std::vector<double> values = r.values;
        if (!values.empty() && band->RasterIO(GF_Write, 0, 0, r.width, r.height, values.data(),
                                              r.width, r.height, GDT_Float64, 0, 0) != CE_None)
            return false;
    }
    GDALDatasetUniquePtr out(
        target->CreateCopy(path.c_str(), ds.get(), FALSE, nullptr, nullptr, nullptr));
    return out != nullptr;
}

struct ReadBack {
    int width = 0, height = 0;
    std::vector<double> values; // band 1, top row first
    std::array<double, 6> transform{};
    bool georeferenced = false;
    std::string crs; // WKT
    std::optional<double> noData;
    GDALDataType type = GDT_Unknown;
    std::string compression;
    int blockWidth = 0, blockHeight = 0;
    std::string description;
    std::string unit;  // of band 1
    std::string about; // TIFFTAG_IMAGEDESCRIPTION
    std::optional<double> scale, offset;
    bool ok = false;
};

inline ReadBack readTestRaster(const std::string& path) {
    initialiseTestGdal();
    ReadBack r;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds || ds->GetRasterCount() < 1)
        return r;
    r.width = ds->GetRasterXSize();
    r.height = ds->GetRasterYSize();
    r.georeferenced = ds->GetGeoTransform(r.transform.data()) == CE_None;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        char* wkt = nullptr;
        srs->exportToWkt(&wkt);
        r.crs = wkt ? wkt : "";
        CPLFree(wkt);
    }
    GDALRasterBand* band = ds->GetRasterBand(1);
    int has = 0;
    double noData = band->GetNoDataValue(&has);
    if (has)
        r.noData = noData;
    r.type = band->GetRasterDataType();
    band->GetBlockSize(&r.blockWidth, &r.blockHeight);
    if (const char* c = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"))
        r.compression = c;
    r.description = band->GetDescription();
    r.unit = band->GetUnitType();
    if (const char* about = ds->GetMetadataItem("TIFFTAG_IMAGEDESCRIPTION"))
        r.about = about;
    int hasScale = 0, hasOffset = 0;
    const double scale = band->GetScale(&hasScale), offset = band->GetOffset(&hasOffset);
    if (hasScale)
        r.scale = scale;
    if (hasOffset)
        r.offset = offset;
    r.values.resize(size_t(r.width) * size_t(r.height));
    r.ok = band->RasterIO(GF_Read, 0, 0, r.width, r.height, r.values.data(), r.width, r.height,
                          GDT_Float64, 0, 0) == CE_None;
    return r;
}

// Whether two coordinate systems given as WKT are the same.
inline bool sameCrs(const std::string& a, const std::string& b) {
    OGRSpatialReference sa, sb;
    return sa.importFromWkt(a.c_str()) == OGRERR_NONE &&
           sb.importFromWkt(b.c_str()) == OGRERR_NONE && sa.IsSame(&sb);
}

} // namespace vantrel::test
