// The heightfield file that the shading and sampling benchmarks read: a
// side x side .r32 of saw-tooth heights, so both measure the same image.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::bench {

inline void writeRampHeights(const std::string& path, int side) {
    std::vector<float> heights(size_t(side) * size_t(side));
    for (size_t i = 0; i < heights.size(); ++i)
        heights[i] = float(i % 977) * 0.5f;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(heights.data()),
               std::streamsize(heights.size() * sizeof(float)));
}

} // namespace vantrel::bench
