#include "host/app/input_shaders.h"

#include "host/app/demo_terrain.h"
#include "host/engine_log.h"
#include "host/log.h"
#include "host/parameter_text.h"
#include "io/raster.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace vantrel::host {

namespace {

template <class Shader> trBase* create() {
    return new Shader;
}

void destroy(trBase* node) {
    delete node;
}

// Moves the point along the normal by h.
void displace(trShadingInterface& si, double h) {
    trVector& p = si.P();
    const trVector& n = si.N();
    p = {p.x + n.x * h, p.y + n.y * h, p.z + n.z * h};
}

float sample(const cli::Heightmap& map, const AreaShader& area, float x, float z) {
    float h = 0;
    cli::HeightmapSource(map, area.position.x, area.position.y, area.size).sampleRow(&x, 1, z, &h);
    return h;
}

// Reads the file of a shader into data unless the same file was read with
// the same settings; none for an empty path. A failure is logged with the
// shader's name and leaves no data.
template <class Data, class Read>
int load(const trBase& shader, const std::string& path, const std::string& settings,
         Loaded<Data>& loaded, Read read) {
    const std::string key = path + "\n" + settings;
    if (path.empty() || (loaded.data && key == loaded.key)) {
        if (path.empty())
            loaded = {};
        return 1;
    }
    auto next = std::make_shared<Data>();
    std::string error;
    loaded = {};
    if (!read(path, *next, error)) {
        trOutMsg("host: %s: %s", shader.Name(), error.c_str());
        return 0;
    }
    loaded = {std::move(next), key};
    return 1;
}

// Any other raster GDAL reads: band 1 as heights in the file's units, a square
// read whole up to the largest grid's side (a larger one averaged down by
// GDAL), no-data filled. notRaster tells a file that GDAL cannot open.
bool readRaster(const std::string& path, cli::Heightmap& m, std::string& error, bool& notRaster) {
    RasterInfo info;
    if (!describeRaster(path, info, error, &notRaster))
        return false;
    if (info.width != info.height) {
        error = path + ": the raster is " + std::to_string(info.width) + " x " +
                std::to_string(info.height) + " pixels; the heightmap must be square";
        return false;
    }
    RasterHeights read;
    const int32_t side = int32_t(std::min<int64_t>(info.width, 16384));
    if (!readRasterHeights(path, {0, 0, info.width}, side, read, error))
        return false;
    m = cli::Heightmap{};
    m.side = read.side;
    m.heights = std::move(read.heights);
    m.minHeight = read.minHeight;
    m.maxHeight = read.maxHeight;
    return true;
}

} // namespace

void registerHostClasses(ClassRegistry& registry) {
    // What the host program's files need: the GDAL module beside the host
    // library, the lines of the file formats in the host log.
    setRasterModuleFolder(hostLibraryFolder());
    useHostMessageLog();
    const trPluginClass classes[] = {
        {"shader/displacement", heightfieldImageClass, create<HeightfieldImage>, destroy, "", ""},
        {"shader/displacement", demoTerrainClass, create<DemoTerrainShader>, destroy, "", ""},
        {"shader/displacement", constantDisplacementClass, create<ConstantDisplacement>, destroy,
         "", ""},
        {"shader/colour", imageColourClass, create<ImageColour>, destroy, "", ""},
    };
    for (const trPluginClass& c : classes)
        registry.addClass(c);
}

AreaShader::AreaShader() {
    Param("position", position, tr2Vector{0, 0});
    Param("size", size, 10000.0);
}

HeightfieldImage::HeightfieldImage() {
    fileHint.AddFileFilter("Heightfield", "png");
    fileHint.AddFileFilter("Heights", "r32");
    Param("file", file, "", &fileHint);
    Param("height_range", heightRange, tr2Vector{0, 1000});
}

void HeightfieldImage::useHeights(std::shared_ptr<const cli::Heightmap> heights) {
    heightsGiven = heights != nullptr;
    map = {std::move(heights), {}};
}

int HeightfieldImage::prepareRender(trRenderingInterface&) {
    if (heightsGiven)
        return 1;
    const cli::HeightRange range{heightRange.x, heightRange.y};
    return load(*this, file.FullPath(), vectorText(range.lo, range.hi), map,
                [range](const std::string& path, cli::Heightmap& m, std::string& error) {
                    if (cli::readsAsHeightmap(path))
                        return cli::readHeightmap(path, range, m, error);
                    // What GDAL cannot open either gets the heightmap
                    // reader's own message.
                    bool notRaster = false;
                    return readRaster(path, m, error, notRaster) ||
                           (notRaster && cli::readHeightmap(path, range, m, error));
                });
}

float HeightfieldImage::height(float x, float z) const {
    return map.data ? sample(*map.data, *this, x, z) : 0.0f;
}

int HeightfieldImage::displaceShadingPoint(trShadingInterface& si) {
    trShader::displaceShadingPoint(si);
    displace(si, double(height(float(si.Pt().x), float(si.Pt().z))));
    return 1;
}

int DemoTerrainShader::displaceShadingPoint(trShadingInterface& si) {
    trShader::displaceShadingPoint(si);
    const float x = float(si.Pt().x), z = float(si.Pt().z);
    // A sampling thread takes the points of a grid row after row, each row
    // in the same x: what a row has in common is kept for the thread's next
    // point of the same z, and what a column has for its k-th point of the
    // next rows, where it has the same x (the same bits).
    using Terrain = cli::DemoTerrain;
    thread_local Terrain::Row row;
    thread_local std::vector<Terrain::Column> columns;
    thread_local size_t k = 0;
    auto same = [](double a, double b) {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    if (!same(row.z, double(z))) {
        row = Terrain::row(double(z));
        k = 0;
    }
    constexpr size_t keptColumns = 1 << 16;
    if (k == columns.size() && k < keptColumns)
        columns.emplace_back();
    Terrain::Column here;
    if (k < columns.size()) {
        if (!same(columns[k].x, double(x)))
            columns[k] = Terrain::column(double(x));
        here = columns[k++];
    } else {
        here = Terrain::column(double(x));
    }
    displace(si, double(float(Terrain::height(here, row))));
    return 1;
}

ConstantDisplacement::ConstantDisplacement() {
    Param("height", height, 0.0);
}

int ConstantDisplacement::displaceShadingPoint(trShadingInterface& si) {
    trShader::displaceShadingPoint(si);
    displace(si, height);
    return 1;
}

ImageColour::ImageColour() {
    fileHint.AddFileFilter("Image", "png");
    Param("file", file, "", &fileHint);
}

int ImageColour::prepareRender(trRenderingInterface&) {
    return load(*this, file.FullPath(), "", image, readColourImage);
}

trFCol ImageColour::FColValue(trShadingInterface& si) {
    const ColourImage* colours = image.data.get();
    if (!colours)
        return {};
    const float x = float(si.Pt().x), z = float(si.Pt().z);
    return {sample(colours->planes[0], *this, x, z), sample(colours->planes[1], *this, x, z),
            sample(colours->planes[2], *this, x, z)};
}

int ImageColour::colourShadingPoint(trShadingInterface& si) {
    trShader::colourShadingPoint(si);
    si.Cutil() = FColValue(si);
    return 1;
}

} // namespace vantrel::host
