/*
 * Lets libpng's simplified reader look at the header first, then takes one of two paths: colour
 * images are decoded to 8-bit RGB and split into planes, while anything else goes to the heightmap
 * reader, whose result fills all three.
 */
#include "host/app/colour_image.h"

#include "io/regular_file.h"

#include <png.h>

#include <memory>
#include <vector>

namespace vantrel::host {

namespace {

// The largest side read: 32768 x 32768 RGB samples are 3 GiB.
constexpr uint32_t largestSide = 32768;

struct ImageFree {
    void operator()(png_image* image) const { png_image_free(image); }
};

} // namespace

bool readColourImage(const std::string& path, ColourImage& out, std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::unique_ptr<png_image, ImageFree> guard(&image);
    std::string reason;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openRegularFile(path, reason), std::fclose);
    if (!file) {
        error = path + ": " + reason;
        return false;
    }
    // Not a PNG (a greyscale .r32 file, or the reader's own message) or a
    // greyscale one, which keeps its 16 bits: the heightmap reader.
    if (!png_image_begin_read_from_stdio(&image, file.get()) ||
        !(image.format & PNG_FORMAT_FLAG_COLOR)) {
        // Frees libpng's state before the heightmap reader opens the path afresh.
        guard.reset();
        cli::Heightmap grey;
        // The range scales PNG samples to 0 .. 1; .r32 cells are taken as they are.
        if (!cli::readHeightmap(path, cli::HeightRange{0, 1}, grey, error))
            return false;
        // Assigned from right to left: the last plane takes the samples over, the others copy
        // them.
        out.planes[0] = out.planes[1] = out.planes[2] = std::move(grey);
        return true;
    }
    if (image.width != image.height) {
        error = path + ": the image is " + std::to_string(image.width) + " x " +
                std::to_string(image.height) + " pixels; it must be square";
        return false;
    }
    if (image.width > largestSide) {
        error = path + ": the image is " + std::to_string(image.width) +
                " pixels a side; at most " + std::to_string(largestSide) + " are read";
        return false;
    }
    // Set before PNG_IMAGE_SIZE, which computes three bytes a pixel from it.
    image.format = PNG_FORMAT_RGB;
    const size_t side = image.width;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        error = path + ": not a readable PNG image (" + image.message + ")";
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        cli::Heightmap& plane = out.planes[c];
        plane.side = int32_t(side);
        plane.fromPng = true;
        plane.heights.resize(side * side);
        // Samples lie interleaved: green of pixel 2 is byte 7.
        for (size_t i = 0; i < side * side; ++i)
            plane.heights[i] = float(pixels[3 * i + size_t(c)]) / 255.0f;
        // The nominal range, not the extremes found in the plane.
        plane.minHeight = 0;
        plane.maxHeight = 1;
    }
    return true;
}

} // namespace vantrel::host
