// A small PNG reader for the tests, independent of libpng: checks the
// signature and every chunk's CRC, inflates the IDAT stream with zlib and
// undoes the row filters. Non-interlaced images only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

namespace vantrel::testing {

// Pixels are packed without gaps, so row r starts at r * rowBytes(). The defaults of -1 are values
// no header can hold, which tells a missing IHDR from a real one.
struct DecodedPng {
    std::string error; // empty when the file decoded
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = -1, interlace = -1;
    std::vector<std::string> chunks; // types in file order
    std::vector<uint8_t> pixels;     // rows top to bottom, filters removed

    // Colour type 2 is RGB; every other type counts as one sample a pixel, which fits grey.
    int channels() const { return colourType == 2 ? 3 : 1; }
    size_t rowBytes() const { return size_t(width) * size_t(channels()) * size_t(bitDepth) / 8; }
    // Sample c of the pixel in column x of image row r.
    uint32_t sample(uint32_t x, uint32_t r, int c = 0) const {
        const uint8_t* row = pixels.data() + size_t(r) * rowBytes();
        const size_t i = size_t(x) * size_t(channels()) + size_t(c);
        // i counts samples, not bytes, so 16-bit access doubles it. PNG stores the high byte
        // first: 0x12, 0x34 gives 0x1234.
        return bitDepth == 16 ? (uint32_t(row[2 * i]) << 8) | row[2 * i + 1] : row[i];
    }
};

// Walks the chunks, joins the IDAT data, inflates it in one go and then undoes the filters row by
// row. Check error first: after a failure the other fields hold only what was read up to that
// point.
inline DecodedPng decodePng(const std::vector<uint8_t>& file) {
    DecodedPng png;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) {
        png.error = "no PNG signature";
        return png;
    }
    // Does no bounds check of its own; the loop's size tests must come before each use.
    auto be32 = [&](size_t at) {
        return (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) |
               (uint32_t(file[at + 2]) << 8) | uint32_t(file[at + 3]);
    };
    std::vector<uint8_t> compressed;
    size_t at = 8;
    bool ended = false;
    while (!ended) {
        // Even an empty chunk takes 12 bytes: length, type and CRC, 4 each.
        if (at + 12 > file.size()) {
            png.error = "chunk runs past the end";
            return png;
        }
        const uint32_t length = be32(at);
        if (at + 12 + length > file.size()) {
            png.error = "chunk runs past the end";
            return png;
        }
        const std::string type(file.begin() + long(at + 4), file.begin() + long(at + 8));
        const uint8_t* data = file.data() + at + 8;
        // The CRC covers the type and the data but not the length field, hence the start at + 4
        // and the size length + 4.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), file.data() + at + 4, uInt(length + 4));
        if (crc != be32(at + 8 + length)) {
            png.error = "bad CRC in " + type;
            return png;
        }
        png.chunks.push_back(type);
        if (type == "IHDR") {
            png.width = be32(at + 8);
            png.height = be32(at + 12);
            png.bitDepth = data[8];
            png.colourType = data[9];
            png.interlace = data[12];
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream, cut at arbitrary places, so none can
            // be inflated alone.
            compressed.insert(compressed.end(), data, data + length);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (at != file.size()) {
        png.error = "bytes after IEND";
        return png;
    }
    if (png.interlace != 0 || png.width == 0 || png.height == 0) {
        png.error = "unsupported header";
        return png;
    }
    const size_t stride = png.rowBytes();
    // Each stored row has a filter byte in front: 3 pixels of RGB 8 take 1 + 9 bytes.
    std::vector<uint8_t> raw(size_t(png.height) * (stride + 1));
    uLongf rawSize = uLongf(raw.size());
    // rawSize goes in as the capacity and comes back as the size produced. A stream that is too
    // short still returns Z_OK, so the size is compared as well.
    if (uncompress(raw.data(), &rawSize, compressed.data(), uLong(compressed.size())) != Z_OK ||
        rawSize != raw.size()) {
        png.error = "IDAT does not inflate to the image size";
        return png;
    }
    // Distance in bytes to the same byte of the pixel on the left, 6 for RGB 16.
    const size_t bpp = std::max<size_t>(1, size_t(png.channels()) * size_t(png.bitDepth) / 8);
    png.pixels.assign(size_t(png.height) * stride, 0);
    for (size_t r = 0; r < png.height; ++r) {
        const uint8_t filter = raw[r * (stride + 1)];
        const uint8_t* in = raw.data() + r * (stride + 1) + 1;
        uint8_t* out = png.pixels.data() + r * stride;
        const uint8_t* up = r > 0 ? out - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // Left, above and above left, taken from bytes already restored, so rows must run
            // downwards and bytes left to right. Neighbours outside the image count as 0.
            const int a = i >= bpp ? out[i - bpp] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= bpp ? up[i - bpp] : 0;
            int predictor = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                // Paeth: the neighbour nearest to a + b - c, ties going to a, then b. With a = 10,
                // b = 20, c = 15, p is 15 and c wins.
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                png.error = "bad filter type";
                return png;
            }
            // The sum wraps modulo 256 as the format demands: 250 + 10 gives 4.
            out[i] = uint8_t(in[i] + predictor);
        }
    }
    return png;
}

} // namespace vantrel::testing
