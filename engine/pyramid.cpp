// The resolution pyramid.
//
// Valleys and ridges wider than a few cells form only slowly on a fine grid,
// so the terrain is eroded first on coarser copies of itself, each half the
// resolution of the one before, coarsest first. Going down, a 5 x 5 Gaussian
// reduces the heights and the finer level keeps what the coarse level cannot
// show as its detail. Coming back, the coarse heights, deposition, loose layer
// and wear are expanded with the same filter and the detail is put back on
// top, partly buried where the coarse erosion left thick soft material: thin
// sediment keeps the fine relief, deep sediment smooths it over and is itself
// thinned by the relief it covers.
#include "engine/erosion.h"

#include <algorithm>
#include <memory>

namespace vantrel {

namespace {

// A normalised Gaussian of one cell standard deviation.
constexpr float filter[5][5] = {
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.023792f, 0.094907f, 0.150342f, 0.094907f, 0.023792f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
};

// Sum of the table, accumulated row by row in single precision.
constexpr float filterSum() {
    float sum = 0.0f;
    for (const auto& row : filter)
        for (float w : row)
            sum += w;
    return sum;
}
constexpr float reduceDivisor = filterSum();
static_assert(reduceDivisor == 0.99999803f);

// The coarse cells that contribute to one finer column (or row) when a coarse
// grid is expanded: three for an even finer index, two for an odd one, each
// with its filter slot, clamped to the coarse grid.
struct Taps {
    int32_t count;
    int32_t index[3];
    int32_t slot[3];
};

constexpr Taps tapsOf(int32_t fine, int32_t coarseLast) {
    Taps t{};
    if ((fine & 1) == 0) {
        const int32_t c = fine >> 1;
        t.count = 3;
        for (int32_t k = 0; k < 3; ++k) {
            t.index[k] = std::clamp(c - 1 + k, 0, coarseLast);
            t.slot[k] = 2 * k;
        }
    } else {
        const int32_t c = (fine - 1) >> 1;
        t.count = 2;
        for (int32_t k = 0; k < 2; ++k) {
            t.index[k] = std::clamp(c + k, 0, coarseLast);
            t.slot[k] = 1 + 2 * k;
        }
    }
    return t;
}

// Sum of the weights an expanded cell uses, by the parity of its column and
// row; summed in the same order as the cells.
struct ExpandDivisors {
    float value[2][2] = {};
    constexpr ExpandDivisors() {
        for (int32_t px = 0; px < 2; ++px)
            for (int32_t py = 0; py < 2; ++py) {
                const Taps tx = tapsOf(px + 2, 1000), ty = tapsOf(py + 2, 1000);
                float sum = 0.0f;
                for (int32_t b = 0; b < ty.count; ++b)
                    for (int32_t a = 0; a < tx.count; ++a)
                        sum += filter[tx.slot[a]][ty.slot[b]];
                value[px][py] = sum;
            }
    }
};
constexpr ExpandDivisors expandDivisors;

// A coarse grid of resolution nc expanded to the finer cell with taps tx, ty.
inline float expandWithTaps(const float* grid, int32_t nc, const Taps& tx, const Taps& ty,
                            float divisor) {
    float sum = 0.0f;
    for (int32_t b = 0; b < ty.count; ++b) {
        const float* row = grid + size_t(ty.index[b]) * size_t(nc);
        for (int32_t a = 0; a < tx.count; ++a)
            sum += filter[tx.slot[a]][ty.slot[b]] * row[tx.index[a]];
    }
    return sum / divisor;
}

float expandAt(const Grid& grid, int32_t x, int32_t y) {
    const int32_t last = grid.resolution - 1;
    return expandWithTaps(grid.data(), grid.resolution, tapsOf(x, last), tapsOf(y, last),
                          expandDivisors.value[x & 1][y & 1]);
}

// Row j of the coarse grid reduced from the finer grid of resolution nf.
void reduceRow(const float* fine, int32_t nf, float* coarse, int32_t nc, int32_t j) {
    const int32_t last = nf - 1;
    const float* rows[5];
    for (int32_t dy = -2; dy <= 2; ++dy)
        rows[dy + 2] = fine + size_t(std::clamp(2 * j + dy, 0, last)) * size_t(nf);
    for (int32_t i = 0; i < nc; ++i) {
        int32_t columns[5];
        for (int32_t dx = -2; dx <= 2; ++dx)
            columns[dx + 2] = std::clamp(2 * i + dx, 0, last);
        float sum = 0.0f;
        for (int32_t dy = 0; dy < 5; ++dy)
            for (int32_t dx = 0; dx < 5; ++dx)
                sum += filter[dx][dy] * rows[dy][columns[dx]];
        coarse[i] = sum / reduceDivisor;
    }
}

// Releases the detail grid and restores the finer level as the current one
// on every way out of erodeCoarserLevel, also when an allocation fails.
class CoarseLevelScope {
public:
    CoarseLevelScope(Erosion& erosion, LandscapeLayer& finer) : erosion(erosion), finer(finer) {}
    ~CoarseLevelScope() {
        finer.detail.reset();
        coarse.reset();
        erosion.layer = &finer;
    }
    CoarseLevelScope(const CoarseLevelScope&) = delete;
    CoarseLevelScope& operator=(const CoarseLevelScope&) = delete;

    std::unique_ptr<LandscapeLayer> coarse;

private:
    Erosion& erosion;
    LandscapeLayer& finer;
};

} // namespace

float LandscapeLayer::expandHeight(int32_t x, int32_t y) const {
    return expandAt(height, x, y);
}
float LandscapeLayer::expandDeposition(int32_t x, int32_t y) const {
    return expandAt(deposition, x, y);
}
float LandscapeLayer::expandLooseLayer(int32_t x, int32_t y) const {
    return expandAt(looseLayer, x, y);
}
float LandscapeLayer::expandWear(int32_t x, int32_t y) const {
    return expandAt(wear, x, y);
}

void LandscapeLayer::reduceMaskFromFiner(int32_t j) {
    reduceRow(finer->mask->data(), finer->resolution, mask->row(j), resolution, j);
}

void LandscapeLayer::reduceHeightFromFiner(int32_t j) {
    reduceRow(finer->height.data(), finer->resolution, height.row(j), resolution, j);
}

void LandscapeLayer::storeDetailInFiner(int32_t y) {
    const int32_t nf = finer->resolution;
    const int32_t nc = resolution;
    const int32_t last = nc - 1;
    const float* coarse = height.data();
    const float* fine = finer->height.row(y);
    float* detail = finer->detail->row(y);
    const Taps ty = tapsOf(y, last);
    for (int32_t x = 0; x < nf; ++x)
        detail[x] = fine[x] - expandWithTaps(coarse, nc, tapsOf(x, last), ty,
                                             expandDivisors.value[x & 1][y & 1]);
}

void LandscapeLayer::expandIntoFiner(int32_t y) {
    const int32_t nf = finer->resolution;
    const int32_t nc = resolution;
    const int32_t last = nc - 1;
    const float c = cellSize;
    const float* coarseHeight = height.data();
    const float* coarseDeposition = deposition.data();
    const float* coarseLoose = looseLayer.data();
    const float* coarseWear = wear.data();
    const float* detail = finer->detail->row(y);
    float* fineHeight = finer->height.row(y);
    float* fineDeposition = finer->deposition.row(y);
    float* fineLoose = finer->looseLayer.row(y);
    float* fineWear = finer->wear.row(y);
    const Taps ty = tapsOf(y, last);

    for (int32_t x = 0; x < nf; ++x) {
        const Taps tx = tapsOf(x, last);
        const float divisor = expandDivisors.value[x & 1][y & 1];
        const float h = expandWithTaps(coarseHeight, nc, tx, ty, divisor);
        const float d = expandWithTaps(coarseDeposition, nc, tx, ty, divisor);
        const float l = expandWithTaps(coarseLoose, nc, tx, ty, divisor);
        const float w = expandWithTaps(coarseWear, nc, tx, ty, divisor);
        const float e = detail[x];
        const float s = l + d;

        float e2 = e, d2 = d, l2 = l;
        if (s > 0.0f) {
            if (s - e <= 0.0f) {
                // The fine relief rises above all the soft material: the
                // sediment is gone from it and the relief above the sediment
                // is kept only in part where the coarse level wore it down.
                const float keep = w == 0.0f ? 1.0f : std::min(c / w, 1.0f);
                e2 = (e - s) * keep;
                d2 = 0.0f;
                l2 = 0.0f;
            } else {
                // Buried relief: thin sediment keeps it all, sediment of eight
                // cell sizes or more smooths it over completely. What the
                // relief fills is taken from the deposition and the loose
                // layer in proportion.
                const float m = std::clamp(2.0f * c / s - 0.25f, 0.0f, 1.0f);
                e2 = m * e;
                d2 = d + (m - 1.0f) * e * (1.0f - l / s);
                l2 = l + (m - 1.0f) * e * (l / s);
            }
        }
        fineHeight[x] = h + e2;
        fineDeposition[x] = std::max(d2, 0.0f);
        fineLoose[x] = std::max(l2, 0.0f);
        fineWear[x] = w;
    }
}

void Erosion::erodeCoarserLevel(WorkerPool& pool) {
    LandscapeLayer& finer = *layer;
    CoarseLevelScope scope(*this, finer);
    scope.coarse = std::make_unique<LandscapeLayer>(finer.level + 1, finer.resolution / 2);
    LandscapeLayer& coarse = *scope.coarse;
    layer = &coarse;

    // The coarsest level may take only a fraction of the droplet iterations.
    const double d = fluvialLevels - double(coarse.level);
    if (d < 1.0)
        coarse.fluvialFraction = float(d);
    coarse.finer = &finer;
    const int32_t nc = coarse.resolution;
    const int32_t nf = finer.resolution;
    // Counted before any level erodes, so that progress is measured against
    // the work of the whole run.
    workTotal += double(nc) * 1e-5 * double(nc) * double(nc);
    coarse.cellSize = 2.0f * finer.cellSize;
    finer.detail = std::make_unique<Grid>(nf, Grid::Unfilled{});

    LandscapeLayer* c = &coarse;
    {
        PassTimes::Scope timer(passTimes.pyramid);
        if (finer.mask) {
            coarse.mask = std::make_unique<Grid>(nc, Grid::Unfilled{});
            pool.run([c](int32_t r) { c->reduceMaskFromFiner(r); }, nc);
        }
        pool.run([c](int32_t r) { c->reduceHeightFromFiner(r); }, nc);
        pool.run([c](int32_t r) { c->storeDetailInFiner(r); }, nf);
    }

    if (givenLevel > 0 && coarse.level == givenLevel && fillGivenLevel) {
        fillGivenLevel(coarse);
    } else {
        if (fluvialLevels - 1.0 > double(coarse.level) && nc >= 12)
            erodeCoarserLevel(pool);
        erodeLevel(pool);
    }

    PassTimes::Scope timer(passTimes.pyramid);
    pool.run([c](int32_t r) { c->expandIntoFiner(r); }, nf);
}

} // namespace vantrel
