/*
 * Loads a square grid of heights from a greyscale PNG or a headerless .r32 file and reads it back,
 * interpolated, at world points. readHeightmap picks the reader by suffix or signature; both
 * readers fill the Heightmap and end in finishHeightmap, which records the extremes and refuses
 * values that are not finite. A failure returns false with a message that starts with the path,
 * and the map may then be partly filled. HeightmapSource lays a loaded map over a square area
 * given by its centre and size, with image row 0 at the largest Z.
 */
#include "host/heightmap.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vantrel::cli {

namespace {

static_assert(std::endian::native == std::endian::little,
              ".r32 files are read straight into memory; a big-endian host must swap");

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Ignores the case of s only, so suffix must be given in lower case: "MAP.R32" matches ".r32".
bool hasSuffix(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != suffix[i])
            return false;
    return true;
}

// Everything the PNG reader owns lives outside the frame that calls setjmp,
// so that a longjmp from libpng's error handler skips no destructor.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::jmp_buf jump;
    // Stays empty when a step fails without libpng reporting an error; readPng then leaves out the
    // bracketed detail.
    char message[200] = "";
    uint32_t width = 0, height = 0;
    int bitDepth = 0;
    int colourType = 0;

    // Runs on every way out of readPng, also after a failed create: libpng returns at once when
    // png is null.
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// libpng requires that its error handler does not return. The text is copied first, cut to 199
// characters, because libpng's own buffer may not outlive the jump.
void onPngError(png_structp png, png_const_charp text) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", text);
    std::longjmp(reader->jump, 1);
}

// With a null handler libpng would print its warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

enum class PngResult { Read, Failed, NotGrey, NotSquare };

// Reads the header and, for a square greyscale image, its pixels (8 or 16
// bits). No C++ object with a destructor may be created in this frame.
PngResult readPngPixels(FILE* file, PngReader& r) {
    // The address of r comes back in onPngError through png_get_error_ptr, so r must stay where it
    // is while png lives.
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onPngError, onPngWarning);
    if (!r.png)
        return PngResult::Failed;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return PngResult::Failed;
    // An error in any libpng call below lands here a second time, with a value other than zero.
    if (setjmp(r.jump))
        return PngResult::Failed;
    png_init_io(r.png, file);
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    r.bitDepth = png_get_bit_depth(r.png, r.info);
    r.colourType = png_get_color_type(r.png, r.info);
    if (r.colourType != PNG_COLOR_TYPE_GRAY)
        return PngResult::NotGrey;
    if (r.width != r.height)
        return PngResult::NotSquare;
    // Scales to the full 8-bit range as well as widening: a 1-bit sample of 1 becomes 255, so
    // readPng needs just two sample sizes.
    if (r.bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(r.png);
    png_set_interlace_handling(r.png);
    // Applies the transformations requested above. The bit depth is read again afterwards because
    // readPng sizes its rows from it; a 4-bit image now reports 8.
    png_read_update_info(r.png, r.info);
    r.bitDepth = png_get_bit_depth(r.png, r.info);
    return PngResult::Read;
}

// Needs its own setjmp, since the frame that readPngPixels marked has returned and may not be
// jumped to. The caller must have sized pixels and rows; png_read_end also makes damage after the
// last row count as a failure.
PngResult readPngRows(PngReader& r) {
    if (setjmp(r.jump))
        return PngResult::Failed;
    png_read_image(r.png, r.rows.data());
    png_read_end(r.png, nullptr);
    return PngResult::Read;
}

bool finishHeightmap(const std::string& path, Heightmap& map, std::string& error) {
    // Both readers deliver at least one height, so the iterators can be dereferenced. The extremes
    // are those of the heights found, not the ends of the requested range.
    auto [lo, hi] = std::minmax_element(map.heights.begin(), map.heights.end());
    map.minHeight = *lo;
    map.maxHeight = *hi;
    for (size_t i = 0; i < map.heights.size(); ++i)
        if (!std::isfinite(map.heights[i])) {
            // Heights are stored row by row: with side 4, index 9 is column 1, row 2.
            error = path + ": the height at column " + std::to_string(i % size_t(map.side)) +
                    ", row " + std::to_string(i / size_t(map.side)) + " is not a finite number";
            return false;
        }
    return true;
}

bool readPng(const std::string& path, FILE* file, HeightRange range, Heightmap& map,
             std::string& error) {
    PngReader r;
    PngResult result = readPngPixels(file, r);
    if (result == PngResult::NotGrey) {
        error = path + (r.colourType == PNG_COLOR_TYPE_GRAY_ALPHA
                            ? ": a greyscale PNG with alpha; a plain greyscale PNG is read"
                            : ": a colour PNG; a greyscale PNG is read");
        return false;
    }
    if (result == PngResult::NotSquare) {
        error = path + ": the image is " + std::to_string(r.width) + " x " +
                std::to_string(r.height) + " pixels; the heightmap must be square";
        return false;
    }
    if (result == PngResult::Read) {
        // One grey channel, so a row of 1024 samples takes 1024 bytes at 8 bits and 2048 at 16.
        // The buffers are allocated here, between the two setjmp frames, so that no jump can cross
        // a resize.
        const size_t side = r.width, rowBytes = side * size_t(r.bitDepth / 8);
        r.pixels.resize(rowBytes * side);
        r.rows.resize(side);
        for (size_t y = 0; y < side; ++y)
            r.rows[y] = r.pixels.data() + y * rowBytes;
        result = readPngRows(r);
    }
    if (result != PngResult::Read) {
        error = path + ": not a readable PNG image" +
                (r.message[0] ? std::string(" (") + r.message + ")" : std::string());
        return false;
    }

    map.side = int32_t(r.width);
    map.fromPng = true;
    map.heights.resize(size_t(r.width) * r.width);
    const double maxSample = r.bitDepth == 16 ? 65535.0 : 255.0;
    const double span = range.hi - range.lo;
    for (size_t i = 0; i < map.heights.size(); ++i) {
        // PNG stores 16-bit samples with the high byte first: the bytes 0x12 0x34 give 4660.
        double s = r.bitDepth == 16 ? double(r.pixels[2 * i] << 8 | r.pixels[2 * i + 1])
                                    : double(r.pixels[i]);
        // Sample s of the full scale maps linearly onto lo .. hi; at 0:65535
        // a 16-bit sample reads as itself.
        map.heights[i] = float(range.lo + span * s / maxSample);
    }
    return finishHeightmap(path, map, error);
}

bool readRaw(const std::string& path, FILE* file, Heightmap& map, std::string& error) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        error = path + ": cannot determine the file's size";
        return false;
    }
    long bytes = std::ftell(file);
    std::rewind(file);
    // The file has no header, so its size alone gives the side: 64 bytes are 16 cells, side 4. 48
    // bytes are 12 cells; the root rounds to 3, and 3 * 3 is not 12, so the file is refused. A
    // failed ftell gives -1 and is refused too.
    size_t cells = bytes > 0 ? size_t(bytes) / 4 : 0;
    size_t side = size_t(std::llround(std::sqrt(double(cells))));
    if (bytes <= 0 || size_t(bytes) % 4 != 0 || side * side != cells) {
        error = path + ": " + std::to_string(bytes) +
                " bytes are not a square number of four-byte cells";
        return false;
    }
    map.side = int32_t(side);
    map.fromPng = false;
    map.heights.resize(cells);
    if (std::fread(map.heights.data(), 4, cells, file) != cells) {
        error = path + ": read error";
        return false;
    }
    return finishHeightmap(path, map, error);
}

} // namespace

bool readHeightmap(const std::string& path, HeightRange range, Heightmap& map, std::string& error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Raw heights carry no signature, so they are known by name only; a PNG is known by its
    // content, whatever its name. The range does not apply to raw heights, which are taken as they
    // stand.
    if (hasSuffix(path, ".r32"))
        return readRaw(path, file.get(), map, error);
    unsigned char signature[8] = {};
    size_t got = std::fread(signature, 1, 8, file.get());
    if (got != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        error = path + ": neither a PNG image nor a .r32 file";
        return false;
    }
    // libpng is not told that the signature has been consumed, so it must find it again at the
    // start.
    std::rewind(file.get());
    return readPng(path, file.get(), range, map, error);
}

// A .r32 name is accepted without opening the file; whether it exists and is square shows only in
// readHeightmap.
bool readsAsHeightmap(const std::string& path) {
    if (hasSuffix(path, ".r32"))
        return true;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char signature[8] = {};
    return file && std::fread(signature, 1, 8, file.get()) == 8 &&
           png_sig_cmp(signature, 0, 8) == 0;
}

// Each sample covers a cell of size / side: a map of side 4 over 1000 units centred on 0 has its
// left edge at -500 and a spacing of 250.
HeightmapSource::HeightmapSource(const Heightmap& m, double centreX, double centreZ, double size)
    : map(m), left(centreX - size * 0.5), bottom(centreZ - size * 0.5),
      sampleSpacing(size / double(m.side)) {}

namespace {

// Splits a continuous sample coordinate into the lower sample and the weight
// of the upper one. The world points carry the rounding of single precision,
// so a coordinate within 1/1000 of a sample is taken as that sample: a
// heightmap read at its own resolution comes back exactly.
inline void splitCoordinate(double u, int32_t last, int32_t& i, float& weight) {
    // An area of no size gives no coordinate at all (0 / 0): the first sample.
    u = u > 0 ? std::min(u, double(last)) : 0.0;
    // u = 2.25 gives sample 2 with weight 0.25; u = 2.9995 snaps to sample 3 with weight 0.
    // Coordinates beyond the map are already clamped, so the edge samples extend outwards.
    double base = std::floor(u);
    double f = u - base;
    i = int32_t(base);
    if (f < 1e-3) {
        f = 0;
    } else if (f > 1.0 - 1e-3) {
        f = 0;
        i = std::min(i + 1, last);
    }
    weight = float(f);
}

} // namespace

// Interpolates bilinearly at n points that share one z, so the row is split once and only the
// columns vary. The xs may come in any order.
void HeightmapSource::sampleRow(const float* xs, int32_t n, float z, float* out) const {
    const int32_t side = map.side;
    const int32_t last = side - 1;
    // Grid row of the heightmap counted from the smallest Z; the image runs
    // the other way.
    int32_t row;
    float fz;
    // Samples sit at the centres of their cells, hence the half: in the example of side 4 over
    // 1000 units, -375 gives 125 / 250 - 0.5 = 0, the first sample.
    splitCoordinate((double(z) - bottom) / sampleSpacing - 0.5, last, row, fz);
    const int32_t upper = std::min(row + 1, last);
    // Turns the image over: with side 4, grid row 0 is image row 3. At the last row far equals
    // near.
    const float* near = map.heights.data() + size_t(last - row) * size_t(side);
    const float* far = map.heights.data() + size_t(last - upper) * size_t(side);
    for (int32_t c = 0; c < n; ++c) {
        int32_t col;
        float fx;
        splitCoordinate((double(xs[c]) - left) / sampleSpacing - 0.5, last, col, fx);
        const int32_t next = std::min(col + 1, last);
        // Weights of zero select one sample exactly.
        float a = fx == 0 ? near[col] : near[col] + (near[next] - near[col]) * fx;
        // Skipping the product also matters for extreme heights, whose difference can overflow to
        // infinity, and infinity times zero is not a number.
        float b = fx == 0 ? far[col] : far[col] + (far[next] - far[col]) * fx;
        out[c] = fz == 0 ? a : a + (b - a) * fz;
    }
}

} // namespace vantrel::cli
