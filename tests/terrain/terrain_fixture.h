// A small eroded state for the terrain tests: an N x N level-0 layer over the
// node's default area (10000 a side around the origin) that a test fills.
#pragma once

#include "engine/erosion.h"
#include "engine/grids.h"

#include <memory>

namespace vantrel::test {

struct TerrainState {
    explicit TerrainState(int32_t n, double size = 10000, float x = 0, float z = 0)
        : layer(std::make_unique<LandscapeLayer>(0, n)) {
        erosion.resolution = n;
        erosion.heightmapSize = size;
        erosion.positionX = x;
        erosion.positionZ = z;
        erosion.maskingMode = 4;
        erosion.layer = layer.get();
        layer->cellSize = float(size / n);
    }
    // World coordinate of grid coordinate g along X (the area starts at -size/2).
    double worldX(double g) const {
        return erosion.positionX - erosion.heightmapSize / 2 +
               g * erosion.heightmapSize / erosion.resolution;
    }
    double worldZ(double g) const {
        return erosion.positionZ - erosion.heightmapSize / 2 +
               g * erosion.heightmapSize / erosion.resolution;
    }

    Erosion erosion{nullptr};
    std::unique_ptr<LandscapeLayer> layer;
};

} // namespace vantrel::test
