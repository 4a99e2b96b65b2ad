// Reading an elevation raster of 8192 x 8192 pixels (a tiled, deflate-
// compressed float GeoTIFF made here) at the grid's resolution and whole,
// filling its no-data holes, and writing height.tif.
#include "io/raster.h"

#include "host/plugin_folder.h"

#include <benchmark/benchmark.h>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Ridges and valleys with a little noise, as a survey's heights; every
// holeEvery-th row has a run of no-data cells.
std::string makeRaster(int side, int holeEvery) {
    // The name holds the process id, so runs side by side don't share files and main can find this
    // run's by prefix. Size and hole spacing tell the rasters of one run apart.
    const std::string path = (fs::temp_directory_path() /
                              ("vantrel-raster-bench-" + std::to_string(getpid()) + "-" +
                               std::to_string(side) + "-" + std::to_string(holeEvery) + ".tif"))
                                 .string();
    // The library may call a benchmark function several times while it settles the iteration
    // count; the raster is made only the first time.
    if (fs::exists(path))
        return path;
    GDALAllRegister();
    CPLStringList options;
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("COMPRESS", "DEFLATE");
    // The owning pointer closes the dataset on return, which flushes it, so the file is complete
    // before a benchmark opens it.
    GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), side, side, 1, GDT_Float32, options.List()));
    // GDAL's order: left edge, pixel width, row rotation, top edge, column rotation, pixel height.
    // The negative height makes rows run from north to south.
    double transform[6] = {380000, 30, 0, 3805000, 0, -30};
    ds->SetGeoTransform(transform);
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(-9999);
    std::vector<float> row(static_cast<size_t>(side));
    for (int y = 0; y < side; ++y) {
        // The mask keeps the noise within 0 to 15: at x = 3, y = 1 the sum is 34 and adds 2.
        // Refilling the whole row also clears the last row's no-data run.
        for (int x = 0; x < side; ++x)
            row[size_t(x)] = float(800 + 400 * std::sin(x * 0.004) * std::cos(y * 0.003) +
                                   ((x * 7 + y * 13) & 15));
        // The test for zero also guards the modulo. With side 2048, spacing 16 gives 128 runs of
        // 16 cells and spacing 64 gives 32 runs of 64: 2048 cells both times, in holes of
        // different width.
        if (holeEvery > 0 && y % holeEvery == 0)
            for (int x = side / 4; x < side / 4 + holeEvery; ++x)
                row[size_t(x)] = -9999;
        if (band->RasterIO(GF_Write, 0, y, side, 1, row.data(), side, 1, GDT_Float32, 0, 0) !=
            CE_None)
            return {};
    }
    return path;
}

const std::string& largeRaster() {
    static const std::string path = makeRaster(8192, 0);
    return path;
}

void readAt(benchmark::State& state) {
    const std::string& path = largeRaster();
    const int32_t side = int32_t(state.range(0));
    vantrel::RasterHeights heights;
    std::string error;
    for (auto _ : state)
        if (!vantrel::readRasterHeights(path, {0, 0, 8192}, side, heights, error))
            state.SkipWithError(error.c_str());
    // Counts the whole raster, 268,435,456 bytes a pass, whatever the grid's side, so the rates
    // compare the same source read at different resolutions.
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192 * 8192 * 4);
}
BENCHMARK(readAt)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);

// The argument is the hole spacing. With 0 the raster has no holes, which gives the plain reading
// time to compare the other two with.
void fillHoles(benchmark::State& state) {
    const std::string path = makeRaster(2048, int(state.range(0)));
    vantrel::RasterHeights heights;
    std::string error;
    for (auto _ : state)
        if (!vantrel::readRasterHeights(path, {0, 0, 2048}, 2048, heights, error))
            state.SkipWithError(error.c_str());
    state.counters["filled"] = double(heights.filled);
}
BENCHMARK(fillHoles)->Arg(0)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void writeHeightTif(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    vantrel::Grid grid(n, 0.0f);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            grid.set(x, y, 800 + 400 * std::sin(x * 0.01f) * std::cos(y * 0.013f));
    vantrel::Georeference geo;
    geo.transform = {380000, 30, 0, 3805000, 0, -30};
    // Each pass writes to this one path, which is removed after the loop.
    const std::string path = (fs::temp_directory_path() /
                              ("vantrel-raster-bench-" + std::to_string(getpid()) + "-height.tif"))
                                 .string();
    std::string error;
    for (auto _ : state)
        if (!vantrel::writeHeightGeoTiff(path, grid, &geo, "m", error))
            state.SkipWithError(error.c_str());
    fs::remove(path);
    // The cast comes first so that the whole product is 64-bit: at n = 4096 a pass is 67,108,864
    // bytes, and 32 passes would already overflow 32 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * n * n * 4);
}
BENCHMARK(writeHeightTif)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace

// Written out in place of the library's macro, since the module folder has to be set before the
// first raster call and the files removed after the last benchmark.
int main(int argc, char** argv) {
    // The GDAL module lies beside the host library, as in the program.
    vantrel::setRasterModuleFolder(vantrel::host::hostLibraryFolder());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The rasters made for the run.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind(
                "vantrel-raster-bench-" + std::to_string(getpid()) + "-", 0) == 0)
            fs::remove(e.path());
    return 0;
}
