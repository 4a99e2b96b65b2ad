/*
 * Names the files a run can leave in its folder, finds those already there, and writes height
 * grids, the normal map and the preview picture. Writers put the last grid row first, because
 * picture rows run from the largest Z down, and report failure as false with the cause in reason.
 * The sample builders and the preview hand rows to several threads through an atomic counter; each
 * row fills its own part of the buffer, so the threads need no lock.
 */
#include "session/outputs.h"

#include "engine/worker_threads.h"
#include "host/app/render/palette.h"
#include "io/exr.h"
#include "io/png.h"
#include "io/replacing_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace vantrel::session {

const char* const dataFileName = "erosion.erd";
// The patterns are not file names themselves; isMapImage recognises the names they expand to.
const char* const mapsPattern = "maps.[map].png";
const char* const heightRawName = "height.r32";
const char* const heightPngName = "height.png";
const char* const previewName = "preview.png";
const char* const runRecordName = "run.json";
const char* const heightTifName = "height.tif";
const char* const mapsTifPattern = "maps.[map].tif";
const char* const heightR16Name = "height.r16";
const char* const heightExrName = "height.exr";
const char* const heightR32Header = "height.r32.hdr";
const char* const heightR16Header = "height.r16.hdr";
const char* const normalMapName = "maps.normal.png";
const char* const waterDepthTifName = "maps.water_depth.tif";

namespace {

const char* const mapNames[] = {"flow", "deposition", "banks", "wear", "streamline"};

// "maps.<map>.png" or "maps.<map>.<k>.png" with k decimal, or the same with
// ".tif".
bool isMapImage(const std::string& name) {
    for (const char* map : mapNames) {
        const std::string prefix = std::string("maps.") + map;
        // The length is tested first, because the substr below subtracts the prefix and the four
        // characters of the extension from it.
        if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            (name.compare(name.size() - 4, 4, ".png") != 0 &&
             name.compare(name.size() - 4, 4, ".tif") != 0))
            continue;
        // "maps.flow.png" leaves nothing here and "maps.flow.12.png" leaves ".12", both accepted;
        // "maps.flow.1a.png" leaves ".1a" and is refused.
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (middle.empty())
            return true;
        if (middle.size() >= 2 && middle[0] == '.' &&
            std::all_of(middle.begin() + 1, middle.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

} // namespace

// The normal map and the water depth must be in this list: their names start with "maps." but
// their maps are not among mapNames.
bool isOutputName(const std::string& name) {
    for (const char* output : {dataFileName, heightRawName, heightPngName, previewName,
                               heightTifName, runRecordName, heightR16Name, heightExrName,
                               heightR32Header, heightR16Header, normalMapName, waterDepthTifName})
        if (name == output)
            return true;
    return isMapImage(name);
}

std::vector<std::string> existingOutputs(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range, so the result is
    // an empty list rather than an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec))
        if (isOutputName(entry.path().filename().string()))
            found.push_back(entry.path().string());
    // Directory order is unspecified; sorting makes the list repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

bool writeRawGrid(const std::string& path, const Grid& grid, std::string& reason,
                  const std::atomic<bool>* cancel) {
    // Written beside the target and moved over it when complete, so that a
    // failure leaves no partial file.
    ReplacingFile file(path);
    if (!file.open(&reason))
        return false;
    const int32_t n = grid.resolution;
    // Rows go out as raw floats in the machine's byte order, unscaled. The flag is looked at
    // before each row, and leaving early skips the commit, so the target is not replaced.
    for (int32_t y = n - 1; y >= 0; --y) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            reason = interruptedReason;
            return false;
        }
        if (std::fwrite(grid.row(y), sizeof(float), size_t(n), file.stream()) != size_t(n)) {
            // A short write may leave errno at 0, which would read as success; EIO stands in for
            // it.
            reason = std::strerror(errno ? errno : EIO);
            return false;
        }
    }
    return file.commit(&reason);
}

namespace {

// fill(y) for every grid row y below n, the rows handed out one at a time to
// threads side by side (0: the hardware threads).
template <class Fill> void fillRows(int32_t n, int threads, Fill&& fill) {
    // The inner max keeps the upper bound at 1 for an empty grid, as clamp needs bounds in order.
    // More threads than rows would find nothing to do.
    const int all = threadsOrHardware(threads);
    std::atomic<int32_t> next{0};
    runOnThreads(size_t(std::clamp(all, 1, std::max(n, 1))), [&](size_t) {
        for (int32_t y = next++; y < n; y = next++)
            fill(y);
    });
}

// A height on the 16-bit scale from lo to hi, clamped.
uint16_t heightSample(float h, double lo, double hi) {
    // With lo 0 and hi 100, a height of 50 gives 32767.5, rounded to 32768, and -5 is clamped to
    // 0. Clamping comes before the conversion, since a double outside the range of uint16_t has no
    // defined result. The scale needs hi above lo.
    const double s = std::round((double(h) - lo) / (hi - lo) * 65535.0);
    return uint16_t(std::clamp(s, 0.0, 65535.0));
}

// n x n 16-bit samples, top row (the last grid row) first, two bytes each in
// the order given; the rows on threads side by side.
std::vector<uint8_t> heightSamples(const Grid& grid, double lo, double hi, bool highByteFirst,
                                   int threads) {
    const int32_t n = grid.resolution;
    std::vector<uint8_t> rows(size_t(n) * size_t(n) * 2);
    // Position of the high byte within the pair: 0x1234 is stored as 12 34 with the high byte
    // first, otherwise as 34 12.
    const int first = highByteFirst ? 0 : 1;
    fillRows(n, threads, [&](int32_t y) {
        const float* h = grid.row(y);
        uint8_t* out = rows.data() + size_t(n - 1 - y) * size_t(n) * 2;
        for (int32_t x = 0; x < n; ++x, out += 2) {
            const uint16_t v = heightSample(h[x], lo, hi);
            out[first] = uint8_t(v >> 8);
            out[1 - first] = uint8_t(v & 0xff);
        }
    });
    return rows;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& reason,
                const std::atomic<bool>* cancel) {
    // The flag is looked at once, before the file is touched; the write itself is not interrupted.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        reason = interruptedReason;
        return false;
    }
    return replaceFileContent(path, bytes.data(), bytes.size(), &reason);
}

} // namespace

bool writeHeightPng(const std::string& path, const Grid& grid, double lo, double hi,
                    std::string& reason, const std::atomic<bool>* cancel, int threads) {
    const int32_t n = grid.resolution;
    // PNG stores 16-bit samples with the high byte first.
    const std::vector<uint8_t> rows = heightSamples(grid, lo, hi, true, threads);
    return writePng(path, n, n, 16, 1, rows.data(), &reason, cancel, threads);
}

bool writeRaw16Grid(const std::string& path, const Grid& grid, double lo, double hi,
                    std::string& reason, const std::atomic<bool>* cancel) {
    // Low byte first, and the samples are made on a single thread.
    return writeBytes(path, heightSamples(grid, lo, hi, false, 1), reason, cancel);
}

bool writeHeightExr(const std::string& path, const Grid& grid, std::string& reason,
                    const std::atomic<bool>* cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        reason = interruptedReason;
        return false;
    }
    const int32_t n = grid.resolution;
    std::vector<float> rows(size_t(n) * size_t(n));
    // Flips the rows as the other writers do. The offset is widened before the multiplication, so
    // a large grid does not overflow 32 bits.
    for (int32_t y = n - 1; y >= 0; --y)
        std::copy_n(grid.row(y), n, rows.begin() + ptrdiff_t(n - 1 - y) * n);
    return writeExr(path, n, n, {ExrChannel{"Y", rows.data(), 1}}, &reason);
}

// Gives three 16-bit channels per cell, high byte first: the X part, the Z part and the upward
// part of the unit normal, each mapped from -1..1 to 0..65535. Flat ground has the normal (0, 0,
// 1) in that order and is stored as 32768, 32768, 65535.
std::vector<uint8_t> normalMapSamples(const Grid& h, float cellSize, int threads) {
    const int32_t n = h.resolution;
    std::vector<uint8_t> rows(size_t(n) * size_t(n) * 6);
    // Central differences, one-sided at the edges.
    auto slope = [cellSize](float a, float b, int32_t cells) {
        // The distance is passed in because it is 2 cells inside the grid and 1 at an edge. A grid
        // of one cell has no neighbour, so its slope is 0 instead of 0/0.
        return cells > 0 ? (double(b) - double(a)) / (double(cells) * double(cellSize)) : 0.0;
    };
    fillRows(n, threads, [&](int32_t y) {
        uint8_t* out = rows.data() + size_t(n - 1 - y) * size_t(n) * 6;
        auto put = [&out](double c) {
            const uint16_t v =
                uint16_t(std::clamp(std::round((c + 1) * 0.5 * 65535.0), 0.0, 65535.0));
            *out++ = uint8_t(v >> 8);
            *out++ = uint8_t(v & 0xff);
        };
        const int32_t y0 = std::max(y - 1, 0), y1 = std::min(y + 1, n - 1);
        for (int32_t x = 0; x < n; ++x) {
            const int32_t x0 = std::max(x - 1, 0), x1 = std::min(x + 1, n - 1);
            const double dx = slope(h.get(x0, y), h.get(x1, y), x1 - x0);
            const double dz = slope(h.get(x, y0), h.get(x, y1), y1 - y0);
            // The normal of a height surface is (-dx, 1, -dz) before scaling, so it leans away
            // from the rising side and its length is at least 1.
            const double length = std::sqrt(dx * dx + 1 + dz * dz);
            put(-dx / length);
            put(-dz / length);
            put(1 / length);
        }
    });
    return rows;
}

bool writeNormalMap(const std::string& path, const Grid& height, float cellSize,
                    std::string& reason, const std::atomic<bool>* cancel, int threads) {
    const int32_t n = height.resolution;
    const std::vector<uint8_t> rows = normalMapSamples(height, cellSize, threads);
    return writePng(path, n, n, 16, 3, rows.data(), &reason, cancel, threads);
}

namespace {

using Colour = host::PaletteColour;

// Rise over run of the surface at a cell.
float slopeAt(const Grid& h, int32_t x, int32_t y, float cellSize) {
    const float dx = (h.clampedGet(x + 1, y) - h.clampedGet(x - 1, y)) / (2 * cellSize);
    const float dz = (h.clampedGet(x, y + 1) - h.clampedGet(x, y - 1)) / (2 * cellSize);
    return std::sqrt(dx * dx + dz * dz);
}

// Lambert shading of the surface under a light from the top left of the
// picture (smallest X, largest Z), 45 degrees high; flat ground gives 0.71.
float hillShade(const Grid& h, int32_t x, int32_t y, float cellSize) {
    // Steepens the relief for shading alone; slopeAt, which feeds the ground colour, uses the true
    // slope.
    const float exaggeration = 1.5f;
    float dx = (h.clampedGet(x + 1, y) - h.clampedGet(x - 1, y)) / (2 * cellSize);
    float dz = (h.clampedGet(x, y + 1) - h.clampedGet(x, y - 1)) / (2 * cellSize);
    float nx = -dx * exaggeration, nz = -dz * exaggeration, ny = 1;
    float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // The light direction has length 1 (0.25 + 0.5 + 0.25), so the dot product needs dividing by
    // the normal's length alone. Faces turned away come out negative and are cut to 0.
    const float lx = -0.5f, ly = 0.70710678f, lz = 0.5f;
    return std::max(0.0f, (nx * lx + ny * ly + nz * lz) / len);
}

// The flow counts of a grid: the count at which the tint saturates, a high
// percentile of the cells that water reached, so that the channels stand out
// on any terrain; and the highest count.
struct FlowCounts {
    float reference = 0;
    uint16_t most = 0;
};
FlowCounts flowCounts(const CountGrid& flow) {
    // One bucket for each value a 16-bit count can take. Dry cells are left out, or they would
    // pull the percentile down on mostly dry terrain.
    std::vector<uint64_t> histogram(65536, 0);
    uint64_t wet = 0;
    FlowCounts counts;
    for (size_t i = 0; i < flow.size(); ++i) {
        uint16_t f = flow.data()[i];
        if (f > 0) {
            ++histogram[f];
            ++wet;
            counts.most = std::max(counts.most, f);
        }
    }
    // The reference stays 0 here, which makes its logarithm 0 in previewPicture and switches the
    // water tint off.
    if (wet == 0)
        return counts;
    // With 250 wet cells the target is 248, so the reference is the smallest count that at least
    // 248 of them do not exceed. Below 100 wet cells the division gives 0 and the reference is the
    // highest count.
    uint64_t target = wet - wet / 100, count = 0; // the 99th percentile
    counts.reference = 65535;
    for (uint32_t f = 1; f < 65536; ++f) {
        count += histogram[f];
        if (count >= target) {
            counts.reference = float(f);
            break;
        }
    }
    return counts;
}

} // namespace

// Draws the source terrain on the left and the result on the right, each pixel the average of the
// cells it covers. Without a source grid both panels show the result's heights, but deposition and
// water still appear on the right one alone.
Picture previewPicture(const LandscapeLayer& layer, int32_t maxPanel, int threads) {
    const int32_t n = layer.resolution;
    const Grid& source = layer.sourceHeight ? *layer.sourceHeight : layer.height;
    const float cellSize = layer.cellSize > 0 ? layer.cellSize : 1.0f;
    auto [lowIt, highIt] = std::minmax_element(source.data(), source.data() + source.size());
    // Both panels use the source's lowest height and range, so equal heights get equal elevations;
    // eroded ground may fall outside 0 to 1. The floor on the range avoids a division by zero on
    // flat terrain.
    const float low = *lowIt, range = std::max(*highIt - *lowIt, 1e-6f);
    const FlowCounts flows = flowCounts(layer.flow);
    const float logReference = std::log1p(flows.reference);
    // The water's tint of each flow count up to the highest: faint trickles
    // stay untinted, channels turn blue.
    std::vector<float> tintOfFlow(size_t(flows.most) + 1, 0.0f);
    if (logReference > 0)
        for (size_t f = 0; f < tintOfFlow.size(); ++f) {
            // With a reference of 99, a count of 9 gives ln 10 / ln 100 = 0.5 and so no tint,
            // while 99 and above give the full tint.
            const float t = std::min(std::log1p(float(f)) / logReference, 1.0f);
            tintOfFlow[f] = std::clamp((t - 0.5f) / 0.5f, 0.0f, 1.0f);
        }

    // A panel is not larger than the grid, so each pixel covers at least one cell and the average
    // below has no zero divisor. A panel of 512 has a gap of 4, and the picture is 1028 wide.
    const int32_t panel = std::min(n, maxPanel);
    const int32_t gap = std::max(2, panel / 128);
    Picture picture;
    picture.width = 2 * panel + gap;
    picture.height = panel;
    // The strip between the panels is not drawn later and keeps this dark grey.
    picture.rgb.assign(size_t(picture.width) * size_t(picture.height) * 3, 40);

    const Colour water = host::channelWater;
    const float mostDeposition = *std::max_element(
        layer.deposition.data(), layer.deposition.data() + layer.deposition.size());
    // The rows of both panels, handed out one at a time.
    std::atomic<int32_t> nextRow{0};
    auto makeRows = [&](size_t) {
        for (int32_t row = nextRow++; row < 2 * panel; row = nextRow++) {
            // One counter covers both panels: with a panel of 512, row 700 is row 188 of the right
            // one.
            const int32_t side = row / panel, py = row % panel;
            const Grid& h = side == 0 ? source : layer.height;
            const int32_t left = side == 0 ? 0 : panel + gap;
            // Picture rows run from the largest Z down.
            const int32_t y1 = n - int32_t(int64_t(py) * n / panel);
            // Neighbouring pixel rows share a border, so each grid row is used once even when the
            // sizes do not divide. For n = 3 and a panel of 2, the first pixel row takes grid row
            // 2 and the second takes rows 0 and 1. The 64-bit product avoids overflow.
            const int32_t y0 = n - int32_t(int64_t(py + 1) * n / panel);
            for (int32_t px = 0; px < panel; ++px) {
                const int32_t x0 = int32_t(int64_t(px) * n / panel);
                const int32_t x1 = int32_t(int64_t(px + 1) * n / panel);
                Colour sum{0, 0, 0};
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) {
                        float shade = hillShade(h, x, y, cellSize);
                        // The ground as the renderer's terrain material colours it.
                        host::GroundPoint ground;
                        ground.elevation = (h.get(x, y) - low) / range;
                        ground.slope = slopeAt(h, x, y, cellSize);
                        if (side == 1 && mostDeposition > 0)
                            ground.deposition = layer.deposition.get(x, y) / mostDeposition;
                        Colour c = host::groundColour(ground);
                        if (side == 1 && logReference > 0) {
                            // The table reaches the grid's highest count, so each count is a valid
                            // index.
                            const float t = tintOfFlow[layer.flow.get(x, y)];
                            c = host::mixColour(c, water, 0.9f * t);
                            // Lifts the shade towards 1 by up to 35%, so channels stay visible on
                            // dark slopes: 0.2 at full tint becomes 0.48.
                            shade = shade + (1.0f - shade) * 0.35f * t;
                        }
                        // Flat ground, with shade 0.71, gets about 0.98 and nearly keeps its
                        // colour; unlit faces keep 0.2.
                        float light = 0.2f + 1.1f * shade;
                        sum.r += c.r * light;
                        sum.g += c.g * light;
                        sum.b += c.b * light;
                    }
                const float cells = float((y1 - y0) * (x1 - x0));
                uint8_t* out =
                    &picture.rgb[(size_t(py) * size_t(picture.width) + size_t(left + px)) * 3];
                // Light can exceed 1, so the average is clamped before the conversion to a byte;
                // adding 0.5 rounds to the nearest value.
                out[0] = uint8_t(std::clamp(sum.r / cells * 255.0f + 0.5f, 0.0f, 255.0f));
                out[1] = uint8_t(std::clamp(sum.g / cells * 255.0f + 0.5f, 0.0f, 255.0f));
                out[2] = uint8_t(std::clamp(sum.b / cells * 255.0f + 0.5f, 0.0f, 255.0f));
            }
        }
    };
    runOnThreads(size_t(std::clamp(threadsOrHardware(threads), 1, 2 * panel)), makeRows);
    return picture;
}

bool writePreview(const std::string& path, const LandscapeLayer& layer, std::string& reason,
                  const std::atomic<bool>* cancel, int threads) {
    // The picture is made in full first; the cancel flag goes to the PNG writer alone.
    Picture picture = previewPicture(layer, 512, threads);
    return writePng(path, picture.width, picture.height, 8, 3, picture.rgb.data(), &reason, cancel,
                    threads);
}

} // namespace vantrel::session
