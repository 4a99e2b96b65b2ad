// Demo program: erodes a built-in terrain with the engine and prints the log.
#include "engine/erosion.h"
#include "engine/settings.h"
#include "host/log.h"

#include <cmath>
#include <cstdio>
#include <thread>

using namespace vantrel;

namespace {

class DemoProgress : public ProgressHost {
public:
    ProgressTimers timers;
    ProgressTimers& progressTimers() override { return timers; }
    void postProgress(int) override {}
};

} // namespace

int main() {
    ParameterValues parameters;
    applyNewNodeDefaults(parameters);
    parameters.seed = 1;
    parameters.heightmap_resolution = 512;

    DemoProgress progress;
    Erosion erosion(&progress);
    applyParameters(parameters, erosion);
    unsigned hardware = std::thread::hardware_concurrency();
    erosion.threadCount = hardware ? int32_t(hardware) : 1;

    const int32_t n = parameters.heightmap_resolution;
    LandscapeLayer layer(0, n);
    layer.cellSize = float(parameters.heightmap_size / n);
    erosion.layer = &layer;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            double u = (x + 0.5) / n - 0.5, v = (y + 0.5) / n - 0.5;
            double h = 1500.0 * std::exp(-8.0 * (u * u + v * v)) + 120.0 * std::sin(23.0 * u) *
                                                                        std::cos(17.0 * v);
            layer.sourceHeight->set(x, y, float(h));
        }

    int64_t start = monotonicNanoseconds();
    progress.timers.runStartTime = start;
    progress.timers.nextLogTime = start + ProgressHost::logInterval;
    trOutMsg("Vantrel: eroding started...");
    bool done = erosion.runErosion();
    ElapsedTime t = splitElapsed(double(monotonicNanoseconds() - start) / 1e9);
    trOutMsg("Vantrel: ...eroding finished: %02d:%02d:%05.2f", t.hours, t.minutes, t.seconds);
    return done ? 0 : 1;
}
