// Thermal erosion: talus creeps down slopes that are steeper than the talus
// angle, and steep bedrock weathers into new talus.
//
// The terrain is two layers: `height` is the surface, `looseLayer` the loose
// material lying on it, and the bedrock is height - looseLayer. A pass builds
// the new loose thickness of every cell in `scratch`; applyLooseLayer then
// moves the surface by the change. Talus moved from one cell to another thus
// lowers the first and raises the second, while weathering (more loose
// material, correspondingly less bedrock) leaves the surface where it is.
//
// Model A refills thin loose layers and exchanges talus with the eight
// neighbours in proportion to the height differences, once the slope passes
// 85 % of the talus slope. Models B and C let the talus of a cell slide to its
// lower neighbours, shared in proportion to the drops, and weather bedrock
// that is steeper than the talus angle; model C weathers more on steeper and
// on convex rock (ridges and peaks).
//
// The slide puts the talus it moves into the scratch cells of the rows above
// and below, so its rows run interleaved, and a row that may share cells with
// an earlier one waits for it: the result does not depend on the number of
// workers.
#include "engine/erosion.h"

#include "engine/spin_wait.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace vantrel {

namespace {

// The eight neighbours in their fixed visiting order, with the talus weight
// of the slide (a diagonal neighbour is about 1.41 cells away).
constexpr int32_t neighbourDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int32_t neighbourDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr float talusWeight[8] = {0.707f, 1.0f, 0.707f, 1.0f, 1.0f, 0.707f, 1.0f, 0.707f};

// Exchange weights of model A by |dx| + |dy|; the cell itself (0) takes no part.
constexpr float weightTable[3] = {0.195346f, 0.123317f, 0.077847f};

// A 3 x 3 block of values, v[dy + 1][dx + 1].
using Block = float[3][3];

// Slope of a block as a height difference per cell (Sobel gradient / 8).
inline float blockSlope(const Block& v) {
    float gx = (v[0][2] + 2.0f * v[1][2] + v[2][2] - v[0][0] - 2.0f * v[1][0] - v[2][0]) * 0.125f;
    float gy = (v[2][0] + 2.0f * v[2][1] + v[2][2] - v[0][0] - 2.0f * v[0][1] - v[0][2]) * 0.125f;
    return std::sqrt(gx * gx + gy * gy);
}

// Slope of the grid in the clamped 3 x 3 block around (x, y).
inline float clampedSlope(const float* grid, int32_t n, int32_t x, int32_t y) {
    const int32_t cols[3] = {std::max(x - 1, 0), x, std::min(x + 1, n - 1)};
    const int32_t rows[3] = {std::max(y - 1, 0), y, std::min(y + 1, n - 1)};
    Block v;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            v[r][c] = grid[size_t(cols[c]) + size_t(rows[r]) * size_t(n)];
    return blockSlope(v);
}

// Row of slide task a. The rows are taken in four classes, y mod 4 = 0, 1, 2,
// 3 (rows 0, 4, 8, ..., then 1, 5, 9, ...), so that two tasks whose numbers
// differ by less than N div 4 work at least three rows apart and their 3-row
// footprints never meet. When N is not a multiple of four the first N mod 4
// classes hold one row more; every row is still visited exactly once.
inline int32_t slideRowOfTask(int32_t a, int32_t n) {
    const int32_t q = n / 4;
    if (n % 4 == 0)
        return a / q + (4 * a) % n;
    const int32_t r = n % 4;
    const int32_t inLongClasses = r * (q + 1);
    if (a < inLongClasses)
        return a / (q + 1) + 4 * (a % (q + 1));
    a -= inLongClasses;
    return r + a / q + 4 * (a % q);
}

// Neighbours that lie inside the grid, as bits k of the visiting order.
constexpr uint32_t allNeighbours = 0xFF;
constexpr uint32_t rowAboveBits = 0x07; // dy = -1
constexpr uint32_t rowBelowBits = 0xE0; // dy = +1
constexpr uint32_t leftBits = 0x29;     // dx = -1
constexpr uint32_t rightBits = 0x94;    // dx = +1

// Settings and grids of one slide task, copied out of the erosion state.
struct SlideRow {
    int32_t n;
    float cellSize;
    double tanTalusAngle;
    float g;           // talus height over one cell
    float weatherKeep; // 1: weathered rock stays as talus; 0: it is carried off
    float washRate;    // talus washed away per droplet visit
    float s;           // smoothness
    bool lastSubPass, settlingPhase, finalPasses, modelC;
    double strength; // thermalStrength * 0.022
    double thermalEffectSize;
    float thermalFactor;
    bool coarserThanEffect; // four cells span more than the thermal effect size
    float effectFactor;
    const float* height;
    float* loose;
    float* scratch;
    float* wear;
    const float* mask;      // null: strength 1 everywhere
    const uint16_t* visits; // null: no washing

    void run(int32_t y) const;
};

void SlideRow::run(int32_t y) const {
    const size_t nn = size_t(n);
    const int32_t rowOf[3] = {std::max(y - 1, 0), y, std::min(y + 1, n - 1)};
    const float* heightRow[3];
    const float* looseRow[3];
    for (int r = 0; r < 3; ++r) {
        heightRow[r] = height + size_t(rowOf[r]) * nn;
        looseRow[r] = loose + size_t(rowOf[r]) * nn;
    }
    float* ownLoose = loose + size_t(y) * nn;
    float* ownScratch = scratch + size_t(y) * nn;
    float* ownWear = wear + size_t(y) * nn;
    const float* ownMask = mask ? mask + size_t(y) * nn : nullptr;
    uint32_t rowInside = allNeighbours;
    if (y == 0)
        rowInside &= ~rowAboveBits;
    if (y == n - 1)
        rowInside &= ~rowBelowBits;
    ptrdiff_t offset[8];
    for (int k = 0; k < 8; ++k)
        offset[k] = ptrdiff_t(neighbourDx[k]) + ptrdiff_t(neighbourDy[k]) * ptrdiff_t(n);

    for (int32_t x = 0; x < n; ++x) {
        const int32_t col[3] = {std::max(x - 1, 0), x, std::min(x + 1, n - 1)};
        uint32_t inside = rowInside;
        if (x == 0)
            inside &= ~leftBits;
        if (x == n - 1)
            inside &= ~rightBits;

        // Slide: the talus of this cell goes to its lower neighbours. Below
        // the talus slope it moves only in the last sub-pass (the part of
        // each drop beyond the talus height) and while settling.
        const float t0 = ownLoose[x];
        if (t0 > 0.0f) {
            Block h;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    h[r][c] = heightRow[r][col[c]];
            const float slope = blockSlope(h);
            const float hc = h[1][1];
            const uint32_t considered = lastSubPass || slope > g || settlingPhase ? inside : 0;
            float drop[8];
            float sumDrop = 0.0f, sumExcess = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const float d =
                    (considered >> k) & 1 ? hc - h[neighbourDy[k] + 1][neighbourDx[k] + 1] : -1.0f;
                drop[k] = d;
                // Adding 0 leaves the sums as they are (both stay >= +0).
                const bool lower = d > 0.0f;
                sumDrop += lower ? d : 0.0f;
                sumExcess += lower ? std::max(0.0f, d - g * talusWeight[k]) : 0.0f;
            }
            float k0 = lastSubPass ? 0.1f : 0.16f;
            const float base = lastSubPass ? sumExcess : sumDrop;
            // While settling, a thin layer on a gentle slope creeps slowly:
            // full speed from a sixth of the thermal effect size.
            if (settlingPhase && g >= slope)
                k0 = float(std::min(1.0, double(t0 * 6.0f) / thermalEffectSize) * double(k0));
            const float amount = std::min(k0 * base, t0);
            if (amount > 0.0f) {
                const ptrdiff_t here = ptrdiff_t(size_t(y) * nn + size_t(x));
                for (int k = 0; k < 8; ++k) {
                    if (!(drop[k] > 0.0f))
                        continue;
                    float share = drop[k] * amount / sumDrop;
                    // Talus on cells that water ran through is carried away.
                    if (visits)
                        share = std::max(share - float(visits[here + offset[k]]) * washRate, 0.0f);
                    scratch[here + offset[k]] += share;
                }
                scratch[here] -= amount;
            }
        }

        if (finalPasses)
            continue;

        // Weathering of the bedrock beneath the cell.
        Block b;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                b[r][c] = heightRow[r][col[c]] - looseRow[r][col[c]];
        const float c = b[1][1];
        const float convexity =
            c - 0.1464472f * ((b[1][0] + b[0][1] + b[1][2] + b[2][1]) +
                              0.7071f * (b[0][2] + b[0][0] + b[2][0] + b[2][2]));
        // Downhill reflection: where the cell lies above its neighbour on one
        // side, the opposite side takes the mirror image of that lower side,
        // so that a ridge or peak gets the slope of its lower flank instead of
        // averaging out to nearly nothing. Each rule sees the changes of the
        // rules before it.
        auto reflect = [c](float& p, float q) { p = p > q && c > q ? 2.0f * c - q : p; };
        reflect(b[2][2], b[0][0]);
        reflect(b[2][1], b[0][1]);
        reflect(b[2][0], b[0][2]);
        reflect(b[1][2], b[1][0]);
        reflect(b[1][0], b[1][2]);
        reflect(b[0][2], b[2][0]);
        reflect(b[0][1], b[2][1]);
        reflect(b[0][0], b[2][2]);
        const float bedrockSlope = blockSlope(b) / cellSize;

        float f = 0.0f;
        if (double(bedrockSlope) > tanTalusAngle) {
            f = 1.0f - s;
            if (modelC) {
                if (convexity > 0.0f)
                    f = (convexity / cellSize * s * s * 20.0f + 1.0f) * (s * 1.6f + (1.0f - s));
                f = f * bedrockSlope;
            }
        }
        const float m = ownMask ? ownMask[x] : 1.0f;
        float amt =
            float(strength * double(m) * double(thermalFactor) * (double(f) * double(cellSize)));
        if (coarserThanEffect)
            amt = amt * effectFactor;
        // A thick talus cover shields the rock: none weathers beneath 1/0.15
        // cell sizes of it.
        const float t = ownLoose[x];
        amt = amt * std::max(0.0f, 1.0f - t * 0.15f / cellSize);
        ownLoose[x] = t + amt;
        if (weatherKeep > 0.0f)
            ownScratch[x] += amt * weatherKeep;
        ownWear[x] += amt;
    }
}

} // namespace

void Erosion::replenishLooseLayer(int32_t y) {
    // Model A: a loose layer thinner than one cell is refilled to a fixed
    // thickness, taken from the rock beneath (the surface stays put).
    const int32_t n = layer->resolution;
    const float cellSize = layer->cellSize;
    const float half = 0.5f * cellSize;
    const double strength = thermalStrength;
    float* loose = layer->looseLayer.row(y);
    float* scratch = layer->scratch.row(y);
    float* wear = layer->wear.row(y);
    const float* mask = maskAsThermalStrength && layer->mask ? layer->mask->row(y) : nullptr;
    for (int32_t x = 0; x < n; ++x) {
        if (!(cellSize > loose[x]))
            continue;
        const float m = mask ? mask[x] : 1.0f;
        const float v = float(double(half) * strength * double(m));
        loose[x] = v;
        scratch[x] = v;
        wear[x] += v;
    }
}

void Erosion::thermalExchange(int32_t y) {
    // Model A: each cell trades talus with its eight neighbours in proportion
    // to the height difference; what a higher neighbour gives is limited by
    // its loose layer, what this cell gives by its own. With a talus angle,
    // the trade starts at 85 % of the talus slope at the neighbour and is full
    // from 125 % of it.
    const int32_t n = layer->resolution;
    const size_t nn = size_t(n);
    const float cellSize = layer->cellSize;
    const double tanTalus = tanTalusAngle;
    const double threshold = tanTalus * double(0.85f);
    const double ramp = tanTalus * double(0.8f);
    const float* height = layer->height.data();
    const float* loose = layer->looseLayer.data();
    float* scratch = layer->scratch.row(y);
    const int32_t y0 = std::max(y - 1, 0), y1 = std::min(y + 1, n - 1);
    for (int32_t x = 0; x < n; ++x) {
        const float hc = height[size_t(x) + size_t(y) * nn];
        const float tc = loose[size_t(x) + size_t(y) * nn];
        float sum = 0.0f;
        const int32_t x0 = std::max(x - 1, 0), x1 = std::min(x + 1, n - 1);
        for (int32_t nx = x0; nx <= x1; ++nx)
            for (int32_t ny = y0; ny <= y1; ++ny) {
                if (nx == x && ny == y)
                    continue;
                const size_t at = size_t(nx) + size_t(ny) * nn;
                const float w = weightTable[std::abs(nx - x) + std::abs(ny - y)];
                float q = (height[at] - hc) * w;
                q = std::max(q, -tc * w);
                q = std::min(q, loose[at] * w);
                if (tanTalus > 0.0) {
                    if (q == 0.0f)
                        continue;
                    const float t = clampedSlope(height, n, nx, ny) / cellSize;
                    if (double(t) > threshold)
                        sum +=
                            float(double(q) * std::min(1.0, (double(t) - threshold) * 2.0 / ramp));
                } else {
                    sum += q;
                }
            }
        scratch[x] = tc + sum;
    }
}

void Erosion::thermalSlide(int32_t task) {
    const int32_t n = layer->resolution;
    assert(task >= 0 && task < n);
    const int32_t y = slideRowOfTask(task, n);

    SlideRow row;
    row.n = n;
    row.cellSize = layer->cellSize;
    row.tanTalusAngle = tanTalusAngle;
    // On the very last pass of a run the talus height is 0: everything that
    // still lies above a lower neighbour settles a little.
    row.g = iteration == -1 ? 0.0f : float(double(row.cellSize) * tanTalusAngle);
    // On the levels after the first thermal level, weathered rock stays as
    // talus only early in the level and is carried off afterwards.
    row.weatherKeep =
        float(iterationsPerLevel) * thermalLevelWeight > float(iteration) ? 1.0f : 0.0f;
    row.washRate = float(talusWashingAway * double(0.01f) * fluvialStrength * double(row.cellSize));
    row.s = float(smoothness);
    row.lastSubPass = lastSubPass;
    row.settlingPhase = settlingPhase;
    row.finalPasses = finalPasses;
    row.modelC = thermalModel == 2;
    row.strength = thermalStrength * double(0.022f);
    row.thermalEffectSize = thermalEffectSize;
    row.thermalFactor = layer->thermalFactor;
    const float fourCells = 4.0f * row.cellSize;
    row.coarserThanEffect = double(fourCells) > thermalEffectSize;
    row.effectFactor = float(thermalEffectSize / double(fourCells));
    row.height = layer->height.data();
    row.loose = layer->looseLayer.data();
    row.scratch = layer->scratch.data();
    row.wear = layer->wear.data();
    row.mask = maskAsThermalStrength && layer->mask ? layer->mask->data() : nullptr;
    row.visits = row.washRate > 0.0f && layer->visits ? layer->visits->data() : nullptr;

    // Tasks less than N div 4 apart work at least three rows apart. A task
    // that could share cells with an earlier one waits until that one has
    // finished, which happens only when a worker falls that far behind the
    // others (preempted, or many workers on a small level). The rows that
    // interact thus always run in task order, whatever the number of workers.
    SlideOrder& order = slideOrder;
    const int32_t reach = std::min(std::max(n / 4, 1), SlideOrder::window);
    auto mayStart = [&] { return order.open.load() > task - reach; };
    while (!spinUntil(mayStart)) {
        // A worker that far behind has most likely lost its processor for a
        // while: wait asleep.
        ++order.sleepers;
        for (int32_t open = order.open.load(); open <= task - reach; open = order.open.load())
            order.open.wait(open);
        --order.sleepers;
    }

    row.run(y);

    // Finished; moves open past every finished task from it on. Whoever
    // finishes a task either sees open reach it or is seen by the one that
    // moves open there.
    order.finished[task % SlideOrder::window].store(task + 1);
    int32_t low = order.open.load();
    while (low < n && order.finished[low % SlideOrder::window].load() == low + 1) {
        if (order.open.compare_exchange_weak(low, low + 1)) {
            ++low;
            if (order.sleepers.load() > 0)
                order.open.notify_all();
        }
    }
}

void Erosion::runSlidePass(WorkerPool& pool) {
    for (std::atomic<int32_t>& f : slideOrder.finished)
        f.store(0, std::memory_order_relaxed);
    slideOrder.open.store(0, std::memory_order_relaxed);
    runPass(pool, &Erosion::thermalSlide, layer->resolution);
}

void Erosion::applyLooseLayer(int32_t y) {
    // The new loose thickness built in scratch replaces the old one on top of
    // the bedrock. A negative thickness digs into the bedrock and is then
    // stored as 0; a thickness that is not a number counts as 0, so that it
    // cannot spread into the surface.
    const int32_t n = layer->resolution;
    float* height = layer->height.row(y);
    float* loose = layer->looseLayer.row(y);
    float* scratch = layer->scratch.row(y);
    for (int32_t x = 0; x < n; ++x) {
        float s = scratch[x];
        if (std::isnan(s))
            s = 0.0f;
        height[x] = (height[x] - loose[x]) + s;
        s = s > 0.0f ? s : 0.0f;
        loose[x] = s;
        scratch[x] = s;
    }
}

} // namespace vantrel
