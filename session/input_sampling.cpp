/*
 * Computes cell centres from the area's position and size, and fills a grid from a height source
 * with one pool task per row.
 */
#include "session/input_sampling.h"

#include <atomic>

namespace vantrel::session {

std::vector<float> cellCentresX(const Erosion& e) {
    const int32_t n = e.resolution;
    const double cell = e.heightmapSize / double(n);
    const double half = e.heightmapSize * 0.5;
    std::vector<float> xs(static_cast<size_t>(n));
    float x = float(double(e.positionX) - half + cell * 0.5);
    for (int32_t c = 0; c < n; ++c) {
        xs[size_t(c)] = x;
        // Stepped in float, as the node does, so that the rounding agrees. Size 100 with 4 cells
        // around 0 gives -37.5, -12.5, 12.5, 37.5.
        x = float(double(x) + cell);
    }
    return xs;
}

float cellCentreZ(const Erosion& e, int32_t row) {
    const double cell = e.heightmapSize / double(e.resolution);
    const double half = e.heightmapSize * 0.5;
    float first = float(double(e.positionZ) - half + cell * 0.5);
    return float(double(first) + double(row) * cell);
}

bool sampleGrid(const cli::HeightSource& source, Erosion& e, Grid& grid, WorkerPool& pool,
                bool report) {
    const std::vector<float> xs = cellCentresX(e);
    const int32_t n = e.resolution;
    // Counts finished rows, since workers may finish out of order; the first of 4 rows reports
    // 250.
    std::atomic<int32_t> rowsDone{0};
    pool.run(
        [&](int32_t row) {
            // After an abort the remaining rows return at once and stay unfilled.
            if (e.abortRequested)
                return;
            source.sampleRow(xs.data(), n, cellCentreZ(e, row), grid.row(row));
            if (!report)
                return;
            // Progress as the node's sampling reports it, paced by the node.
            int permille = int(double(rowsDone.fetch_add(1) + 1) / double(n) * 1000.0);
            e.reportProgress(permille);
            e.logProgress(false, permille / 10);
        },
        n);
    return !e.abortRequested;
}

} // namespace vantrel::session
