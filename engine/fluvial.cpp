// The time loop of one resolution current.
//
// Each iteration lets a batch of droplets run downhill, eroding, carrying and
// depositing material, then lets the loose layer slide down slopes steeper
// than the talus angle and weathers exposed bedrock, then sprinkles random
// sediment where only a few droplets passed. The loop holds no physics of its
// own: it decides which passes run, how often and on how many workers, keeps
// the counters and flags that the passes read, accounts the work done for the
// progress display and polls the abort flag. After the loop eight thermal
// passes settle the loose material of the current.
#include "engine/erosion.h"

#include "engine/settings.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

// Releases the visit counts of the level and the droplets' state kept
// between its passes (the packed cells, the tiles) on every way out of
// erodeLevel.
class LevelRelease {
public:
    LevelRelease(Erosion& erosion, LandscapeLayer& layer) : erosion(erosion), layer(layer) {}
    ~LevelRelease() {
        layer.visits.reset();
        erosion.dropletPassState.reset();
    }
    LevelRelease(const LevelRelease&) = delete;
    LevelRelease& operator=(const LevelRelease&) = delete;

private:
    Erosion& erosion;
    LandscapeLayer& layer;
};

} // namespace

void Erosion::clearLevelCounts(int32_t y) {
    const int32_t n = layer->resolution;
    std::fill_n(layer->scratch.row(y), n, 0.0f);
    std::fill_n(layer->flow.row(y), n, uint16_t(0));
}

void Erosion::copyLooseToScratch(int32_t y) {
    std::copy_n(layer->looseLayer.row(y), layer->resolution, layer->scratch.row(y));
}

void Erosion::reportLevelProgress(int32_t clockMs) {
    // Widened so that a clock near the top of its range cannot overflow.
    if (int64_t(clockMs) <= int64_t(lastClockMs) + 100)
        return;
    const int permille = int(workDone / workTotal * 1000.0);
    reportProgress(permille);
    logProgress(true, permille / 10);
    lastClockMs = clockMs;
}

void Erosion::erodeLevel(WorkerPool& pool) {
    LandscapeLayer& current = *layer;
    const int32_t n = current.resolution;

    // The first level below the thermal effect size erodes thermally only for
    // the fractional part of the level count; the finer levels for all.
    thermalFraction = 1.0f;
    if (thermalFractionPending && thermalLevels > double(current.level)) {
        thermalFraction =
            thermalLevels == 1.0 ? 1.0f : float(thermalLevels - std::trunc(thermalLevels));
        thermalFractionPending = false;
    }
    // Saturating: float(iterationsPerLevel) of a huge duration rounds up to 2^31.
    thermalIterations = truncToInt32(double(float(iterationsPerLevel) * thermalFraction));

    // Weathering strength of the level, from the number of thermal levels.
    {
        const float e = float(0.47124 - thermalLevels);
        const float p = std::exp2(e);
        const float q = p / 0.6931472f;
        const float d = float(2.000004 - double(q));
        current.thermalFactor = 1.0f / d;
    }

    const bool washed = flowVolume > 0 || randomSedimentation > 0 || talusWashingAway > 0;
    LevelRelease release(*this, current);
    if (washed)
        current.visits = std::make_unique<CountGrid>(n);

    // Free-running, every level shares its droplets among as many workers
    // as it keeps busy, one for every 256 droplets of a pass; on one worker
    // they run one after another in a fixed order, the exact result. (More
    // workers on the small levels would gain little time and take the
    // result further from the exact one: a droplet does not see the traces
    // of those running beside it, and a coarse level shapes the finer ones.) A
    // repeatable run takes the levels of 256 cells and below one droplet
    // after another as well, and the larger ones in tiles, which give the
    // same result on any number of workers, one among them.
    if (deterministicDroplets) {
        dropletTiles = n > 256;
        dropletWorkers = dropletTiles ? threadCount : 1;
    } else {
        dropletTiles = false;
        dropletWorkers = std::clamp((n / 8) * (n / 8) / 256, 1, std::max(threadCount, 1));
    }

    runPass(pool, &Erosion::clearLevelCounts, n);

    dropletCount = (n / 8) * (n / 8);
    rngState = uint32_t(seed) * 1402024253u + 586950981u;
    fluvialIterations = truncToInt32(double(float(iterationsPerLevel) * current.fluvialFraction));
    // River mode keeps part of the progress scale for its lakes and channels.
    progressWeight = !riversMode ? 1.0f : lakes > 0 ? 0.5f : 0.97f;

    if (thermalEnabled) {
        PassTimes::Scope timer(passTimes.thermal);
        runPass(pool, &Erosion::copyLooseToScratch, n);
    }

    const bool modelA = thermalModel == 0;
    const bool thermalLevel = thermalLevels > double(current.level);
    // The sub-pass counter of models B and C runs over 10 sub-passes per
    // iteration; the last talusSettling + 1 of the level settle the talus.
    // Widened: a huge erosion duration must not overflow the product.
    const int64_t settlingStart = 10 * int64_t(iterationsPerLevel) - talusSettling - 1;

    finalPasses = false;
    iteration = 0;
    for (; iteration < iterationsPerLevel; ++iteration) {
        const bool fluvialIteration = fluvialStrength > 0 && iteration < fluvialIterations;
        if (fluvialIteration) {
            PassTimes::Scope timer(passTimes.droplets);
            runDropletPass(pool, true);
        }

        if (thermalEnabled && iteration < thermalIterations && thermalLevel) {
            PassTimes::Scope timer(passTimes.thermal);
            unpackDropletCells(pool);
            if (modelA) {
                runPass(pool, &Erosion::replenishLooseLayer, n);
                runPass(pool, &Erosion::thermalExchange, n);
                runPass(pool, &Erosion::applyLooseLayer, n);
            } else {
                for (int32_t s = 0; s < 10; ++s) {
                    settlingPhase = int64_t(s) + 10 * int64_t(iteration) >= settlingStart;
                    lastSubPass = s == 9;
                    runSlidePass(pool);
                    runPass(pool, &Erosion::applyLooseLayer, n);
                }
            }
        }

        // Also clears the visit counts; after the last fluvial iteration they
        // stay for the rest of the level.
        if (fluvialStrength > 0 && washed && iteration < fluvialIterations - 1) {
            PassTimes::Scope timer(passTimes.droplets);
            runPass(pool, &Erosion::randomSedimentationPass, n);
        }

        workDone += double(n) * 1e-5 * double(n) * double(n) * (1.0 / double(iterationsPerLevel)) *
                    double(progressWeight);

        const bool aborted = abortRequested.load();
        needsErosion = aborted;
        resultsValid = !aborted;
        if (aborted) {
            unpackDropletCells(pool);
            return;
        }

        if (shader) {
            // Milliseconds since the start of the phase, on the node's clock.
            const ProgressTimers& timers = shader->progressTimers();
            const int64_t ms = (shader->now() - timers.runStartTime.load()) / 1000000;
            reportLevelProgress(int32_t(std::clamp<int64_t>(ms, 0, 2147483647)));
        }
    }

    unpackDropletCells(pool);
    if (thermalLevel) {
        const float w =
            float(std::exp((thermalLevels - double(current.level)) * -0.6931471824645996));
        thermalLevelWeight = std::max(w, 0.1f);
    }

    if (thermalEnabled) {
        // Eight settling passes without weathering; the very last one on the
        // full-resolution level with talus height 0 (iteration -1).
        PassTimes::Scope timer(passTimes.thermal);
        settlingPhase = true;
        finalPasses = true;
        lastSubPass = false;
        for (int32_t k = 0; k < 8; ++k) {
            if (k == 4)
                lastSubPass = true;
            if (k == 7 && current.level == 0)
                iteration = -1;
            if (modelA)
                runPass(pool, &Erosion::thermalExchange, n);
            else
                runSlidePass(pool);
            runPass(pool, &Erosion::applyLooseLayer, n);
        }
    }
}

} // namespace vantrel
