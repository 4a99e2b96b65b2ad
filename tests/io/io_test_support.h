// Helpers of the io tests: temporary folders, whole-file access, an owner of
// an erosion state for the data file, and running a check in a child process
// (for process-wide limits such as the address space or the file size).
#pragma once

#include "engine/erosion.h"
#include "io/datafile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace vantrel::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// content at the end of the test.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "vantrel_io_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + "_" + (info ? info->name() : "test");
        for (char& c : name)
            if (c == '/')
                c = '_';
        path = fs::temp_directory_path() / name;
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
    // Names of the entries of the folder.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path path;
};

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::string readText(const std::string& path) {
    std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The node's part for the data file: an erosion state with its own
// full-resolution layer, and a record of the parameter changes.
class TestOwner : public ErosionDataOwner {
public:
    explicit TestOwner(int32_t n) : erosion(nullptr) {
        erosion.threadCount = 2;
        erosion.heightmapSize = 1000.0;
        erosion.resolution = n;
        layer = std::make_unique<LandscapeLayer>(0, n);
        layer->cellSize = float(1000.0 / double(n));
        erosion.layer = layer.get();
    }

    Erosion& erosionState() override { return erosion; }
    std::unique_ptr<LandscapeLayer>& fullResolutionLayer() override { return layer; }
    bool riversResult() const override { return rivers; }
    void setRiversResult(bool value) override { rivers = value; }
    void setReadNow(const std::string& fullPath) override {
        changes.push_back("read_now=" + fullPath);
    }
    void setHeightmapResolution(int32_t resolution) override {
        changes.push_back("heightmap_resolution=" + std::to_string(resolution));
    }
    void setRiversMode(bool value) override {
        changes.push_back(std::string("rivers_mode=") + (value ? "1" : "0"));
    }

    Erosion erosion;
    std::unique_ptr<LandscapeLayer> layer;
    bool rivers = false;
    std::vector<std::string> changes;
};

// Distinct values in every cell of every stored grid, so that a swap of grids,
// of rows or of bytes shows.
inline void fillDistinct(LandscapeLayer& layer, bool withWaterSurface) {
    const int32_t n = layer.resolution;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const float i = float(x + y * n);
            layer.height.set(x, y, 100.0f + i * 0.5f);
            layer.sourceHeight->set(x, y, -50.0f - i * 0.25f);
            layer.flow.set(x, y, uint16_t(x * 7 + y * 1013));
            layer.deposition.set(x, y, i * 0.125f);
            layer.looseLayer.set(x, y, 3.0f);
            layer.wear.set(x, y, 1.0f + i * 0.0625f);
            layer.streamline->set(x, y, uint8_t(x * 3 + y * 37));
        }
    if (withWaterSurface) {
        Grid& water = layer.ensureWaterSurface();
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                water.set(x, y, x < n / 2 ? 120.0f + float(y) : LandscapeLayer::noWaterSurface);
    }
}

// Runs check in a forked child and expects it to return true; what the child
// prints on standard error is shown when it does not.
#define VANTREL_EXPECT_IN_CHILD(check)                                                             \
    EXPECT_EXIT(std::_Exit((check)() ? 0 : 1), ::testing::ExitedWithCode(0), "")

// The process's address space in use, in bytes.
inline uint64_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Limits the process's address space to what it uses now and bytes more (in
// a child process: the limit stays).
inline void limitAddressSpace(uint64_t bytes) {
    const uint64_t limit = addressSpaceInUse() + bytes;
    const rlimit space{limit, limit};
    ::setrlimit(RLIMIT_AS, &space);
}

} // namespace vantrel::testing
