/*
 * Provides the host's own shaders and registers them by class: three move a shading point along
 * its normal, one colours it from an image. The two file-based shaders load in prepareRender,
 * which must run before points are shaded, and keep the result until their parameters change.
 * Shading then only samples what was loaded; with nothing loaded the height is 0.
 */
#include "host/input_shaders.h"

#include "host/demo_terrain.h"
#include "host/log.h"

namespace vantrel::host {

namespace {

template <class Shader> trBase* create() {
    return new Shader;
}

// Deletes through the base pointer, which the virtual destructor of trBase allows for each class
// registered below.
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
    // The y of position is the area's centre along Z.
    cli::HeightmapSource(map, area.position.x, area.position.y, area.size).sampleRow(&x, 1, z, &h);
    return h;
}

} // namespace

void registerHostClasses(ClassRegistry& registry) {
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

// Runs before the constructors of the derived shaders, so position and size are declared ahead of
// their parameters. By default the area spans -5000 to 5000 on both axes.
AreaShader::AreaShader() {
    Param("position", position, tr2Vector{0, 0});
    Param("size", size, 10000.0);
}

HeightfieldImage::HeightfieldImage() {
    fileHint.AddFileFilter("Heightfield", "png");
    fileHint.AddFileFilter("Heights", "r32");
    Param("file", file, "", &fileHint);
    // x is the height of a black sample and y that of a white one.
    Param("height_range", heightRange, tr2Vector{0, 1000});
}

// Returns 1 when shading can go on, which includes an empty path, and 0 when the file cannot be
// read.
int HeightfieldImage::prepareRender(trRenderingInterface&) {
    const std::string path = file.FullPath();
    if (path.empty()) {
        map.reset();
        loadedPath.clear();
        return 1;
    }
    // Compares the parameters only: new contents under the same path are not read while the map is
    // held.
    if (map && path == loadedPath && heightRange == loadedRange)
        return 1;
    // Reads into a fresh map, so a half-read file never replaces the one in use. On failure the
    // old map is dropped too, and the next call tries again.
    auto next = std::make_shared<cli::Heightmap>();
    std::string error;
    if (!cli::readHeightmap(path, cli::HeightRange{heightRange.x, heightRange.y}, *next, error)) {
        trOutMsg("host: %s: %s", Name(), error.c_str());
        map.reset();
        loadedPath.clear();
        return 0;
    }
    map = std::move(next);
    loadedPath = path;
    loadedRange = heightRange;
    return 1;
}

float HeightfieldImage::height(float x, float z) const {
    return map ? sample(*map, *this, x, z) : 0.0f;
}

// The base call comes first, then the move is applied to its result. The height is looked up at
// Pt, while P is what moves.
int HeightfieldImage::displaceShadingPoint(trShadingInterface& si) {
    trShader::displaceShadingPoint(si);
    displace(si, double(height(float(si.Pt().x), float(si.Pt().z))));
    return 1;
}

int DemoTerrainShader::displaceShadingPoint(trShadingInterface& si) {
    trShader::displaceShadingPoint(si);
    const float x = float(si.Pt().x), z = float(si.Pt().z);
    // The height is narrowed to single precision, like the heights of HeightfieldImage; dropping
    // the cast would change the low digits.
    displace(si, double(float(cli::DemoTerrain::height(double(x), double(z)))));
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

// Follows the same steps as HeightfieldImage::prepareRender, but the path alone decides whether
// the image is still current.
int ImageColour::prepareRender(trRenderingInterface&) {
    const std::string path = file.FullPath();
    if (path.empty()) {
        image.reset();
        loadedPath.clear();
        return 1;
    }
    if (image && path == loadedPath)
        return 1;
    auto next = std::make_shared<ColourImage>();
    std::string error;
    if (!readColourImage(path, *next, error)) {
        trOutMsg("host: %s: %s", Name(), error.c_str());
        image.reset();
        loadedPath.clear();
        return 0;
    }
    image = std::move(next);
    loadedPath = path;
    return 1;
}

// Interpolates the three planes separately, each as a heightmap over the same area.
trFCol ImageColour::FColValue(trShadingInterface& si) {
    if (!image)
        return {};
    const float x = float(si.Pt().x), z = float(si.Pt().z);
    return {sample(image->planes[0], *this, x, z), sample(image->planes[1], *this, x, z),
            sample(image->planes[2], *this, x, z)};
}

int ImageColour::colourShadingPoint(trShadingInterface& si) {
    trShader::colourShadingPoint(si);
    // Assigned after the base call, so the image's colour stands whatever the base wrote there.
    si.Cutil() = FColValue(si);
    return 1;
}

} // namespace vantrel::host
