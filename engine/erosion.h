// The simulation object of a node: settings derived from the node's
// parameters, the state of a run, the three status flags and the current
// landscape layer. runErosion performs one complete erosion of the
// full-resolution layer, starting again from the sampled terrain.
//
// The passes are member operations that take one row index (or, for the
// droplets, a droplet number) and are handed to the worker pool. They live in
// the file of their pass family: droplets.cpp, thermal.cpp, fluvial.cpp,
// pyramid.cpp, rivers.cpp, maps.cpp.
#pragma once

#include "engine/grids.h"
#include "engine/pool.h"
#include "engine/progress.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantrel {

class Erosion {
public:
    // shader: the owning node's progress timers and window (may be null, then
    // progress goes nowhere).
    explicit Erosion(ProgressHost* shader);
    Erosion(const Erosion&) = delete;
    Erosion& operator=(const Erosion&) = delete;

    // ---- run state ----
    ProgressHost* shader;
    std::atomic<bool> abortRequested{false};
    int32_t iteration = 0;
    bool lastSubPass = false;
    bool settlingPhase = false;
    bool finalPasses = false;
    uint32_t rngState = 0;
    std::atomic<int32_t> rngLock{0};
    std::atomic<int32_t> sampleRowCounter{0};
    double workTotal = 0;
    double workDone = 0;
    int32_t lastClockMs = 0;
    float directionTable[32][2] = {};
    std::vector<float> rowMaxLooseLayer, rowMaxWear, rowMaxDeposition;
    float maxLooseLayer = 0;
    float maxWear = 0;
    float maxDeposition = 0;
    float thermalLevelWeight = 0;
    bool thermalFractionPending = false;
    double wearScale = 0;
    double depositionScale = 0;

    // ---- settings (see settings.h for their derivation) ----
    int32_t maskingMode = 0;
    double heightmapSize = 0;
    int32_t resolution = 0;
    float positionX = 0, positionZ = 0;
    int32_t threadCount = 0;
    int32_t iterationsPerLevel = 0;
    double rockSoftness = 0;
    double fluvialLevels = 0;
    double fluvialStrength = 0;
    double thermalStrength = 0;
    bool thermalEnabled = false;
    double thermalLevels = 0;
    double tanMinAngle = 0;
    double thermalEffectSize = 0;
    double tanTalusAngle = 0;
    int32_t talusSettling = 0;
    double downcutting = 0;
    double erosionScale = 0;
    double baseLevelTerm = 0;
    double flowVolume = 0;
    double randomSedimentation = 0;
    bool laminarFlow = false;
    bool riversMode = false;
    double lakes = 0;
    double maxRiversDepth = 0;
    double riversWidth = 0;
    double flowDepthScale = 0;
    double headwaterSpacing = 0;
    int32_t seed = 0;
    int32_t riverFlowThreshold = 0;
    bool maskAsThermalStrength = false;
    int32_t thermalModel = 0;
    double smoothness = 0;
    double retardation = 0;
    double talusWashingAway = 0;

    // ---- status flags and layer ----
    bool needsSampling = true;
    bool resultsValid = false;
    bool needsErosion = true;
    LandscapeLayer* layer = nullptr;

    // ---- quantities of the level being eroded (set up by erodeLevel) ----
    float thermalFraction = 1;
    int32_t thermalIterations = 0;
    int32_t dropletWorkers = 1;
    int32_t dropletCount = 0;
    int32_t fluvialIterations = 0;
    float progressWeight = 1;

    // ---- profiling: wall time of the pass families in the last run, ns ----
    struct PassTimes {
        int64_t droplets = 0; // droplets and random sedimentation
        int64_t thermal = 0;
        int64_t pyramid = 0; // reduce, detail and expand passes
        int64_t maps = 0;    // map scales and the finishing pass
        int64_t rivers = 0;

        // Adds the wall time of its own lifetime to one of the fields.
        class Scope {
        public:
            explicit Scope(int64_t& sink) : sink(sink), start(monotonicNanoseconds()) {}
            ~Scope() { sink += monotonicNanoseconds() - start; }
            Scope(const Scope&) = delete;
            Scope& operator=(const Scope&) = delete;

        private:
            int64_t& sink;
            int64_t start;
        };
    };
    PassTimes passTimes;

    // The packed cells and the droplet lists of the passes, kept between
    // passes of a level.
    struct DropletPassState;
    struct DropletPassStateFree {
        void operator()(DropletPassState* p) const noexcept;
    };
    std::unique_ptr<DropletPassState, DropletPassStateFree> dropletPassState;

    // ---- run driver ----
    // One complete erosion run. Precondition: layer is the full-resolution
    // layer and its sourceHeight holds the sampled terrain. Returns true when
    // the run finished without an abort. Throws std::bad_alloc or
    // std::system_error when grids or threads cannot be had.
    bool runErosion();
    void copySourceHeights(int32_t row);
    void finishMaps(int32_t row);

    // ---- fluvial iteration ----
    void erodeLevel(WorkerPool& pool);
    void clearLevelCounts(int32_t row);
    void copyLooseToScratch(int32_t row);
    // Progress report of the loop, on the calling thread; clockMs is the
    // process clock in milliseconds.
    void reportLevelProgress(int32_t clockMs);

    // ---- droplets ----
    // Repeatable droplets: a seed gives the same result on any number of
    // workers. The levels of 256 cells and below run their droplets one
    // after another, as free-running ones do; every larger level runs them
    // on all workers in tiles (dropletTiles), which repeat on any number of
    // them but are not the one-worker result. Not a node parameter: the host
    // decides.
    bool deterministicDroplets = false;
    // The droplet passes of the level run in tiles of the level that run
    // side by side where their droplets cannot meet; set by erodeLevel.
    bool dropletTiles = false;
    // Steps taken by the droplets so far (one add per droplet); for measuring.
    std::atomic<int64_t> dropletSteps{0};
    // The droplet pass of one iteration: dropletCount droplets on
    // dropletWorkers workers, advancing rngState by dropletCount steps. With
    // keepPacked, the droplets' cells may stay in the pass's packed copy for
    // the next droplet pass: unpackDropletCells must then run before anything
    // else reads or writes the level's grids.
    void runDropletPass(WorkerPool& pool, bool keepPacked = false);
    void unpackDropletCells(WorkerPool& pool);
    void runDroplet(int32_t index);
    void randomSedimentationPass(int32_t row);
    void depositAtCell(float x, float y, float amount);

    // ---- thermal erosion ----
    void replenishLooseLayer(int32_t row);
    void thermalExchange(int32_t row);
    // One pass of thermalSlide over all N tasks of the level.
    void runSlidePass(WorkerPool& pool);
    void thermalSlide(int32_t task);
    void applyLooseLayer(int32_t row);
    // Tasks of the current thermalSlide pass that have finished: a task
    // starts only once every task that may share cells with it has finished.
    struct SlideOrder {
        static constexpr int32_t window = 256;
        // Task t has finished when finished[t mod window] holds t + 1; every
        // task below open has finished.
        std::atomic<int32_t> finished[window] = {};
        alignas(64) std::atomic<int32_t> open{0};
        // Tasks asleep until open moves on.
        std::atomic<int32_t> sleepers{0};
    } slideOrder;

    // ---- resolution pyramid ----
    void erodeCoarserLevel(WorkerPool& pool);
    // A run on part of a larger area (one tile of it) may take its coarse
    // levels from a run on the whole area: the pyramid then builds levels
    // down to givenLevel only, and instead of eroding that level and the
    // coarser ones it lets fillGivenLevel set the level's height, deposition,
    // loose layer and wear. 0: every level is eroded here.
    int32_t givenLevel = 0;
    std::function<void(LandscapeLayer&)> fillGivenLevel;

    // ---- derived maps ----
    // Without a pool, a temporary pool of threadCount workers is used.
    void computeMapScales(WorkerPool* pool);
    void rowMaxima(int32_t row);

    // ---- river carving ----
    // False when the run was aborted in the lakes loop.
    bool carveRivers(WorkerPool& pool);
    // Banks painting at a resolution: disc radius cap in cells, gain, and
    // flow per cell of radius.
    struct BankConstants {
        int32_t radiusCap;
        float gain;
        float step;
    };
    static BankConstants bankConstants(int32_t resolution);
    void reduceLakes(int32_t row);
    void drainLakes(int32_t row);
    void smoothChannels(int32_t row);
    void copyScratchToHeight(int32_t row);
    void computeWaterSurface(int32_t row);
    void carveRiverBeds(int32_t row);
    // Adds the banks painted by the cells of this row into deposition, up to
    // bankConstants().radiusCap rows away: rows painted at the same time must
    // not reach the same cells (carveRivers paints in bands).
    void paintBanks(int32_t row);
    void smoothTerrain(int32_t row);

    // ---- progress, through the owning node ----
    void logProgress(bool eroding, int percent) {
        if (shader)
            shader->logProgress(eroding, percent);
    }
    void reportProgress(int permille) {
        if (!shader)
            return;
        if (shader->stopRequested())
            abortRequested = true;
        shader->reportProgress(permille);
    }

    // Runs a row pass of this object over count rows of count cells on the
    // pool, on a worker for every cellsPerWorker cells at most: a smaller
    // share costs more in handing it over than it gains.
    int32_t cellsPerWorker = 8192;
    template <class Pass>
    void runPass(WorkerPool& pool, Pass pass, int32_t count,
                 int32_t maxWorkers = WorkerPool::allWorkers) {
        const int64_t cellWorkers = int64_t(count) * int64_t(count) / cellsPerWorker;
        pool.run([this, pass](int32_t r) { (this->*pass)(r); }, count,
                 int32_t(std::clamp<int64_t>(cellWorkers, 1, maxWorkers)));
    }
};

} // namespace vantrel
