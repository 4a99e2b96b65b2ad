// River carving: turns the terrain left by the fluvial iteration into river
// beds, lakes and banks.
//
// In river mode the droplets leave the water they filled into pits in the
// loose layer: on a lake, height is the water surface and height - looseLayer
// the ground beneath. "lakes" keeps a share of that fill as water; the rest
// becomes ground. Lake water standing above the lowest surface around it then
// drains away (it is removed, not moved to a neighbour), so every lake settles
// at the level of its outlet; the drop travels one cell per iteration. After
// that the terrain is smoothed along the channels, the water surface of lakes
// and rivers is derived, the beds are cut down deeper the more water flowed
// through them, the banks are painted as discs around every cell with flow,
// and the terrain is smoothed once everywhere and once more on the banks.
#include "engine/erosion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vantrel {

namespace {

// Flow-like count of a cell: its droplet passages, or on a lake its depth in
// hundredths of the deepest river bed when that is more.
inline int32_t riverCount(uint16_t flow, float water, double maxDepth) {
    int32_t c = flow;
    if (water > 0.0f) {
        double v = double(water) / maxDepth * 100.0;
        // Truncation that saturates: a lake far deeper than the bed scale
        // (or a bed scale of 0) must not overflow the count.
        int32_t depth = v >= 2147483647.0 ? 2147483647 : v > -2147483648.0 ? int32_t(v) : 0;
        c = std::max(c, depth);
    }
    return c;
}

// The cells of a window with dx^2 + dy^2 < limit (compared in double), with
// reach = trunc(sqrt(limit)) at most maxReach: per |dy| the largest |dx|
// (-1: none), and the falloff 1 - d^2 / limit of every d^2 inside.
struct RoundWindow {
    static constexpr int32_t maxReach = 33; // sqrt(46340) / 7 + 2
    int32_t halfWidth[maxReach + 1];
    double falloff[(maxReach + 1) * (maxReach + 1)];

    RoundWindow(int32_t reach, double limit) {
        for (int32_t dy = 0, m = reach; dy <= reach; ++dy) {
            while (m >= 0 && !(double(m * m + dy * dy) < limit))
                --m;
            halfWidth[dy] = m;
        }
        for (int32_t d2 = 0; d2 < (reach + 1) * (reach + 1) && double(d2) < limit; ++d2)
            falloff[d2] = 1.0 - double(d2) / limit;
    }
};

// Rows of one band of the banks painting.
constexpr int32_t bankBandRows = 8;

// Smoothing weights of a 3 x 3 window by |dx| + |dy|.
constexpr float smoothWeights[3] = {0.195346f, 0.123317f, 0.077847f};

// drainLakes on the columns x0 .. x1 - 1 of row y.
void drainSpan(LandscapeLayer& l, int32_t y, int32_t x0, int32_t x1) {
    const int32_t n = l.resolution;
    const float* loose = l.looseLayer.row(y);
    const float* rows[3] = {l.height.row(std::max(y - 1, 0)), l.height.row(y),
                            l.height.row(std::min(y + 1, n - 1))};
    float* scratch = l.scratch.row(y);
    for (int32_t x = x0; x < x1; ++x) {
        float water = loose[x];
        if (!(water > 0.0f))
            continue;
        const int32_t a = std::max(x - 1, 0), b = std::min(x + 1, n - 1);
        float lowest = 3.4028235e38f;
        for (const float* r : rows)
            for (int32_t c = a; c <= b; ++c)
                if (r[c] < lowest)
                    lowest = r[c];
        float left = water - (rows[1][x] - lowest);
        scratch[x] = left > 0.0f ? left : 0.0f;
    }
}

// applyLooseLayer on the columns x0 .. x1 - 1 of row y, the same arithmetic
// cell by cell (scratch is never NaN here, but the rule is kept). Tells
// whether any height or water value changed (bit for bit) and returns the
// number of cells whose water ran out.
int32_t applySpan(LandscapeLayer& l, int32_t y, int32_t x0, int32_t x1, bool& changed) {
    float* height = l.height.row(y);
    float* loose = l.looseLayer.row(y);
    float* scratch = l.scratch.row(y);
    uint32_t differs = 0;
    int32_t dried = 0;
    for (int32_t x = x0; x < x1; ++x) {
        const float h0 = height[x], w0 = loose[x];
        float s = scratch[x];
        if (std::isnan(s))
            s = 0.0f;
        const float h1 = (h0 - w0) + s;
        s = s > 0.0f ? s : 0.0f;
        differs |= (std::bit_cast<uint32_t>(h1) ^ std::bit_cast<uint32_t>(h0)) |
                   (std::bit_cast<uint32_t>(s) ^ std::bit_cast<uint32_t>(w0));
        dried += int32_t(w0 > 0.0f && !(s > 0.0f));
        height[x] = h1;
        loose[x] = s;
        scratch[x] = s;
    }
    changed = differs != 0;
    return dried;
}

// The lakes loop: N iterations of drainLakes and applyLooseLayer over the
// whole layer, computed with the work that can change something.
//
// One iteration maps the state (height, looseLayer) to the next; a cell's new
// state depends only on its own water and the heights of its 3 x 3 window
// (scratch equals looseLayer between iterations). So a cell whose window did
// not change in one iteration cannot change in the next, and a dry cell never
// changes after the first iteration (water only drains, cells never become
// wet). The grid is cut into tiles of a row and tileWidth columns; after the
// first, full iteration only tiles with water whose neighbouring tiles
// changed in the previous iteration are processed. Once nothing changes,
// nothing is processed any more. The result is bit for bit that of the plain
// iterations.
class LakeDrainage {
public:
    static constexpr int32_t tileWidth = 32;
    static_assert(tileWidth <= 255, "wet counts of a tile are bytes");
    // Up to this many wet tiles (about 0.3 ms of work) an iteration runs on
    // the calling thread: waking the workers twice costs more.
    static constexpr int64_t inlineTiles = 4096;

    LakeDrainage(Erosion& e, WorkerPool& p)
        : erosion(e), pool(p), layer(*e.layer), n(layer.resolution),
          tiles((n + tileWidth - 1) / tileWidth), wetCells(size_t(n) * size_t(tiles)),
          wetTiles(size_t(n)) {
        for (auto& v : rowChanged)
            v.assign(size_t(n), 1);
        for (auto& v : tileChanged)
            v.assign(size_t(n) * size_t(tiles), 1);
        rows.reserve(size_t(n));
    }

    // One iteration of the loop.
    void iterate() {
        if (first) {
            first = false;
            erosion.runPass(pool, &Erosion::drainLakes, n);
            erosion.runPass(pool, &Erosion::applyLooseLayer, n);
            pool.run([this](int32_t y) { countWater(y); }, n);
            return; // every tile counts as changed
        }
        const uint8_t* changed = rowChanged[previous].data();
        rows.clear();
        int64_t work = 0; // wet tiles in the rows, at most this many to process
        for (int32_t y = 0; y < n; ++y)
            if (wetTiles[size_t(y)] > 0 &&
                (changed[y] || (y > 0 && changed[y - 1]) || (y + 1 < n && changed[y + 1]))) {
                rows.push_back(y);
                work += wetTiles[size_t(y)];
            }
        std::fill(rowChanged[1 - previous].begin(), rowChanged[1 - previous].end(), 0);
        const int32_t count = int32_t(rows.size());
        if (work > inlineTiles) {
            pool.run([this](int32_t i) { drainRow(rows[size_t(i)]); }, count);
            pool.run([this](int32_t i) { applyRow(rows[size_t(i)]); }, count);
        } else {
            for (int32_t i = 0; i < count; ++i)
                drainRow(rows[size_t(i)]);
            for (int32_t i = 0; i < count; ++i)
                applyRow(rows[size_t(i)]);
        }
        previous = 1 - previous;
    }

private:
    int32_t tileEnd(int32_t t) const { return std::min((t + 1) * tileWidth, n); }

    // Whether tile t of row y has to be processed in this iteration.
    bool active(int32_t y, int32_t t) const {
        if (wetCells[size_t(y) * size_t(tiles) + size_t(t)] == 0)
            return false;
        const uint8_t* rowFlags = rowChanged[previous].data();
        const uint8_t* tileFlags = tileChanged[previous].data();
        const int32_t t0 = std::max(t - 1, 0), t1 = std::min(t + 1, tiles - 1);
        for (int32_t r = std::max(y - 1, 0); r <= std::min(y + 1, n - 1); ++r) {
            if (!rowFlags[r])
                continue; // its tile flags are those of an older iteration
            const uint8_t* f = tileFlags + size_t(r) * size_t(tiles);
            for (int32_t c = t0; c <= t1; ++c)
                if (f[c])
                    return true;
        }
        return false;
    }

    // Counts the cells that may still change: those with water, and dry
    // cells of height -0, which the next iteration turns into +0.
    void countWater(int32_t y) {
        int32_t tilesWithWater = 0;
        const float* loose = layer.looseLayer.row(y);
        const float* height = layer.height.row(y);
        for (int32_t t = 0; t < tiles; ++t) {
            int32_t w = 0;
            for (int32_t x = t * tileWidth; x < tileEnd(t); ++x)
                w += int32_t(loose[x] > 0.0f || std::bit_cast<uint32_t>(height[x]) == 0x80000000u);
            wetCells[size_t(y) * size_t(tiles) + size_t(t)] = uint8_t(w);
            tilesWithWater += int32_t(w > 0);
        }
        wetTiles[size_t(y)] = tilesWithWater;
    }

    void drainRow(int32_t y) {
        for (int32_t t = 0; t < tiles; ++t)
            if (active(y, t))
                drainSpan(layer, y, t * tileWidth, tileEnd(t));
    }

    void applyRow(int32_t y) {
        uint8_t* flags = tileChanged[1 - previous].data() + size_t(y) * size_t(tiles);
        bool any = false;
        for (int32_t t = 0; t < tiles; ++t) {
            bool changed = false;
            // active() reads this tile's wet count before it is updated,
            // exactly as drainRow saw it.
            if (active(y, t)) {
                int32_t dried = applySpan(layer, y, t * tileWidth, tileEnd(t), changed);
                uint8_t& wet = wetCells[size_t(y) * size_t(tiles) + size_t(t)];
                wet = uint8_t(wet - dried);
                wetTiles[size_t(y)] -= int32_t(wet == 0);
            }
            flags[t] = uint8_t(changed);
            any = any || changed;
        }
        rowChanged[1 - previous][size_t(y)] = uint8_t(any);
    }

    Erosion& erosion;
    WorkerPool& pool;
    LandscapeLayer& layer;
    const int32_t n;
    const int32_t tiles;
    bool first = true;
    int previous = 0;                    // index of the flags of the previous iteration
    std::vector<uint8_t> rowChanged[2];  // per row: any tile of it changed
    std::vector<uint8_t> tileChanged[2]; // per tile; valid where rowChanged is set
    std::vector<uint8_t> wetCells;       // per tile: cells counted by countWater
    std::vector<int32_t> wetTiles;       // per row: tiles with a count above 0
    std::vector<int32_t> rows;           // rows to process in this iteration
};

// max(v, 0) for the numbers of the banks painting (never NaN) through the
// sign bit, which the compiler vectorises where the comparison it would not.
// -0 gives +0, which changes no sum of non-negative terms.
inline float positivePart(float v) {
    const int32_t bits = std::bit_cast<int32_t>(v);
    return std::bit_cast<float>(bits & ~(bits >> 31));
}

// Distances of the cells of a disc of up to 50 cells from its centre, by
// |dy| and by dx + 50, so that a row of the disc reads them in order.
struct DiscDistances {
    static constexpr int32_t reach = 50;
    float d[reach + 1][2 * reach + 1];
    DiscDistances() {
        for (int32_t dy = 0; dy <= reach; ++dy)
            for (int32_t dx = -reach; dx <= reach; ++dx)
                d[dy][dx + reach] = std::sqrt(float(dx * dx + dy * dy));
    }
};

const DiscDistances& discDistances() {
    static const DiscDistances table;
    return table;
}

// Adds the banks painted by the cells of row y into the rows r0 .. r1 - 1.
void paintRowInto(const Erosion& e, int32_t y, int32_t r0, int32_t r1) {
    LandscapeLayer& l = *e.layer;
    const int32_t n = l.resolution;
    const Erosion::BankConstants k = Erosion::bankConstants(n);
    const float cap = float(k.radiusCap), gain = k.gain, step = k.step;
    const double maxDepth = e.maxRiversDepth;
    const DiscDistances& table = discDistances();
    const uint16_t* flow = l.flow.row(y);
    const float* loose = l.looseLayer.row(y);
    int32_t halfWidth[DiscDistances::reach + 1];
    for (int32_t x = 0; x < n; ++x) {
        float g = float(flow[x]);
        // Capped at 1000 before it is rounded to float, which gives the same
        // value and keeps a vast lake depth within float range.
        if (loose[x] > 0.0f)
            g = float(std::min(std::max(double(g), double(loose[x]) / maxDepth * 1000.0), 1000.0));
        if (!(g > 1.0f))
            continue;
        g = std::min(g, 1000.0f);
        const float radius = std::min(g / step, cap);
        const int32_t reach = int32_t(radius);
        const float radius2 = radius * radius;
        // The disc is the cells with dx^2 + dy^2 < radius^2: per |dy| the
        // columns up to halfWidth away (-1: none).
        for (int32_t dy = 0, m = reach; dy <= reach; ++dy) {
            while (m >= 0 && !(float(m * m + dy * dy) < radius2))
                --m;
            halfWidth[dy] = m;
        }
        const int32_t yy0 = std::max(y - reach, r0), yy1 = std::min(y + reach, r1 - 1);
        for (int32_t yy = yy0; yy <= yy1; ++yy) {
            const int32_t dy = std::abs(yy - y), m = halfWidth[dy];
            if (m < 0)
                continue;
            const float* dist = table.d[dy] + DiscDistances::reach - x; // indexed by column
            float* deposition = l.deposition.row(yy);
            const int32_t xx1 = std::min(x + m, n - 1);
            for (int32_t xx = std::max(x - m, 0); xx <= xx1; ++xx) {
                const float d = dist[xx];
                const float t = 1.0f - d / radius;
                // A bank falling off with the distance, and two sharp peaks
                // within the inner fifth and sixth of the radius.
                deposition[xx] += gain * (0.5f * positivePart(g - d * step * 0.7f) +
                                          2000.0f * positivePart(5.0f * t - 4.0f) +
                                          5000.0f * positivePart(6.0f * t - 5.0f));
            }
        }
    }
}

} // namespace

Erosion::BankConstants Erosion::bankConstants(int32_t n) {
    if (n >= 2048)
        return {50, 0.0027428572f, 20.0f};
    // Below 41 the cap would be 0 cells and the step 1000 / 0: such tiny
    // grids paint with a cap of one cell, as at N = 41.
    const int32_t cap = std::max(n * 50 / 2048, 1);
    const float gain = 24.0f / (float(cap * cap) * 3.5f) * 2048.0f / float(n);
    return {cap, gain, float(1000 / cap)};
}

bool Erosion::carveRivers(WorkerPool& pool) {
    LandscapeLayer& l = *layer;
    const int32_t n = l.resolution;
    l.ensureWaterSurface();

    runPass(pool, &Erosion::reduceLakes, n);

    if (lakes > 0.0) {
        reportProgress(510);
        logProgress(true, 51);
        int32_t lastReported = 0;
        LakeDrainage drainage(*this, pool);
        for (iteration = 0; iteration < n; ++iteration) {
            drainage.iterate();
            const int32_t pm = int32_t(float(iteration) / float(n) * 450.0f + 510.0f);
            if (pm >= lastReported + 5) {
                reportProgress(pm);
                logProgress(true, pm / 10);
                lastReported = pm;
            }
            const bool aborted = abortRequested;
            needsErosion = aborted;
            resultsValid = !aborted;
            if (aborted)
                return false;
        }
    }

    runPass(pool, &Erosion::smoothChannels, n);
    runPass(pool, &Erosion::copyScratchToHeight, n);
    reportProgress(980);
    logProgress(true, 98);

    runPass(pool, &Erosion::computeWaterSurface, n);
    reportProgress(990);
    logProgress(true, 99);

    runPass(pool, &Erosion::carveRiverBeds, n);
    // Each band of target rows gathers the discs of every source row that
    // reaches it, source rows in increasing order: no two tasks write the
    // same cell, and every cell sums its contributions in the order of a
    // single row-by-row pass, whatever the number of workers.
    const int32_t reach = bankConstants(n).radiusCap;
    const int32_t bands = (n + bankBandRows - 1) / bankBandRows;
    pool.run(
        [this, n, reach](int32_t b) {
            const int32_t r0 = b * bankBandRows, r1 = std::min(r0 + bankBandRows, n);
            for (int32_t y = std::max(r0 - reach, 0); y < std::min(r1 + reach, n); ++y)
                paintRowInto(*this, y, r0, r1);
        },
        bands);

    for (iteration = 0; iteration < 2; ++iteration) {
        runPass(pool, &Erosion::smoothTerrain, n);
        runPass(pool, &Erosion::copyScratchToHeight, n);
    }
    return true;
}

void Erosion::reduceLakes(int32_t y) {
    const int32_t n = layer->resolution;
    const double removed = (1.0 - lakes) * double(maxLooseLayer);
    float* loose = layer->looseLayer.row(y);
    for (int32_t x = 0; x < n; ++x)
        if (loose[x] > 0.0f) {
            double v = double(loose[x]) - removed;
            loose[x] = v > 0.0 ? float(v) : 0.0f; // also for a result that is not a number
        }
}

void Erosion::drainLakes(int32_t y) {
    drainSpan(*layer, y, 0, layer->resolution);
}

void Erosion::smoothChannels(int32_t y) {
    const LandscapeLayer& l = *layer;
    const int32_t n = l.resolution;
    const int32_t threshold = riverFlowThreshold;
    const int32_t quarter = threshold / 4;
    const double maxDepth = maxRiversDepth;
    const float r = std::sqrt(float(n)) / 7.0f + 2.0f;
    const double r2 = double(r) * double(r);
    const int32_t reach = int32_t(r);
    const double full = double(threshold) * r2 * double(threshold);
    const RoundWindow window(reach, r2);
    const float* height = l.height.row(y);
    const float* loose = l.looseLayer.row(y);
    const uint16_t* flow = l.flow.row(y);
    float* scratch = layer->scratch.row(y);
    const int32_t yy0 = std::max(y - reach, 0), yy1 = std::min(y + reach, n - 1);
    for (int32_t x = 0; x < n; ++x) {
        const float h = height[x];
        float out = h;
        if (loose[x] == 0.0f && int32_t(flow[x]) > quarter) {
            // Pull the channel towards the heights of the river cells around
            // it, weighted by their flow; fully only where the flow around is
            // that of a full river.
            double sum = 0.0, total = 0.0;
            for (int32_t yy = yy0; yy <= yy1; ++yy) {
                const int32_t dy = yy - y, m = window.halfWidth[std::abs(dy)];
                const float* hr = l.height.row(yy);
                const float* lr = l.looseLayer.row(yy);
                const uint16_t* fr = l.flow.row(yy);
                const int32_t xx1 = std::min(x + m, n - 1);
                for (int32_t xx = std::max(x - m, 0); xx <= xx1; ++xx) {
                    const int32_t c = riverCount(fr[xx], lr[xx], maxDepth);
                    if (c < quarter)
                        continue;
                    const int32_t dx = xx - x;
                    const double w = window.falloff[dx * dx + dy * dy] * double(c);
                    sum += double(hr[xx]) * w;
                    total += w;
                }
            }
            if (total > 0.01 * full) {
                const float o = total < full ? float(total / full) : 1.0f;
                const float rest = (1.0f - o) * h;
                out = float(sum / total * double(o) + double(rest));
            }
        }
        scratch[x] = out;
    }
}

void Erosion::copyScratchToHeight(int32_t y) {
    std::copy_n(layer->scratch.row(y), layer->resolution, layer->height.row(y));
}

void Erosion::computeWaterSurface(int32_t y) {
    LandscapeLayer& l = *layer;
    const int32_t n = l.resolution;
    const int32_t threshold = riverFlowThreshold;
    const int32_t minimum = std::max(threshold / 4, 1);
    const double maxDepth = maxRiversDepth;
    const int32_t reach = int32_t(std::sqrt(float(n)) / 14.0f + 2.0f);
    const double r2 = double(reach * reach);
    const double t2 = double(threshold) * double(threshold);
    const double dryTotal = double(0.01f) * t2 * r2;
    const double full = double(0.1f) * t2 * r2;
    const float shallow = 0.3f * float(minimum);
    const float below = 2.0f * l.cellSize;
    const RoundWindow window(reach, r2);
    const float* height = l.height.row(y);
    const float* loose = l.looseLayer.row(y);
    const uint16_t* flow = l.flow.row(y);
    float* surface = l.waterSurface->row(y);
    const int32_t yy0 = std::max(y - reach, 0), yy1 = std::min(y + reach, n - 1);
    for (int32_t x = 0; x < n; ++x) {
        if (!(loose[x] == 0.0f)) {
            surface[x] = height[x]; // on a lake the height is the water surface
            continue;
        }
        const int32_t h = flow[x];
        // Cells of little flow around a weak river lie below its surface:
        // they are lowered by up to a tenth of the deepest bed.
        const double lowering = double((shallow - float(h)) / shallow) * maxDepth * double(0.1f);
        double sum = 0.0, total = 0.0;
        for (int32_t yy = yy0; yy <= yy1; ++yy) {
            const int32_t dy = yy - y, m = window.halfWidth[std::abs(dy)];
            const float* hr = l.height.row(yy);
            const float* lr = l.looseLayer.row(yy);
            const uint16_t* fr = l.flow.row(yy);
            const int32_t xx1 = std::min(x + m, n - 1);
            for (int32_t xx = std::max(x - m, 0); xx <= xx1; ++xx) {
                const int32_t c = riverCount(fr[xx], lr[xx], maxDepth);
                if (c < 1)
                    continue;
                const int32_t dx = xx - x;
                const double w = window.falloff[dx * dx + dy * dy] * double(c);
                total += w;
                float a = hr[xx];
                if (!(float(c) > shallow))
                    a = float(double(a) - lowering);
                sum += double(a) * w;
            }
        }
        if (h < minimum && total < dryTotal) {
            surface[x] = height[x] - below; // no river here
        } else {
            const float o =
                total < full ? float((full - total) / full * maxDepth * double(0.3f)) : 0.0f;
            surface[x] = float(sum / total) - o;
        }
    }
}

void Erosion::carveRiverBeds(int32_t y) {
    const int32_t n = layer->resolution;
    const double scale = flowDepthScale;
    const float maxDepth = float(maxRiversDepth);
    float* height = layer->height.row(y);
    const float* loose = layer->looseLayer.row(y);
    const uint16_t* flow = layer->flow.row(y);
    float* deposition = layer->deposition.row(y);
    for (int32_t x = 0; x < n; ++x) {
        const float f = float(double(flow[x]) * scale);
        const float q = 1.0f / (f + 1.0f);
        const float depth = (1.0f - q) * maxDepth;
        const float h = height[x];
        // Under a lake the bed is the ground beneath the water.
        height[x] = std::min(h - loose[x], h - depth);
        deposition[x] = 0.0f;
    }
}

void Erosion::paintBanks(int32_t y) {
    paintRowInto(*this, y, 0, layer->resolution);
}

void Erosion::smoothTerrain(int32_t y) {
    const int32_t n = layer->resolution;
    const bool banksOnly = iteration != 0;
    const float* deposition = layer->deposition.row(y);
    const float* height = layer->height.row(y);
    float* scratch = layer->scratch.row(y);
    const int32_t yy0 = std::max(y - 1, 0), yy1 = std::min(y + 1, n - 1);
    for (int32_t x = 0; x < n; ++x) {
        if (banksOnly && !(deposition[x] > 0.6f)) {
            scratch[x] = height[x];
            continue;
        }
        const int32_t xx0 = std::max(x - 1, 0), xx1 = std::min(x + 1, n - 1);
        float sum = 0.0f, weights = 0.0f;
        for (int32_t yy = yy0; yy <= yy1; ++yy) {
            const float* hr = layer->height.row(yy);
            for (int32_t xx = xx0; xx <= xx1; ++xx) {
                const float w = smoothWeights[std::abs(xx - x) + std::abs(yy - y)];
                sum += w * hr[xx];
                weights += w;
            }
        }
        scratch[x] = sum / weights;
    }
}

} // namespace vantrel
