/*
 * Holds the node state that a command erodes with. The constructor asks for an update and sets the
 * thread count; applyParameters derives the rest from the parameter record and must be called
 * again after that record changes, or the settings and layer stay as they were.
 */
#include "cli/command_line_node.h"

#include "node/update_check.h"

#include <ctime>
#include <random>
#include <thread>

namespace vantrel::cli {

CommandLineNode::CommandLineNode(ProgressHost* progress, int32_t threadCount) : erosion(progress) {
    updateAvailable = checkForUpdate(updateSettings().host);
    erosion.threadCount = threadCount;
}

void CommandLineNode::applyParameters() {
    vantrel::applyParameters(parameters, erosion);
    const int32_t n = parameters.heightmap_resolution;
    if (!layer || layer->resolution != n) {
        // The erosion's plain pointer is cleared before its layer is freed, and the old layer goes
        // before the new one is allocated, so the two never take memory together.
        erosion.layer = nullptr;
        layer.reset();
        layer = std::make_unique<LandscapeLayer>(0, n);
    }
    layer->cellSize = float(erosion.heightmapSize / double(n));
    erosion.layer = layer.get();
}

int32_t hardwareThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? int32_t(n) : 1;
}

int32_t drawDefaultSeed() {
    // Mixes the clock with the platform's entropy, so that two runs in the
    // same second still draw different seeds.
    std::seed_seq seq{uint32_t(std::time(nullptr)), std::random_device{}()};
    std::mt19937 generator(seq);
    return int32_t(generator() & 0xffffu);
}

} // namespace vantrel::cli
