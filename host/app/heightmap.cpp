#include "host/app/heightmap.h"

#include "io/regular_file.h"

#include <png.h>
#include <unistd.h>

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

bool hasSuffix(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != suffix[i])
            return false;
    return true;
}

// The largest side a heightmap may have: a 16-bit elevation model of 65536 a
// side is 8 GiB of samples, which a user may well have; beyond it a header is
// more likely damaged than real.
constexpr uint32_t largestSide = largestHeightmapSide;

// Deflate turns at most 1032 bytes out of one compressed byte (a run of
// 258-byte matches at one bit each for length and distance); a little more
// covers the stream's first bytes.
constexpr uint64_t largestInflation = 1032;
constexpr uint64_t inflationSlack = 1 << 16;

// Ancillary chunks of libpng's own that a heightmap has no use for; they are
// skipped unread, so that none of them can make the reader allocate.
constexpr png_byte ignoredChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                     "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0tRNS\0zTXt";

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// What the chunks of a PNG file say before libpng reads it: the size its
// header declares and the bytes of compressed image data, the IDAT chunks up
// to IEND as far as they lie inside the file.
struct PngChunks {
    uint32_t width = 0, height = 0; // 0 when the first chunk is no header
    uint64_t compressed = 0;
};

// Walks the chunks from the signature on; leaves the file at its start.
PngChunks scanPngChunks(FILE* file) {
    PngChunks chunks;
    if (std::fseek(file, 0, SEEK_END) != 0)
        return chunks;
    const long size = std::ftell(file);
    long at = 8; // past the signature
    while (size >= 0 && at + 8 <= size) {
        uint8_t header[16];
        if (std::fseek(file, at, SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8)
            break;
        const uint64_t length = bigEndian32(header);
        if (at == 8 && length == 13 && std::memcmp(header + 4, "IHDR", 4) == 0 &&
            std::fread(header + 8, 1, 8, file) == 8) {
            chunks.width = bigEndian32(header + 8);
            chunks.height = bigEndian32(header + 12);
        }
        if (std::memcmp(header + 4, "IEND", 4) == 0)
            break;
        if (std::memcmp(header + 4, "IDAT", 4) == 0)
            chunks.compressed += std::min<uint64_t>(length, uint64_t(size - at - 8));
        if (length > uint64_t(size)) // reaches beyond the file; libpng tells
            break;
        at += 12 + long(length);
    }
    std::rewind(file);
    return chunks;
}

// Everything the PNG reader owns lives outside the frame that calls setjmp,
// so that a longjmp from libpng's error handler skips no destructor.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::jmp_buf jump;
    char message[200] = "";
    uint32_t width = 0, height = 0;
    int bitDepth = 0;     // of the samples read
    int fileBitDepth = 0; // of the samples stored
    int colourType = 0;
    bool interlaced = false;

    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void onPngError(png_structp png, png_const_charp text) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", text);
    std::longjmp(reader->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

enum class PngResult { Read, Failed, NotGrey };

// Reads the header of a greyscale image, with libpng held to the sizes a
// heightmap can have. No C++ object with a destructor may be created in this
// frame.
PngResult readPngHeader(FILE* file, PngReader& r) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onPngError, onPngWarning);
    if (!r.png)
        return PngResult::Failed;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return PngResult::Failed;
    if (setjmp(r.jump))
        return PngResult::Failed;
    png_set_user_limits(r.png, largestSide, largestSide);
    png_set_chunk_cache_max(r.png, 100);
    png_set_chunk_malloc_max(r.png, 1 << 20);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, ignoredChunks,
                                int(sizeof ignoredChunks / 5));
    png_init_io(r.png, file);
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    r.bitDepth = r.fileBitDepth = png_get_bit_depth(r.png, r.info);
    r.colourType = png_get_color_type(r.png, r.info);
    r.interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
    if (r.colourType != PNG_COLOR_TYPE_GRAY)
        return PngResult::NotGrey;
    if (r.bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    r.bitDepth = png_get_bit_depth(r.png, r.info);
    return PngResult::Read;
}

// Sample s of the full scale maps linearly onto lo .. hi; at 0:65535 a 16-bit
// sample reads as itself.
void samplesToHeights(const uint8_t* samples, size_t count, int bitDepth, HeightRange range,
                      float* heights) {
    const double maxSample = bitDepth == 16 ? 65535.0 : 255.0;
    const double span = range.hi - range.lo;
    for (size_t i = 0; i < count; ++i) {
        double s =
            bitDepth == 16 ? double(samples[2 * i] << 8 | samples[2 * i + 1]) : double(samples[i]);
        heights[i] = float(range.lo + span * s / maxSample);
    }
}

// An interlaced image: its passes fill the whole image in turn.
PngResult readPngImage(PngReader& r) {
    if (setjmp(r.jump))
        return PngResult::Failed;
    png_read_image(r.png, r.rows.data());
    png_read_end(r.png, nullptr);
    return PngResult::Read;
}

// Any other image row by row, through one row of samples, the rows of the
// window into the heights.
PngResult readPngRows(PngReader& r, HeightRange range, RasterWindow window, float* heights) {
    if (setjmp(r.jump))
        return PngResult::Failed;
    const size_t bytesPerSample = size_t(r.bitDepth / 8);
    for (uint32_t y = 0; y < r.height; ++y) {
        png_read_row(r.png, r.pixels.data(), nullptr);
        const int64_t row = int64_t(y) - window.y0;
        if (row >= 0 && row < window.size)
            samplesToHeights(r.pixels.data() + size_t(window.x0) * bytesPerSample,
                             size_t(window.size), r.bitDepth, range,
                             heights + size_t(row) * size_t(window.size));
    }
    png_read_end(r.png, nullptr);
    return PngResult::Read;
}

bool finishHeightmap(const std::string& path, Heightmap& map, std::string& error) {
    auto [lo, hi] = std::minmax_element(map.heights.begin(), map.heights.end());
    map.minHeight = *lo;
    map.maxHeight = *hi;
    for (size_t i = 0; i < map.heights.size(); ++i)
        if (!std::isfinite(map.heights[i])) {
            error = path + ": the height at column " + std::to_string(i % size_t(map.side)) +
                    ", row " + std::to_string(i / size_t(map.side)) + " is not a finite number";
            return false;
        }
    return heightsErodible(path, map, error);
}

// The square of a width x height image to read: the whole of a square one,
// unless choose says which.
bool squareToRead(const std::string& path, int64_t width, int64_t height,
                  const ChooseSquare& choose, RasterWindow& window, std::string& error) {
    window = {0, 0, width};
    if (!choose && width != height) {
        error = path + ": the image is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; the heightmap must be square";
        return false;
    }
    if (choose && !choose(width, height, window, error))
        return false;
    if (window.size < 1 || window.x0 < 0 || window.y0 < 0 || window.x0 + window.size > width ||
        window.y0 + window.size > height) {
        error = path + ": the square to read lies outside the image";
        return false;
    }
    return true;
}

// Makes room for side x side heights, or says that there is none.
bool allocateHeights(const std::string& path, size_t side, Heightmap& map, std::string& error) {
    try {
        map.heights.assign(side * side, 0.0f);
        return true;
    } catch (const std::bad_alloc&) {
        error = path + ": not enough memory for a heightmap of " + std::to_string(side) + " x " +
                std::to_string(side) + " samples";
        return false;
    }
}

bool readPng(const std::string& path, FILE* file, HeightRange range, Heightmap& map,
             std::string& error, const ChooseSquare& choose) {
    const PngChunks chunks = scanPngChunks(file);
    if (chunks.width > largestSide || chunks.height > largestSide) {
        error = path + ": the image is " + std::to_string(chunks.width) + " x " +
                std::to_string(chunks.height) + " pixels; a heightmap is at most " +
                std::to_string(largestSide) + " pixels a side";
        return false;
    }
    PngReader r;
    PngResult result = readPngHeader(file, r);
    auto unreadable = [&](const std::string& why) {
        error = path + ": not a readable PNG image" + (why.empty() ? "" : " (" + why + ")");
        return false;
    };
    if (result == PngResult::NotGrey) {
        error = path + (r.colourType == PNG_COLOR_TYPE_GRAY_ALPHA
                            ? ": a greyscale PNG with alpha; a plain greyscale PNG is read"
                            : ": a colour PNG; a greyscale PNG is read");
        return false;
    }
    if (result != PngResult::Read)
        return unreadable(r.message);
    RasterWindow window;
    if (!squareToRead(path, r.width, r.height, choose, window, error))
        return false;

    // Each row is stored as a filter byte and its samples; the compressed
    // data must be able to hold them all before room is made for them.
    const size_t width = r.width, height = r.height, side = size_t(window.size);
    const size_t bytesPerSample = size_t(r.bitDepth / 8), rowBytes = width * bytesPerSample;
    const uint64_t stored =
        uint64_t(height) * (1 + (uint64_t(width) * uint64_t(r.fileBitDepth) + 7) / 8);
    if (stored > chunks.compressed * largestInflation + inflationSlack)
        return unreadable(std::to_string(chunks.compressed) + " bytes of image data cannot hold " +
                          std::to_string(width) + " x " + std::to_string(height) + " pixels");

    if (!allocateHeights(path, side, map, error))
        return false;
    if (r.interlaced) {
        r.pixels.resize(rowBytes * height);
        r.rows.resize(height);
        for (size_t y = 0; y < height; ++y)
            r.rows[y] = r.pixels.data() + y * rowBytes;
        result = readPngImage(r);
        for (size_t y = 0; result == PngResult::Read && y < side; ++y)
            samplesToHeights(r.pixels.data() + (size_t(window.y0) + y) * rowBytes +
                                 size_t(window.x0) * bytesPerSample,
                             side, r.bitDepth, range, map.heights.data() + y * side);
    } else {
        r.pixels.resize(rowBytes);
        result = readPngRows(r, range, window, map.heights.data());
    }
    if (result != PngResult::Read) {
        map.heights = {};
        return unreadable(r.message);
    }
    map.side = int32_t(side);
    map.fromPng = true;
    return finishHeightmap(path, map, error);
}

} // namespace

uint64_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

namespace {

bool readRaw(const std::string& path, FILE* file, Heightmap& map, std::string& error,
             const ChooseSquare& choose) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        error = path + ": cannot determine the file's size";
        return false;
    }
    long bytes = std::ftell(file);
    std::rewind(file);
    size_t cells = bytes > 0 ? size_t(bytes) / 4 : 0;
    size_t side = size_t(std::llround(std::sqrt(double(cells))));
    if (bytes <= 0 || size_t(bytes) % 4 != 0 || side * side != cells) {
        error = path + ": " + std::to_string(bytes) +
                " bytes are not a square number of four-byte cells";
        return false;
    }
    // As for an image: a side the reader takes, and room for the heights on
    // the machine, before any room is made (a sparse file costs no disk).
    if (side > largestSide) {
        error = path + ": the file holds " + std::to_string(side) + " x " + std::to_string(side) +
                " cells; a heightmap is at most " + std::to_string(largestSide) + " a side";
        return false;
    }
    RasterWindow window;
    if (!squareToRead(path, int64_t(side), int64_t(side), choose, window, error))
        return false;
    const uint64_t windowBytes = uint64_t(window.size) * uint64_t(window.size) * 4;
    if (const uint64_t memory = machineMemory(); memory > 0 && windowBytes > memory) {
        error = path + ": " + std::to_string(window.size) + " x " + std::to_string(window.size) +
                " heights need " + std::to_string(windowBytes >> 20) + " MiB; the machine has " +
                std::to_string(memory >> 20) + " MiB";
        return false;
    }
    const size_t windowSide = size_t(window.size);
    if (!allocateHeights(path, windowSide, map, error))
        return false;
    map.side = int32_t(windowSide);
    map.fromPng = false;
    // The window's rows, each from its first cell; whole rows in one read.
    const size_t rows = windowSide == side ? 1 : windowSide;
    const size_t perRead = windowSide == side ? cells : windowSide;
    bool read = true;
    for (size_t y = 0; y < rows && read; ++y) {
        const size_t first = (size_t(window.y0) + y) * side + size_t(window.x0);
        read = std::fseek(file, long(first * 4), SEEK_SET) == 0 &&
               std::fread(map.heights.data() + y * windowSide, 4, perRead, file) == perRead;
    }
    if (!read) {
        error = path + ": read error";
        return false;
    }
    return finishHeightmap(path, map, error);
}

} // namespace

bool readHeightmap(const std::string& path, HeightRange range, Heightmap& map, std::string& error,
                   const ChooseSquare& choose) {
    std::string reason;
    File file(openRegularFile(path, reason));
    if (!file) {
        error = path + ": " + reason;
        return false;
    }
    if (hasSuffix(path, ".r32"))
        return readRaw(path, file.get(), map, error, choose);
    unsigned char signature[8] = {};
    size_t got = std::fread(signature, 1, 8, file.get());
    if (got != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        error = path + ": neither a PNG image nor a .r32 file";
        return false;
    }
    std::rewind(file.get());
    return readPng(path, file.get(), range, map, error, choose);
}

bool heightsErodible(const std::string& path, const Heightmap& map, std::string& error) {
    if (std::max(std::fabs(double(map.minHeight)), std::fabs(double(map.maxHeight))) <=
        largestErodibleHeight)
        return true;
    for (size_t i = 0; i < map.heights.size(); ++i)
        if (!(std::fabs(double(map.heights[i])) <= largestErodibleHeight)) {
            char height[32];
            std::snprintf(height, sizeof height, "%g", double(map.heights[i]));
            error = path + ": the height at column " + std::to_string(i % size_t(map.side)) +
                    ", row " + std::to_string(i / size_t(map.side)) + " (" + height +
                    ") is beyond what the erosion takes (at most 1e+15 either way)";
            return false;
        }
    return true;
}

bool readsAsHeightmap(const std::string& path) {
    if (hasSuffix(path, ".r32"))
        return true;
    std::string reason;
    File file(openRegularFile(path, reason));
    unsigned char signature[8] = {};
    return file && std::fread(signature, 1, 8, file.get()) == 8 &&
           png_sig_cmp(signature, 0, 8) == 0;
}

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

void HeightmapSource::sampleRow(const float* xs, int32_t n, float z, float* out) const {
    const int32_t side = map.side;
    const int32_t last = side - 1;
    // Grid row of the heightmap counted from the smallest Z; the image runs
    // the other way.
    int32_t row;
    float fz;
    splitCoordinate((double(z) - bottom) / sampleSpacing - 0.5, last, row, fz);
    const int32_t upper = std::min(row + 1, last);
    const float* near = map.heights.data() + size_t(last - row) * size_t(side);
    const float* far = map.heights.data() + size_t(last - upper) * size_t(side);
    for (int32_t c = 0; c < n; ++c) {
        int32_t col;
        float fx;
        splitCoordinate((double(xs[c]) - left) / sampleSpacing - 0.5, last, col, fx);
        const int32_t next = std::min(col + 1, last);
        // Weights of zero select one sample exactly.
        float a = fx == 0 ? near[col] : near[col] + (near[next] - near[col]) * fx;
        float b = fx == 0 ? far[col] : far[col] + (far[next] - far[col]) * fx;
        out[c] = fz == 0 ? a : a + (b - a) * fz;
    }
}

} // namespace vantrel::cli
