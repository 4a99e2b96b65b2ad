// Encoding a 16-bit grey 2048 x 2048 terrain image (a height picture or a
// map of that size): the writer's bands on one worker and on every hardware
// thread, beside libpng at its default level and filters as a reference.
// The counter "bytes" is the size of the file.
#include "io/png.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int32_t side = 2048;

// Ridges and valleys with a little noise, high byte first.
const std::vector<uint8_t>& terrain() {
    // Filled once, at the first call, so both encoders get the same bytes and the timings leave
    // the filling out.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(size_t(side) * side * 2);
        uint32_t noise = 1;
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, and the fixed start value gives the same
                // image in each run. The first step gives 1015568748, whose top byte is 60.
                noise = noise * 1664525u + 1013904223u;
                const double h = 0.5 + 0.2 * std::sin(x * 0.011) * std::cos(y * 0.007) +
                                 0.1 * std::sin((x + 2 * y) * 0.031) +
                                 0.002 * double(noise >> 24) / 255.0;
                // The terms of h stay between 0.2 and 0.802, so the clamp changes nothing with
                // these amplitudes; it keeps the conversion in range if they are raised. At (0,
                // 0), h is 0.50047 and v is 32798.
                const uint16_t v = uint16_t(std::clamp(h, 0.0, 1.0) * 65535.0);
                const size_t i = 2 * (size_t(y) * side + size_t(x));
                // PNG stores 16-bit samples high byte first: 32798 becomes 128, then 30.
                b[i] = uint8_t(v >> 8);
                b[i + 1] = uint8_t(v);
            }
        return b;
    }();
    return bytes;
}

// The pointers refer into the given vector, which must outlive them and not be resized. Rows are
// 4096 bytes apart, two for each pixel.
std::vector<const uint8_t*> rowsOf(const std::vector<uint8_t>& bytes) {
    std::vector<const uint8_t*> rows(side);
    for (int32_t y = 0; y < side; ++y)
        rows[size_t(y)] = bytes.data() + size_t(y) * side * 2;
    return rows;
}

void bands(benchmark::State& state) {
    const std::vector<const uint8_t*> rows = rowsOf(terrain());
    const int workers = int(state.range(0));
    std::vector<uint8_t> file;
    for (auto _ : state) {
        if (!vantrel::encodePng(file, side, side, 16, 1, rows.data(), {1, 0, workers}))
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(file.data());
    }
    state.counters["bytes"] = double(file.size());
}
// hardware_concurrency may return 0 when the count is unknown; the maximum then leaves one worker.
BENCHMARK(bands)
    ->Arg(1)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void libpngDefault(benchmark::State& state) {
    std::vector<const uint8_t*> rows = rowsOf(terrain());
    std::vector<uint8_t> file;
    for (auto _ : state) {
        // The write callback only appends, so without this each pass would add another file and
        // the size counter would grow. Clearing keeps the capacity, which later passes reuse.
        file.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(
            png, &file,
            [](png_structp p, png_bytep data, size_t length) {
                // libpng takes a plain function pointer, so the lambda captures nothing and gets
                // the vector through the io pointer.
                auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
                out->insert(out->end(), data, data + length);
            },
            nullptr);
        png_set_IHDR(png, info, side, side, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // The cast only meets libpng's signature, which lacks const; writing reads the rows
        // without changing them.
        png_write_image(png, const_cast<png_bytepp>(rows.data()));
        png_write_end(png, nullptr);
        // libpng's structures serve one image, so each iteration makes and frees its own, and the
        // timing includes that.
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(file.data());
    }
    state.counters["bytes"] = double(file.size());
}
BENCHMARK(libpngDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
