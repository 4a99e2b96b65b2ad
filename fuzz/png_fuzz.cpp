// The PNG heightmap reader on arbitrary bytes: no crash, no allocation for
// pixels the file cannot hold, and a heightmap read is square and finite.
#include "host/app/heightmap.h"
#include "input_file.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::fuzz::prepareInput(".png");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = vantrel::fuzz::writeInput(".png", data, size);
    vantrel::cli::Heightmap map;
    std::string error;
    if (vantrel::cli::readHeightmap(path, {0, 1000}, map, error)) {
        if (map.side <= 0 || map.heights.size() != size_t(map.side) * size_t(map.side) ||
            !map.fromPng || !(map.minHeight >= 0 && map.maxHeight <= 1000))
            std::abort();
    } else if (error.compare(0, path.size(), path) != 0) {
        std::abort(); // every refusal names the file
    }
    return 0;
}
