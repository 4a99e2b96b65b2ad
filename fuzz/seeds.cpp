// Writes the seed corpora of the fuzz targets: small valid files of every
// layout each reader knows, from which the fuzzers mutate.
//
//   fuzz_seeds DIR   writes DIR/datafile_fuzz/, DIR/png_fuzz/, DIR/r32_fuzz/,
//                    DIR/raster_fuzz/, DIR/update_answer_fuzz/
#include "host/log.h"
#include "io/datafile.h"
#include "io/png.h"
#include "session/classes.h"

#include <gdal_priv.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// A file that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false. A seed from an earlier run is replaced whole.
bool writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// The four bytes of x in the host's own order: i32(2) is 02 00 00 00 on a little-endian machine.
std::string i32(int32_t x) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &x, 4);
    return s;
}

// A layer of n with a different value in every cell of every stored grid.
void fill(LandscapeLayer& layer, bool rivers) {
    const int32_t n = layer.resolution;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            // The cell's row-major index. At n = 4 it runs from 0 to 15, so the heights are 100 to
            // 115 and the source heights 90 to 105.
            const float i = float(x + y * n);
            layer.height.set(x, y, 100.0f + i);
            layer.sourceHeight->set(x, y, 90.0f + i);
            // At n = 4 the largest flow is 3 * 7 + 3 * 300 = 921, which needs both bytes of the
            // sample.
            layer.flow.set(x, y, uint16_t(x * 7 + y * 300));
            layer.deposition.set(x, y, i * 0.125f);
            layer.wear.set(x, y, i * 0.25f);
            // At n = 4 the largest value is 9 + 111 = 120. A much larger n would wrap at 256 and
            // repeat values.
            layer.streamline->set(x, y, uint8_t(x * 3 + y * 37));
        }
    // The water surface is asked for only with rivers, and only row 0 gets values, each 5 below
    // the height of its cell.
    if (rivers)
        for (int32_t x = 0; x < n; ++x)
            layer.ensureWaterSurface().set(x, 0, 95.0f + float(x));
}

bool dataFiles(const fs::path& dir) {
    bool ok = true;
    for (bool rivers : {false, true}) {
        session::DataFileResult node;
        node.erosion.resolution = 4;
        node.layer = std::make_unique<LandscapeLayer>(0, 4);
        // The erosion gets a plain pointer to the layer that node.layer owns, so the layer has to
        // be made first and stay in place until the file is written.
        node.erosion.layer = node.layer.get();
        fill(*node.layer, rivers);
        node.rivers = rivers;
        // The write stands before "&& ok", so a failure is remembered but the remaining files are
        // still written.
        ok = writeErosionData(node, (dir / (rivers ? "river.erd" : "fluvial.erd")).string()) && ok;
    }
    // Version 1 at N = 2: the six sections in fixed order, no end byte.
    std::string v1 = i32(1) + i32(2);
    // Four cells take 16 bytes as floats, 8 in section F at two bytes each and 4 in section L at
    // one. Each section is filled with its own marker letter, and the file comes to 8 + 6 + 76 =
    // 90 bytes.
    for (char marker : std::string("HSFDWL"))
        v1 += marker + std::string(marker == 'F' ? 8 : marker == 'L' ? 4 : 16, char(marker));
    ok = writeBytes(dir / "version1.erd", v1) && ok;
    // Version 2 at N = 2 with its sections in another order, one of them
    // twice and most missing: the streamline, the heights twice, the end.
    std::string v2 = i32(2) + i32(2) + 'L' + std::string(4, '\x05');
    // The two height sections differ in their fill, so the heights read show which of them was
    // kept.
    for (char fill : {'\x41', '\x42'})
        v2 += 'H' + std::string(16, fill);
    ok = writeBytes(dir / "reordered.erd", v2 + '\0') && ok;
    // Unversioned at N = 3: N, then the raw cells of five grids; and one that
    // ends after its heights.
    ok = writeBytes(dir / "unversioned.erd", i32(3) + std::string(18 * 9, '\x40')) && ok;
    // 4 + 36 = 40 bytes, where the full file above has 4 + 162 = 166.
    ok = writeBytes(dir / "unversioned-short.erd", i32(3) + std::string(4 * 9, '\x40')) && ok;
    return ok;
}

// A greyscale (or RGB) image written with libpng as given.
bool png(const fs::path& path, uint32_t side, int bitDepth, int colourType, int interlace,
         bool withText) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(write);
    const int channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    // Rounded up to whole bytes: 7 samples of 4 bits are 28 bits and take 4 bytes.
    const size_t rowBytes = (size_t(side) * size_t(channels) * size_t(bitDepth) + 7) / 8;
    std::vector<uint8_t> pixels(rowBytes * side);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 37 + i / rowBytes * 11);
    std::vector<png_bytep> rows(side);
    // The row pointers lead into pixels, which must not be resized before the image is written.
    for (uint32_t y = 0; y < side; ++y)
        rows[y] = pixels.data() + y * rowBytes;
    // An error in libpng after this point jumps back here. Both vectors are made before it, so the
    // jump passes over no destructor and the return frees them.
    if (setjmp(png_jmpbuf(write))) {
        png_destroy_write_struct(&write, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(write, file);
    png_set_IHDR(write, info, side, side, bitDepth, colourType, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The text must be set before png_write_info, which writes it ahead of the image data.
    if (withText) {
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_zTXt;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>("heights in metres");
        png_set_text(write, info, &text, 1);
    }
    png_write_info(write, info);
    png_write_image(write, rows.data());
    png_write_end(write, nullptr);
    png_destroy_write_struct(&write, &info);
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    return std::fclose(file) == 0;
}

bool pngFiles(const fs::path& dir) {
    const int grey = PNG_COLOR_TYPE_GRAY, none = PNG_INTERLACE_NONE;
    return png(dir / "grey8.png", 6, 8, grey, none, false) &&
           png(dir / "grey16.png", 5, 16, grey, none, true) &&
           png(dir / "grey16-interlaced.png", 9, 16, grey, PNG_INTERLACE_ADAM7, false) &&
           png(dir / "grey1.png", 8, 1, grey, none, false) &&
           png(dir / "grey4-interlaced.png", 7, 4, grey, PNG_INTERLACE_ADAM7, false) &&
           png(dir / "rgb8.png", 3, 8, PNG_COLOR_TYPE_RGB, none, false);
}

bool rawFiles(const fs::path& dir) {
    const float cells[9] = {0, 1.5f, -2, 1000, 3, 4, 5, 6, 7};
    // The first 16 bytes are the four cells 0, 1.5, -2 and 1000; 36 bytes are all nine.
    return writeBytes(dir / "2x2.r32", std::string(reinterpret_cast<const char*>(cells), 16)) &&
           writeBytes(dir / "3x3.r32", std::string(reinterpret_cast<const char*>(cells), 36));
}

// GeoTIFF files made with GDAL (the text rasters and the crafted VRTs are
// files of seeds/raster_fuzz/), and a PNG, which GDAL reads too.
bool geoTiff(const fs::path& path, const std::array<double, 6>& transform, const char* wkt,
             std::optional<double> noData, GDALDataType type) {
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!gtiff)
        return false;
    // The dataset is closed when ds goes out of scope, which completes the file.
    GDALDatasetUniquePtr ds(gtiff->Create(path.c_str(), 4, 4, 1, type, nullptr));
    if (!ds)
        return false;
    // A copy, because SetGeoTransform takes a pointer to non-const values.
    std::array<double, 6> t = transform;
    ds->SetGeoTransform(t.data());
    if (wkt)
        ds->SetProjection(wkt);
    GDALRasterBand* band = ds->GetRasterBand(1);
    if (noData)
        band->SetNoDataValue(*noData);
    float cells[16];
    // 100 + 10 * column + row: column 3 of row 2 holds 132. The no-data value 103 that rasterFiles
    // passes matches exactly one cell, column 0 of row 3.
    for (int i = 0; i < 16; ++i)
        cells[i] = 100.0f + float(i % 4 * 10 + i / 4);
    // The buffer is float32 whatever the band's type; GDAL converts it, and whole numbers lose
    // nothing as Int16.
    return band->RasterIO(GF_Write, 0, 0, 4, 4, cells, 4, 4, GDT_Float32, 0, 0, nullptr) == CE_None;
}

bool rasterFiles(const fs::path& dir) {
    // The drivers must be registered before geoTiff asks for one by name.
    GDALAllRegister();
    const char* wgs84 = "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
                        "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\","
                        "0.0174532925199433]]";
    // Left edge, pixel width, 0, top edge, 0, negative pixel height. Four pixels of 30 reach from
    // 500000 to 500120 and from 3800120 down to 3800000.
    const std::array<double, 6> metres{500000, 30, 0, 3800120, 0, -30};
    return geoTiff(dir / "projected.tif", metres, nullptr, std::nullopt, GDT_Float32) &&
           geoTiff(dir / "geographic.tif", {-119, 0.25, 0, 34.5, 0, -0.25}, wgs84, std::nullopt,
                   GDT_Int16) &&
           geoTiff(dir / "no-data.tif", metres, nullptr, 103.0, GDT_Float32) &&
           png(dir / "grey16.png", 5, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, false);
}

// Answers of the update service in the target's form: the status in two
// bytes, little-endian, then pieces of the body behind a byte of length.
bool updateAnswers(const fs::path& dir) {
    auto answer = [](int status, std::initializer_list<std::string> pieces) {
        // 302 is 0x012e and becomes 2e 01.
        std::string bytes{char(status & 0xff), char(status >> 8)};
        // One byte holds the length, so a piece may have at most 255 bytes.
        for (const std::string& piece : pieces)
            bytes += char(piece.size()) + piece;
        return bytes;
    };
    // The target expects a newer version only for status 200 with ">" as the body's first byte. An
    // empty first piece delays that byte, and the redirect and error page carry it under another
    // status.
    return writeBytes(dir / "newer", answer(200, {">"})) &&
           writeBytes(dir / "newer-in-pieces", answer(200, {"", ">1.", "", "2.0"})) &&
           writeBytes(dir / "current", answer(200, {"<none>"})) &&
           writeBytes(dir / "empty", answer(200, {})) &&
           writeBytes(dir / "redirect", answer(302, {">"})) &&
           writeBytes(dir / "error-page", answer(500, {"><html>"}));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    // Drops the library's messages, leaving stderr to this program's own.
    trSetMessageSink([](trMessageKind, std::string_view) {});
    const fs::path root(argv[1]);
    struct Corpus {
        const char* target;
        bool (*write)(const fs::path&);
    };
    for (Corpus c : {Corpus{"datafile_fuzz", dataFiles}, Corpus{"png_fuzz", pngFiles},
                     Corpus{"r32_fuzz", rawFiles}, Corpus{"raster_fuzz", rasterFiles},
                     Corpus{"update_answer_fuzz", updateAnswers}}) {
        const fs::path dir = root / c.target;
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The error code is tested, not the result, which is also false for a folder that already
        // exists. The first corpus that fails ends the run.
        if (ec || !c.write(dir)) {
            std::fprintf(stderr, "fuzz_seeds: cannot write the seeds in %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
