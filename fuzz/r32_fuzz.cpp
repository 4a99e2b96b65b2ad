// The raw float32 heightmap reader on arbitrary bytes: a heightmap read is
// the file's cells, square and finite; anything else is refused by name.
#include "host/app/heightmap.h"
#include "input_file.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::fuzz::prepareInput(".r32");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = vantrel::fuzz::writeInput(".r32", data, size);
    vantrel::cli::Heightmap map;
    std::string error;
    if (vantrel::cli::readHeightmap(path, {}, map, error)) {
        const size_t cells = size_t(map.side) * size_t(map.side);
        if (map.side <= 0 || cells * 4 != size || map.fromPng ||
            std::memcmp(map.heights.data(), data, size) != 0 || !std::isfinite(map.minHeight) ||
            !std::isfinite(map.maxHeight))
            std::abort();
    } else if (error.compare(0, path.size(), path) != 0) {
        std::abort();
    }
    return 0;
}
