// The host's own input shaders, declared through the SDK like any plug-in's
// node: terrain from a heightfield image, the demo terrain, a constant
// displacement and a colour image for masks.
//
// Each lies over its own square area ("position", the centre, and "size")
// and is read at the texture-space position of the shading point (Pt, x and
// z in single precision, as a node reads its grids), with bilinear
// interpolation between the image's samples, whose centres sit on a grid of
// the image's side over the area; beyond the outermost centres the edge
// samples hold. The top image row lies along the largest Z. The terrain
// shaders first let their own input displace the point, then move it along
// the normal by their height. Images are read when the network is prepared
// for rendering (prepareRender), never while it renders, so that any number
// of shading states may evaluate a shader at once.
#pragma once

#include "host/app/colour_image.h"
#include "host/app/heightmap.h"
#include "host/app/registry.h"
#include "host/shader.h"

#include <memory>
#include <string>

namespace vantrel::host {

// What a shader read from its file, and from which file and settings.
template <class Data> struct Loaded {
    std::shared_ptr<const Data> data;
    std::string key;
};

// Class names of the host's input shaders.
inline constexpr const char* heightfieldImageClass = "Heightfield image";
inline constexpr const char* demoTerrainClass = "Demo terrain";
inline constexpr const char* constantDisplacementClass = "Constant displacement";
inline constexpr const char* imageColourClass = "Image colour";

// Registers the four classes above with the registry. The first call also
// readies the host program's reading of files: the GDAL module beside the
// host library (setRasterModuleFolder), the engine's and the file formats'
// lines in the host log (useHostMessageLog).
void registerHostClasses(ClassRegistry& registry);

// "position" (2-vector, the centre, default 0,0) and "size" (double, 10000).
class AreaShader : public trShader {
public:
    AreaShader();
    tr2Vector position;
    double size = 10000;
};

// "file": a greyscale PNG or .r32 file, or any square raster GDAL reads (band
// 1, heights in the file's units); "height_range": the heights of black and
// white in a PNG (default 0,1000; a .r32 or a raster holds heights).
class HeightfieldImage : public AreaShader {
public:
    HeightfieldImage();
    int displaceShadingPoint(trShadingInterface& si) override;
    bool displacesQuery() override { return true; }
    int prepareRender(trRenderingInterface& ri) override;
    // The height at the world point (x, z); 0 before an image was read.
    float height(float x, float z) const;
    // Heights given in memory in place of the file's (a raster the program
    // read and cut to its square itself): while they are held, prepareRender
    // reads no file.
    void useHeights(std::shared_ptr<const cli::Heightmap> heights);

    trFileForRead file;
    tr2Vector heightRange{0, 1000};
    trLinkHint fileHint;

private:
    Loaded<cli::Heightmap> map;
    bool heightsGiven = false;
};

class DemoTerrainShader : public trShader {
public:
    int displaceShadingPoint(trShadingInterface& si) override;
    bool displacesQuery() override { return true; }
};

// "height": the displacement everywhere (default 0).
class ConstantDisplacement : public trShader {
public:
    ConstantDisplacement();
    int displaceShadingPoint(trShadingInterface& si) override;
    bool displacesQuery() override { return true; }
    double height = 0;
};

// "file": a greyscale or RGB PNG (or a greyscale .r32), colours 0 .. 1.
// FColValue is the colour at the point; as a surface shader it replaces the
// input's colour.
class ImageColour : public AreaShader {
public:
    ImageColour();
    trFCol FColValue(trShadingInterface& si) override;
    int colourShadingPoint(trShadingInterface& si) override;
    bool coloursQuery() override { return true; }
    int prepareRender(trRenderingInterface& ri) override;

    trFileForRead file;
    trLinkHint fileHint;

private:
    Loaded<ColourImage> image;
};

} // namespace vantrel::host
