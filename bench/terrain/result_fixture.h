// An eroded result of 1024 cells a side over the demo terrain, as a shader
// that displaces and colours through the node's render-time operations: the
// heights of the demo terrain with a pattern of deposition and flow, so that
// every lookup reads real numbers.
#pragma once

#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/app/demo_terrain.h"
#include "host/app/input_shaders.h"
#include "terrain/displacement.h"

#include <array>
#include <memory>

namespace vantrel::bench {

class ResultShader : public trShader {
public:
    explicit ResultShader(trShader& input, int32_t n = 1024) : input(&input) {
        layer = std::make_unique<LandscapeLayer>(0, n);
        erosion.resolution = n;
        erosion.heightmapSize = values.heightmap_size;
        erosion.maskingMode = 4;
        erosion.resultsValid = true;
        erosion.depositionScale = 0.01;
        erosion.wearScale = 0.1;
        erosion.layer = layer.get();
        const double cell = values.heightmap_size / n;
        layer->cellSize = float(cell);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const double h =
                    cli::DemoTerrain::height(-5000 + (x + 0.5) * cell, -5000 + (y + 0.5) * cell);
                layer->height.set(x, y, float(h));
                layer->sourceHeight->set(x, y, float(h + (x % 7) - 3));
                layer->deposition.set(x, y, float((x * 13 + y * 7) % 50));
                layer->wear.set(x, y, float((x + y) % 10));
                layer->flow.set(x, y, uint16_t((x * y) % 300));
                layer->streamline->set(x, y, uint8_t((x ^ y) & 255));
            }
    }
    RenderNode node() const { return {erosion, values, input, nullptr, true, false, mapSelected}; }
    int displaceShadingPoint(trShadingInterface& si) override {
        return vantrel::displaceShadingPoint(node(), si);
    }
    int colourShadingPoint(trShadingInterface& si) override {
        return vantrel::colourShadingPoint(node(), si);
    }

    trShader* input;
    Erosion erosion{nullptr};
    std::unique_ptr<LandscapeLayer> layer;
    ParameterValues values;
    std::array<bool, 5> mapSelected{true, true, false, false, false};
};

} // namespace vantrel::bench
