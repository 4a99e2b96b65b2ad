// Writes the seed corpora of the fuzz targets: small valid files of every
// layout each reader knows, from which the fuzzers mutate.
//
//   fuzz_seeds DIR   writes DIR/datafile_fuzz/, DIR/png_fuzz/, DIR/r32_fuzz/
#include "host/log.h"
#include "io/datafile.h"
#include "io/png.h"
#include "session/classes.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

bool writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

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
            const float i = float(x + y * n);
            layer.height.set(x, y, 100.0f + i);
            layer.sourceHeight->set(x, y, 90.0f + i);
            layer.flow.set(x, y, uint16_t(x * 7 + y * 300));
            layer.deposition.set(x, y, i * 0.125f);
            layer.wear.set(x, y, i * 0.25f);
            layer.streamline->set(x, y, uint8_t(x * 3 + y * 37));
        }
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
        node.erosion.layer = node.layer.get();
        fill(*node.layer, rivers);
        node.rivers = rivers;
        ok = writeErosionData(node, (dir / (rivers ? "river.erd" : "fluvial.erd")).string()) && ok;
    }
    // Version 1 at N = 2: the six sections in fixed order, no end byte.
    std::string v1 = i32(1) + i32(2);
    for (char marker : std::string("HSFDWL"))
        v1 += marker + std::string(marker == 'F' ? 8 : marker == 'L' ? 4 : 16, char(marker));
    ok = writeBytes(dir / "version1.erd", v1) && ok;
    // Unversioned at N = 3: N, then the raw cells of five grids.
    ok = writeBytes(dir / "unversioned.erd", i32(3) + std::string(18 * 9, '\x40')) && ok;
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
    const size_t rowBytes = (size_t(side) * size_t(channels) * size_t(bitDepth) + 7) / 8;
    std::vector<uint8_t> pixels(rowBytes * side);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 37 + i / rowBytes * 11);
    std::vector<png_bytep> rows(side);
    for (uint32_t y = 0; y < side; ++y)
        rows[y] = pixels.data() + y * rowBytes;
    if (setjmp(png_jmpbuf(write))) {
        png_destroy_write_struct(&write, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(write, file);
    png_set_IHDR(write, info, side, side, bitDepth, colourType, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    return writeBytes(dir / "2x2.r32", std::string(reinterpret_cast<const char*>(cells), 16)) &&
           writeBytes(dir / "3x3.r32", std::string(reinterpret_cast<const char*>(cells), 36));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    trSetMessageSink([](trMessageKind, std::string_view) {});
    const fs::path root(argv[1]);
    struct Corpus {
        const char* target;
        bool (*write)(const fs::path&);
    };
    for (Corpus c : {Corpus{"datafile_fuzz", dataFiles}, Corpus{"png_fuzz", pngFiles},
                     Corpus{"r32_fuzz", rawFiles}}) {
        const fs::path dir = root / c.target;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !c.write(dir)) {
            std::fprintf(stderr, "fuzz_seeds: cannot write the seeds in %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
