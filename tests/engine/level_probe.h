// Watches the fluvial iteration from inside a run.
//
// erodeLevel reports progress on the calling thread at the end of every loop
// iteration once the node's clock has moved on by more than 100 ms. The probe
// is a progress host whose clock jumps 200 ms at every reading, so every
// iteration of every level reports, and the probe records the state of the
// erosion and of the level at that moment.
#pragma once

#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/log.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace vantrel::testing {

struct IterationRecord {
    int32_t level;
    int32_t resolution;
    int32_t iteration;
    float cellSize;
    float fluvialFraction;
    float thermalFraction;
    int32_t thermalIterations;
    int32_t fluvialIterations;
    int32_t dropletWorkers;
    int32_t dropletCount;
    bool hasVisits;
    bool hasMask;
    bool finerHasDetail;
    bool lastSubPass;
    bool settlingPhase;
    float thermalLevelWeight;
    double workDone;
    double workTotal;
    int permille;
};

class LevelProbe : public ProgressHost {
public:
    static constexpr int64_t step = 200000000; // 200 ms per clock reading

    LevelProbe() : savedDialogs(trDoDlgBoxes) { trDoDlgBoxes = 1; }
    ~LevelProbe() override { trDoDlgBoxes = savedDialogs; }

    // Called after every recorded iteration, on the thread that runs the
    // level, between two passes: it may change the erosion state.
    std::function<void(Erosion&, const IterationRecord&)> onIteration;
    std::vector<IterationRecord> records;
    std::vector<int> posts; // every post, also the one at the end of a run

    void attach(Erosion& e) {
        erosion = &e;
        e.shader = this;
    }

    ProgressTimers& progressTimers() override { return timers; }
    int64_t now() const override { return clock += step; }
    void postProgress(int permille) override {
        posts.push_back(permille);
        Erosion& e = *erosion;
        // Only posts from inside a loop count. The end of a run posts 1000
        // after the loop has ended, or, after an abort, while the work done
        // is still short of it.
        if (e.iteration < 0 || e.iteration >= e.iterationsPerLevel ||
            permille != int(e.workDone / e.workTotal * 1000.0))
            return;
        const LandscapeLayer& l = *e.layer;
        records.push_back({l.level, l.resolution, e.iteration, l.cellSize, l.fluvialFraction,
                           e.thermalFraction, e.thermalIterations, e.fluvialIterations,
                           e.dropletWorkers, e.dropletCount, l.visits != nullptr, l.mask != nullptr,
                           l.finer && l.finer->detail, e.lastSubPass, e.settlingPhase,
                           e.thermalLevelWeight, e.workDone, e.workTotal, permille});
        if (onIteration)
            onIteration(e, records.back());
    }

    // Levels in the order they were eroded, one entry per level.
    std::vector<IterationRecord> firstOfEachLevel() const {
        std::vector<IterationRecord> out;
        for (const IterationRecord& r : records)
            if (r.iteration == 0)
                out.push_back(r);
        return out;
    }

    trMessageCapture log; // the paced log lines, kept out of the output

private:
    ProgressTimers timers;
    mutable int64_t clock = 0;
    Erosion* erosion = nullptr;
    int savedDialogs;
};

// Hills and valleys with some roughness, a few hundred units of relief over
// the grid whatever its resolution; the same heights for the same grid.
inline void fillRelief(Grid& grid) {
    const int32_t n = grid.resolution;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const float u = float(x) / float(n), v = float(y) / float(n);
            uint32_t hash = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
            hash = hash * 1402024253u + 586950981u;
            const float noise = float(hash >> 8) / 16777216.0f - 0.5f;
            grid.set(x, y,
                     400.0f + 300.0f * std::sin(u * 9.0f) * std::cos(v * 7.0f) +
                         150.0f * std::sin((u + 2.0f * v) * 5.0f) + 250.0f * u + 10.0f * noise);
        }
}

// An erosion state with the settings of a newly placed node (droplets off
// unless a test turns them on), watched by a probe. apply() derives the
// settings for resolution n and builds the full-resolution layer on the
// relief above.
struct ProbedErosion {
    ParameterValues parameters;
    LevelProbe probe;
    Erosion erosion{nullptr};
    std::unique_ptr<LandscapeLayer> layer;

    ProbedErosion() {
        applyNewNodeDefaults(parameters);
        parameters.fluvial_erosion_strength = 0;
    }

    void apply(int32_t n, int32_t threads = 3) {
        parameters.heightmap_resolution = n;
        applyParameters(parameters, erosion);
        erosion.threadCount = threads;
        layer = std::make_unique<LandscapeLayer>(0, n);
        fillRelief(*layer->sourceHeight);
        erosion.layer = layer.get();
        probe.attach(erosion);
    }

    // State of a run at the start of a level, for tests that call
    // erodeLevel on the layer directly.
    void prepareLevel() {
        const int32_t n = layer->resolution;
        layer->cellSize = float(erosion.heightmapSize / double(n));
        layer->height.fill(0);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                layer->height.set(x, y, layer->sourceHeight->get(x, y));
        erosion.workTotal = double(n) * 1e-5 * double(n) * double(n);
        erosion.workDone = 0;
        erosion.lastClockMs = 0;
        erosion.thermalFractionPending = true;
        erosion.thermalLevelWeight = 1.0f;
    }

    void erodeLevel(int32_t threads = 3) {
        WorkerPool pool(threads);
        erosion.erodeLevel(pool);
    }
};

} // namespace vantrel::testing
