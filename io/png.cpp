// PNG writing with zlib. The filtered rows are cut into bands of rows; each
// band is deflated as a raw stream of its own on a worker of its own, ended
// by a sync flush (an empty stored block that brings it to a byte boundary)
// except the last, which ends the stream. Laid end to end after the zlib
// header, the bands make one valid deflate stream; their Adler-32 sums
// combine into the stream's. Each band goes out as an IDAT chunk of its own,
// straight from its buffer. Each band starts without the window of the one
// before, which costs a few bytes a band.
#include "io/png.h"

#include "engine/worker_threads.h"
#include "io/replacing_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <zlib.h>

namespace vantrel {

const char* const interruptedReason = "interrupted";

namespace {

constexpr size_t defaultBandBytes = size_t(1) << 18;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The filtered bytes of one row: the filter type, then the row. Of the five
// filters, the one whose bytes, taken as signed, have the smallest sum of
// magnitudes: the usual choice for images of 8 and 16 bits.
class RowFilter {
public:
    RowFilter(size_t rowBytes, size_t pixelBytes)
        : length(rowBytes), bpp(pixelBytes), zeros(rowBytes, 0) {
        for (size_t type = 0; type < candidates.size(); ++type) {
            candidates[type].resize(rowBytes + 1);
            candidates[type][0] = uint8_t(type);
        }
    }

    const std::vector<uint8_t>& filter(const uint8_t* row, const uint8_t* prior) {
        if (!prior)
            prior = zeros.data();
        const size_t n = length, p = bpp;
        uint8_t* none = candidates[0].data() + 1;
        uint8_t* sub = candidates[1].data() + 1;
        uint8_t* up = candidates[2].data() + 1;
        uint8_t* average = candidates[3].data() + 1;
        uint8_t* paethOut = candidates[4].data() + 1;
        std::memcpy(none, row, n);
        for (size_t i = 0; i < p && i < n; ++i) {
            sub[i] = row[i];
            up[i] = uint8_t(row[i] - prior[i]);
            average[i] = uint8_t(row[i] - prior[i] / 2);
            paethOut[i] = uint8_t(row[i] - prior[i]); // a and c are 0: Paeth takes b
        }
        for (size_t i = p; i < n; ++i) {
            sub[i] = uint8_t(row[i] - row[i - p]);
            up[i] = uint8_t(row[i] - prior[i]);
            average[i] = uint8_t(row[i] - uint8_t((unsigned(row[i - p]) + unsigned(prior[i])) / 2));
        }
        for (size_t i = p; i < n; ++i)
            paethOut[i] = uint8_t(row[i] - paeth(row[i - p], prior[i], prior[i - p]));
        size_t best = 0;
        uint64_t bestSum = UINT64_MAX;
        for (size_t type = 0; type < candidates.size(); ++type) {
            const uint8_t* bytes = candidates[type].data() + 1;
            uint64_t sum = 0;
            for (size_t i = 0; i < n; ++i)
                sum += uint64_t(std::abs(int(int8_t(bytes[i]))));
            if (sum < bestSum) {
                bestSum = sum;
                best = type;
            }
        }
        return candidates[best];
    }

private:
    size_t length, bpp;
    std::vector<uint8_t> zeros;
    std::array<std::vector<uint8_t>, 5> candidates;
};

// One band's raw deflate stream and the Adler-32 sum of its filtered bytes.
struct Band {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    size_t filteredBytes = 0;
    std::optional<std::string> failure;
};

void deflateBand(Band& band, const uint8_t* const* rows, int32_t first, int32_t end, bool last,
                 size_t rowBytes, size_t pixelBytes, int level, int strategy,
                 const std::atomic<bool>* cancel) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        band.failure = "out of memory";
        return;
    }
    RowFilter filter(rowBytes, pixelBytes);
    band.bytes.resize(deflateBound(&z, uLong((rowBytes + 1) * size_t(end - first))) + 64);
    size_t used = 0;
    for (int32_t y = first; y < end; ++y) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            band.failure = interruptedReason;
            break;
        }
        const std::vector<uint8_t>& filtered =
            filter.filter(rows[y], y > 0 ? rows[y - 1] : nullptr);
        band.adler = adler32(band.adler, filtered.data(), uInt(filtered.size()));
        band.filteredBytes += filtered.size();
        z.next_in = const_cast<Bytef*>(filtered.data());
        z.avail_in = uInt(filtered.size());
        const int flush = y + 1 < end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (band.bytes.size() - used < 64)
                band.bytes.resize(band.bytes.size() * 2);
            z.next_out = band.bytes.data() + used;
            z.avail_out = uInt(band.bytes.size() - used);
            const int status = deflate(&z, flush);
            used = band.bytes.size() - z.avail_out;
            if (status == Z_STREAM_ERROR) {
                band.failure = "the image could not be compressed";
                break;
            }
            if (status == Z_STREAM_END || (flush != Z_FINISH && z.avail_in == 0 && z.avail_out > 0))
                break;
        }
        if (band.failure)
            break;
    }
    deflateEnd(&z);
    band.bytes.resize(used);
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

// The second byte of the zlib header: the level it names, and the check bits.
uint8_t zlibFlags(int level) {
    const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const unsigned flags = flevel << 6;
    return uint8_t(flags + (31 - (0x78u * 256 + flags) % 31));
}

} // namespace

namespace {

// Receives the bytes of the file in order; false when they could not be kept.
using Sink = std::function<bool(const uint8_t* bytes, size_t length)>;

bool putChunk(const Sink& sink, const char* type,
              std::initializer_list<std::pair<const uint8_t*, size_t>> pieces) {
    size_t length = 0;
    for (const auto& [data, size] : pieces)
        length += size;
    uint8_t head[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                       uint8_t(length)};
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    for (const auto& [data, size] : pieces)
        crc = crc32(crc, data, uInt(size));
    const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                             uint8_t(crc)};
    if (!sink(head, 8))
        return false;
    for (const auto& [data, size] : pieces)
        if (size > 0 && !sink(data, size))
            return false;
    return sink(tail, 4);
}

// The whole file into sink: the header, one IDAT chunk per band (the first
// with the zlib header, the last with the stream's checksum), the end. Each
// band's bytes are released once they are out.
bool encodeInto(const Sink& sink, int32_t width, int32_t height, int bitDepth, int channels,
                const uint8_t* const* rows, const PngEncoding& encoding, std::string* error,
                const std::atomic<bool>* cancel) {
    if (!checkImage(width, height, bitDepth, channels, rows, error))
        return false;
    if (width > 0x7fffffff / (channels * bitDepth / 8) - 1)
        return fail(error, "image too wide");
    for (int32_t y = 0; y < height; ++y)
        if (!rows[y])
            return fail(error, "no image rows");
    const int level = std::clamp(encoding.level, 1, 9);
    // Grey terrain images (heights, maps) seldom repeat a longer string
    // further back, which the fastest level spends most of its time looking
    // for: runs and the Huffman codes alone make their files as small or
    // smaller in about half the time. Colour pictures keep the level's matches.
    const int strategy = level == 1 && channels == 1 ? Z_RLE : Z_DEFAULT_STRATEGY;
    const size_t pixelBytes = size_t(channels) * size_t(bitDepth / 8);
    const size_t rowBytes = size_t(width) * pixelBytes;
    int32_t bandRows = encoding.bandRows;
    if (bandRows <= 0)
        bandRows = int32_t(std::max<size_t>(1, defaultBandBytes / (rowBytes + 1)));
    const size_t bandCount = (size_t(height) + size_t(bandRows) - 1) / size_t(bandRows);
    const size_t workers = std::min(bandCount, size_t(threadsOrHardware(encoding.workers)));
    std::vector<Band> bands(bandCount);
    std::atomic<size_t> next{0};
    const std::vector<char> shortOfMemory = runSideBySide(workers, [&](size_t) {
        for (size_t k = next++; k < bandCount; k = next++) {
            const int32_t first = int32_t(k) * bandRows;
            const int32_t end = std::min(height, first + bandRows);
            deflateBand(bands[k], rows, first, end, k + 1 == bandCount, rowBytes, pixelBytes, level,
                        strategy, cancel);
        }
    });
    if (cancel && cancel->load())
        return fail(error, interruptedReason);
    for (size_t k = 0; k < workers; ++k)
        if (shortOfMemory[k])
            return fail(error, "out of memory");
    for (const Band& band : bands)
        if (band.failure)
            return fail(error, band.failure->c_str());

    uLong adler = adler32(0L, Z_NULL, 0);
    for (const Band& band : bands)
        adler = adler32_combine(adler, band.adler, z_off_t(band.filteredBytes));
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, uint32_t(width));
    put32(header, uint32_t(height));
    header.push_back(uint8_t(bitDepth));
    header.push_back(channels == 1 ? 0 : 2); // grey or RGB
    header.push_back(0);                     // deflate
    header.push_back(0);                     // the five filters
    header.push_back(0);                     // not interlaced
    const uint8_t zlibHeader[2] = {0x78, zlibFlags(level)};
    const uint8_t checksum[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                 uint8_t(adler)};
    if (!sink(signature, 8) || !putChunk(sink, "IHDR", {{header.data(), header.size()}}))
        return fail(error, "the image could not be written");
    for (size_t k = 0; k < bandCount; ++k) {
        std::vector<uint8_t>& bytes = bands[k].bytes;
        const bool first = k == 0, last = k + 1 == bandCount;
        if (!putChunk(sink, "IDAT",
                      {{zlibHeader, first ? 2 : 0},
                       {bytes.data(), bytes.size()},
                       {checksum, last ? 4 : 0}}))
            return fail(error, "the image could not be written");
        std::vector<uint8_t>().swap(bytes);
    }
    if (!putChunk(sink, "IEND", {}))
        return fail(error, "the image could not be written");
    return true;
}

} // namespace

bool encodePng(std::vector<uint8_t>& out, int32_t width, int32_t height, int bitDepth, int channels,
               const uint8_t* const* rows, const PngEncoding& encoding, std::string* error,
               const std::atomic<bool>* cancel) {
    out.clear();
    return encodeInto(
        [&out](const uint8_t* bytes, size_t length) {
            out.insert(out.end(), bytes, bytes + length);
            return true;
        },
        width, height, bitDepth, channels, rows, encoding, error, cancel);
}

bool writePngRows(const std::string& path, int32_t width, int32_t height, int bitDepth,
                  int channels, const uint8_t* const* rows, std::string* error,
                  const std::atomic<bool>* cancel, int threads) {
    if (!checkImage(width, height, bitDepth, channels, rows, error))
        return false;
    ReplacingFile out(path);
    if (!out.open(error))
        return false;
    int writeErrno = 0;
    const bool encoded = encodeInto(
        [&](const uint8_t* bytes, size_t length) {
            errno = 0;
            if (std::fwrite(bytes, 1, length, out.stream()) == length)
                return true;
            writeErrno = errno;
            return false;
        },
        width, height, bitDepth, channels, rows, {1, 0, threads}, error, cancel);
    if (!encoded) {
        out.discard();
        // A failed write of the file says what the system answered.
        if (error && writeErrno)
            *error = std::strerror(writeErrno);
        return false;
    }
    return out.commit(error);
}

bool writePng(const std::string& path, int32_t width, int32_t height, int bitDepth, int channels,
              const uint8_t* rows, std::string* error, const std::atomic<bool>* cancel,
              int threads) {
    if (!checkImage(width, height, bitDepth, channels, rows, error))
        return false;
    const size_t rowBytes = size_t(width) * size_t(channels) * size_t(bitDepth / 8);
    std::vector<const uint8_t*> rowPointers(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        rowPointers[size_t(y)] = rows + size_t(y) * rowBytes;
    return writePngRows(path, width, height, bitDepth, channels, rowPointers.data(), error, cancel,
                        threads);
}

} // namespace vantrel
