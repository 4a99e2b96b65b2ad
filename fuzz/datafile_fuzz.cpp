// The erosion data file reader on arbitrary bytes: whatever it finds, it
// neither crashes nor allocates much more than the file can fill, and a read
// that completes leaves a layer of the file's resolution.
#include "input_file.h"
#include "io/datafile.h"

#include <cstdlib>
#include <memory>

namespace {

class FuzzOwner : public vantrel::ErosionDataOwner {
public:
    FuzzOwner() : erosion(nullptr) {
        erosion.threadCount = 1;
        erosion.heightmapSize = 1000.0;
        erosion.resolution = 8;
        layer = std::make_unique<vantrel::LandscapeLayer>(0, 8);
        erosion.layer = layer.get();
    }
    vantrel::Erosion& erosionState() override { return erosion; }
    std::unique_ptr<vantrel::LandscapeLayer>& fullResolutionLayer() override { return layer; }
    bool riversResult() const override { return rivers; }
    void setRiversResult(bool value) override { rivers = value; }
    void setReadNow(const std::string&) override {}
    void setHeightmapResolution(int32_t) override {}
    void setRiversMode(bool) override {}

    vantrel::Erosion erosion;
    std::unique_ptr<vantrel::LandscapeLayer> layer;
    bool rivers = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::fuzz::prepareInput(".erd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = vantrel::fuzz::writeInput(".erd", data, size);
    FuzzOwner owner;
    const bool read = vantrel::readErosionData(owner, path);
    vantrel::Erosion& e = owner.erosion;
    // The state the reader leaves must be one a renderer can use.
    if (!owner.layer || e.layer != owner.layer.get() || owner.layer->resolution != e.resolution)
        std::abort();
    if (read && (!e.resultsValid || owner.rivers != (owner.layer->waterSurface != nullptr)))
        std::abort();
    return 0;
}
