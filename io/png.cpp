// PNG writing through libpng. libpng reports errors by calling the error
// function, which must not return; ours keeps the text and jumps back to the
// setjmp point in encodePng, which releases the libpng structures. Only
// trivially destructible objects live between setjmp and that jump.
#include "io/png.h"

#include "io/replacing_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

namespace vantrel {

const char* const interruptedReason = "interrupted";

namespace {

struct PngFailure {
    char message[200];
    int writeErrno; // errno seen when libpng failed, 0 if none
};

[[noreturn]] void pngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    failure->writeErrno = errno;
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool encodePng(FILE* file, int32_t width, int32_t height, int bitDepth, int colourType,
               png_bytepp rows, PngFailure& failure, const std::atomic<bool>* cancel) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngError, pngWarning);
    if (!png) {
        std::snprintf(failure.message, sizeof failure.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(failure.message, sizeof failure.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bitDepth, colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Row by row, as png_write_image does for an image that is not
    // interlaced, so that a cancel takes effect within one row.
    for (int32_t y = 0; y < height; ++y) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            std::snprintf(failure.message, sizeof failure.message, "%s", interruptedReason);
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_write_row(png, rows[y]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool fail(std::string* error, const char* text) {
    if (error)
        *error = text;
    return false;
}

bool checkImage(int32_t width, int32_t height, int bitDepth, int channels, const void* rows,
                std::string* error) {
    if (width <= 0 || height <= 0)
        return fail(error, "image size must be positive");
    if (bitDepth != 8 && bitDepth != 16)
        return fail(error, "bit depth must be 8 or 16");
    if (channels != 1 && channels != 3)
        return fail(error, "channel count must be 1 or 3");
    if (!rows)
        return fail(error, "no image rows");
    return true;
}

} // namespace

bool writePngRows(const std::string& path, int32_t width, int32_t height, int bitDepth,
                  int channels, const uint8_t* const* rows, std::string* error,
                  const std::atomic<bool>* cancel) {
    if (!checkImage(width, height, bitDepth, channels, rows, error))
        return false;
    for (int32_t y = 0; y < height; ++y)
        if (!rows[y])
            return fail(error, "no image rows");

    ReplacingFile out(path);
    if (!out.open(error))
        return false;
    // libpng takes non-const row pointers but only reads the rows.
    std::vector<png_bytep> rowPointers(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        rowPointers[size_t(y)] = const_cast<png_bytep>(rows[y]);
    PngFailure failure{};
    const int colourType = channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    if (!encodePng(out.stream(), width, height, bitDepth, colourType, rowPointers.data(), failure,
                   cancel)) {
        // A failed write of the file says more than libpng's "Write Error".
        const bool writeFailed = std::ferror(out.stream()) != 0 && failure.writeErrno != 0;
        out.discard();
        if (error)
            *error = writeFailed ? std::strerror(failure.writeErrno) : failure.message;
        return false;
    }
    return out.commit(error);
}

bool writePng(const std::string& path, int32_t width, int32_t height, int bitDepth, int channels,
              const uint8_t* rows, std::string* error, const std::atomic<bool>* cancel) {
    if (!checkImage(width, height, bitDepth, channels, rows, error))
        return false;
    const size_t rowBytes = size_t(width) * size_t(channels) * size_t(bitDepth / 8);
    std::vector<const uint8_t*> rowPointers(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        rowPointers[size_t(y)] = rows + size_t(y) * rowBytes;
    return writePngRows(path, width, height, bitDepth, channels, rowPointers.data(), error, cancel);
}

} // namespace vantrel
