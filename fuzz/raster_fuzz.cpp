// Elevation rasters read through GDAL on arbitrary bytes, as `vantrel erode
// --input` reads them: the bytes are one of GDAL's in-memory files, which is
// opened and described, its largest centred square chosen and read at most 64
// samples a side. Every refusal names the file; a read is square, of the side
// asked for, and finite.
//
// A raster of more pixels than maxPixels (over all its bands) is described
// but not read: GDAL makes room for the blocks of what it reads, which for
// such sizes would pass the fuzzer's memory limit without saying anything of
// the reader.
#include "host/log.h"
#include "host/plugin_folder.h"
#include "io/raster.h"
#include "session/raster_input.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t maxPixels = int64_t(1) << 22;
constexpr int32_t resolution = 64;
const std::string path = "/vsimem/vantrel-fuzz-input";

bool namesTheFile(const std::string& error) {
    return error.compare(0, path.size(), path) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    trSetMessageSink([](trMessageKind, std::string_view) {});
    vantrel::setRasterModuleFolder(vantrel::host::hostLibraryFolder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // GDAL reads the fuzzer's bytes in place.
    VSILFILE* file =
        VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(data), vsi_l_offset(size), FALSE);
    if (!file)
        std::abort();
    VSIFCloseL(file);

    vantrel::session::RasterChoice choice;
    choice.crop = true;
    vantrel::session::NodeArea area;
    vantrel::session::RasterInput input;
    std::string error;
    if (!vantrel::session::openRasterInput(path, choice, {}, area, input, error)) {
        if (!namesTheFile(error))
            std::abort();
    } else if (double(input.info.width) * double(input.info.height) *
                   double(std::max(input.info.bands, 1)) <=
               double(maxPixels)) {
        const int64_t side = std::min<int64_t>(input.window.size, resolution);
        vantrel::cli::Heightmap map;
        if (vantrel::session::readRasterInput(input, resolution, map, error)) {
            if (map.side != side || map.heights.size() != size_t(side) * size_t(side) ||
                map.minHeight > map.maxHeight ||
                !std::all_of(map.heights.begin(), map.heights.end(), [&map](float h) {
                    return std::isfinite(h) && h >= map.minHeight && h <= map.maxHeight;
                }))
                std::abort();
        } else if (!namesTheFile(error)) {
            std::abort();
        }
    }
    VSIUnlink(path.c_str());
    return 0;
}
