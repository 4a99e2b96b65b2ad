// Export of four maps of the full-resolution layer as greyscale PNG images:
// flow counts and streamline bytes as they are, deposition (or banks) and wear
// scaled so that the largest value of the map becomes 65520. The image is seen
// from above with the largest Z at the top, so its first row is the last grid
// row.
#include "io/export.h"

#include "host/log.h"
#include "io/png.h"

#include <cmath>
#include <filesystem>
#include <vector>

namespace vantrel {

namespace {

constexpr int lastNumberedName = 999;

template <class Sample> void fill16(std::vector<uint8_t>& buffer, size_t count, Sample sample) {
    uint8_t* out = buffer.data();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = sample(i);
        out[2 * i] = uint8_t(v >> 8); // PNG stores the high byte first
        out[2 * i + 1] = uint8_t(v & 0xFF);
    }
}

bool nameTaken(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
}

} // namespace

// The product c * 65520 in single precision, then times the scale in double.
// A map whose largest value is 0 has an infinite scale; its cells (0 *
// infinity) are stored as 0.
uint16_t scaledSample(float c, double scale) {
    const double v = double(c * 65520.0f) * scale;
    if (!std::isfinite(v))
        return 0;
    double low = std::fmod(std::trunc(v), 65536.0);
    if (low < 0)
        low += 65536.0;
    return uint16_t(low);
}

std::string firstFreeName(const std::string& base, const std::string& extension) {
    std::string target = base + extension;
    for (int k = 1; nameTaken(target);) {
        if (++k > lastNumberedName)
            return {};
        target = base + "." + std::to_string(k) + extension;
    }
    return target;
}

std::string stripPngSuffix(std::string_view name) {
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".png")
        name.remove_suffix(4);
    return std::string(name);
}

std::string mapFileName(std::string_view pattern, std::string_view mapName) {
    static constexpr std::string_view placeholder = "[map]";
    std::string name(pattern);
    if (name.size() >= 5 && name.find(placeholder) != std::string::npos) {
        for (size_t at = name.find(placeholder); at != std::string::npos;
             at = name.find(placeholder))
            name.replace(at, placeholder.size(), mapName);
        return name;
    }
    name += '.';
    name += mapName;
    return name;
}

std::string writeMapImage(const std::string& fileName, const uint8_t* buffer, int32_t n,
                          int bitDepth) {
    const std::string base = stripPngSuffix(fileName);
    const std::string target = firstFreeName(base, ".png");
    if (target.empty()) {
        trOutMsg("Vantrel: ...cannot write map image \"%s.png\": no free file name up to "
                 "\"%s.%d.png\"",
                 base.c_str(), base.c_str(), lastNumberedName);
        return {};
    }
    std::string error;
    bool written = n > 0 && buffer;
    if (written) {
        const size_t rowBytes = size_t(n) * size_t(bitDepth / 8);
        std::vector<const uint8_t*> rows(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            rows[size_t(i)] = buffer + size_t(n - 1 - i) * rowBytes;
        written = writePngRows(target, n, n, bitDepth, 1, rows.data(), &error);
    } else {
        error = "no image";
    }
    if (!written) {
        trOutMsg("Vantrel: ...cannot write map image \"%s\": %s", target.c_str(), error.c_str());
        return {};
    }
    return target;
}

bool exportMaps(const Erosion& erosion, bool riversResult, const std::string& pattern) {
    const LandscapeLayer* layer = erosion.layer;
    const int32_t n = erosion.resolution;
    if (!layer || layer->resolution != n || n <= 0 || !layer->streamline) {
        trOutMsg("Vantrel: ...no maps to export");
        return false;
    }
    const std::string p = stripPngSuffix(pattern);
    const size_t count = size_t(n) * size_t(n);
    std::vector<uint8_t> buffer(2 * count); // reused by every image
    bool all = true;

    const uint16_t* flow = layer->flow.data();
    fill16(buffer, count, [flow](size_t i) { return flow[i]; });
    all &= !writeMapImage(mapFileName(p, "flow"), buffer.data(), n, 16).empty();

    const float* deposition = layer->deposition.data();
    const double depositionScale = riversResult ? 0.001 : erosion.depositionScale;
    fill16(buffer, count, [=](size_t i) { return scaledSample(deposition[i], depositionScale); });
    all &=
        !writeMapImage(mapFileName(p, riversResult ? "banks" : "deposition"), buffer.data(), n, 16)
             .empty();

    const float* wear = layer->wear.data();
    const double wearScale = erosion.wearScale;
    fill16(buffer, count, [=](size_t i) { return scaledSample(wear[i], wearScale); });
    all &= !writeMapImage(mapFileName(p, "wear"), buffer.data(), n, 16).empty();

    const uint8_t* streamline = layer->streamline->data();
    std::copy_n(streamline, count, buffer.data());
    all &= !writeMapImage(mapFileName(p, "streamline"), buffer.data(), n, 8).empty();
    return all;
}

} // namespace vantrel
