// The droplet kernel as it stood before the work on its speed and on
// repeatable multi-worker passes, kept unchanged so that the benchmark can
// measure the engine's kernel against it in the same run. Not part of the
// engine: only the benchmark links it.
#include "engine/erosion.h"

#include "engine/random.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace vantrel::reference {

namespace {

// Cell access of levels whose droplets run one after another on one worker.
struct SequentialCells {
    void hold(int32_t, int32_t) {}
    void release() {}
    template <class T> static T load(const T* p) { return *p; }
    static void add(float* p, float v) { *p += v; }
    static void addNotBelowZero(float* p, float v) {
        float sum = *p + v;
        *p = sum < 0.0f ? 0.0f : sum;
    }
    static uint16_t incrementFlow(uint16_t* p) {
        if (*p < CountGrid::saturation)
            ++*p;
        return *p;
    }
    static void applyStreak(uint8_t* p, int32_t streak) {
        *p = uint8_t(std::clamp(int32_t(*p) + streak, 0, 255));
    }
    static void incrementVisits(uint16_t* p) { ++*p; }
};

// Cell access of levels whose droplets run on several workers. A droplet
// changes cells only where it stands, so it holds the lock of the block of
// 8 x 8 cells it stands in and changes hands only when it crosses into
// another block: all its read-modify-writes are atomic towards other
// droplets, at the price of one locked instruction every few steps instead of
// one per update. Cells are read and written as relaxed atomics, since other
// droplets sample them without the lock. Visits, counted at the cell left a
// step earlier, are atomic increments. The lock table is shared by every
// Erosion object: the blocks of a row of blocks lie side by side in it, so 64
// neighbours in a row share one cache line, while rows are 256 locks apart;
// blocks that alias only cost a wait.
struct SharedCells {
    static constexpr int32_t blockShift = 3;
    static constexpr int32_t lockBits = 16;
    static std::atomic<uint8_t> locks[1 << lockBits];

    int32_t held = -1;

    static int32_t lockOf(int32_t cx, int32_t cy) {
        return int32_t((uint32_t(cx >> blockShift) + (uint32_t(cy >> blockShift) << 8)) &
                       ((1u << lockBits) - 1));
    }
    void hold(int32_t cx, int32_t cy) {
        const int32_t wanted = lockOf(cx, cy);
        if (wanted == held)
            return;
        release();
        std::atomic<uint8_t>& flag = locks[wanted];
        int32_t fails = 0;
        while (flag.exchange(1, std::memory_order_acquire) != 0) {
            do {
                if (++fails == 256) {
                    std::this_thread::yield();
                    fails = 0;
                }
            } while (flag.load(std::memory_order_relaxed) != 0);
        }
        held = wanted;
    }
    void release() {
        if (held >= 0)
            locks[held].store(0, std::memory_order_release);
        held = -1;
    }

    template <class T> static T load(const T* p) {
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    }
    template <class T> static void store(T* p, T v) {
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }
    static void add(float* p, float v) { store(p, load(p) + v); }
    static void addNotBelowZero(float* p, float v) {
        float sum = load(p) + v;
        store(p, sum < 0.0f ? 0.0f : sum);
    }
    static uint16_t incrementFlow(uint16_t* p) {
        uint16_t v = load(p);
        if (v < CountGrid::saturation)
            store(p, ++v);
        return v;
    }
    static void applyStreak(uint8_t* p, int32_t streak) {
        store(p, uint8_t(std::clamp(int32_t(load(p)) + streak, 0, 255)));
    }
    static void incrementVisits(uint16_t* p) {
        std::atomic_ref<uint16_t>(*p).fetch_add(1, std::memory_order_relaxed);
    }
};

std::atomic<uint8_t> SharedCells::locks[1 << SharedCells::lockBits];

// The droplets' one step of the shared generator, under the spin lock.
uint32_t takeGeneratorStep(Erosion& e) {
    int32_t fails = 0;
    while (e.rngLock.exchange(1, std::memory_order_acquire) != 0) {
        if (++fails == 256) {
            std::this_thread::yield();
            fails = 0;
        }
    }
    uint32_t s = rngStep(e.rngState);
    e.rngState = s;
    e.rngLock.store(0, std::memory_order_release);
    return s;
}

// Correctly rounded square root of a number that is never negative here. The
// library call would test for a negative argument to set errno on every step.
inline float rootOf(float v) {
#if defined(__SSE__) && defined(__GNUC__)
    // In place, so that the result waits on nothing but v itself.
    asm("sqrtss %0, %0" : "+x"(v));
    return v;
#else
    return std::sqrt(v);
#endif
}

// The four height corners around a position and its offsets between them.
struct Corners {
    float c00, c10, c01, c11;
    float tx, ty;
    int32_t base; // index of c00
};

template <class Cells>
inline Corners fetchCorners(const float* height, int32_t n, float x, float y) {
    Corners k;
    const float fx = x - 0.5f, fy = y - 0.5f;
    const int32_t i = int32_t(fx), j = int32_t(fy);
    k.tx = fx - float(i);
    k.ty = fy - float(j);
    k.base = i + j * n;
    k.c00 = Cells::load(height + k.base);
    k.c10 = Cells::load(height + k.base + 1);
    k.c01 = Cells::load(height + k.base + n);
    k.c11 = Cells::load(height + k.base + n + 1);
    return k;
}

inline float bilinear(const Corners& k) {
    return (k.tx * k.c11 + (1.0f - k.tx) * k.c01) * k.ty +
           (k.tx * k.c10 + (1.0f - k.tx) * k.c00) * (1.0f - k.ty);
}

template <class Cells>
inline void depositCell(float* height, float* deposition, int32_t cell, float amount) {
    Cells::add(height + cell, amount);
    Cells::addNotBelowZero(deposition + cell, amount);
}

template <class Cells, bool rivers> void dropletKernel(Erosion& e, int32_t index) {
    LandscapeLayer& layer = *e.layer;
    const int32_t n = layer.resolution;
    const float cellSize = layer.cellSize;
    float* const height = layer.height.data();
    float* const deposition = layer.deposition.data();
    float* const wear = layer.wear.data();
    float* const loose = layer.looseLayer.data();
    uint16_t* const flow = layer.flow.data();
    uint16_t* const visits = layer.visits ? layer.visits->data() : nullptr;
    uint8_t* const streamline =
        layer.level == 0 && layer.streamline ? layer.streamline->data() : nullptr;
    const float* const mask = layer.mask ? layer.mask->data() : nullptr;
    const int32_t maskingMode = mask ? e.maskingMode : 4;
    const bool laminar = e.laminarFlow;
    const int32_t iteration = e.iteration;
    const double downcutting = e.downcutting;
    const double fluvialStrength = e.fluvialStrength;
    const double retardation = e.retardation;

    // ---- start ----
    const uint32_t s1 = takeGeneratorStep(e);
    const uint32_t s2 = rngStep(s1), s3 = rngStep(s2), s4 = rngStep(s3);
    float u1 = rngUniform(s1), u2 = rngUniform(s2);
    if (rivers) {
        // Every droplet falling into one square of the headwater lattice starts
        // from that square's headwater.
        const float spacing = float(e.headwaterSpacing);
        const int32_t ix = int32_t(u1 * spacing), iy = int32_t(u2 * spacing);
        const uint32_t hash = ((uint32_t(ix) ^ 2166136261u) * 16777619u) ^ uint32_t(iy);
        const uint32_t g1 = 586950981u - hash * 896498937u;
        const uint32_t g2 = rngStep(g1);
        const float v1 = (3.0f * rngUniform(g1) - 1.0f) / spacing + float(ix) / spacing;
        const float v2 = (3.0f * rngUniform(g2) - 1.0f) / spacing + float(iy) / spacing;
        // Clamped to 0 .. 1; written so that a degenerate spacing (no area) gives
        // 0 instead of carrying a NaN into the grid index.
        u1 = v1 > 0.0f ? std::min(v1, 1.0f) : 0.0f;
        u2 = v2 > 0.0f ? std::min(v2, 1.0f) : 0.0f;
    }
    float x = float(n - 2) * u1 + 1.0f;
    float y = float(n - 2) * u2 + 1.0f;
    const int32_t streak = s3 % 17u == 0 ? -128 : 8;
    int32_t cx = int32_t(x), cy = int32_t(y);
    int32_t cell = cx + cy * n;
    if (maskingMode == 3 && rngUniform(s4) > mask[cell])
        return; // no rain here

    // Constants of the droplet.
    const float strength = float(fluvialStrength);
    const float softness = float(e.rockSoftness);
    const float iterations = float(e.iterationsPerLevel);
    const int32_t stopIteration =
        int32_t(iterations - (iterations * 0.04f + 15.0f) * (laminar ? 1.0f : 0.25f));
    const float retardationThreshold = float((1.5 / (retardation * 10.0 + double(0.001f)) +
                                              (double(0.85f) - retardation * double(0.9f))) *
                                             double(cellSize));
    const float flowBias = float(e.flowVolume * double(0.02f) * double(cellSize));
    const bool washed =
        visits && (e.flowVolume > 0 || e.randomSedimentation > 0 || e.talusWashingAway > 0);
    const bool biased = visits && e.flowVolume > 0 && iteration < stopIteration;
    const bool cutting = downcutting > 0 && iteration < stopIteration;
    const double rampSteps = double(n) / std::max(e.headwaterSpacing, 4.0);
    const double releaseBase = rivers && layer.level == 0 ? e.riversWidth : e.baseLevelTerm;
    const float edge = float(n) - 0.5f;
    const int32_t maxSteps = 2 * n;
    const float pitStep = 0.001f * cellSize;
    const float pitCap = 0.002f * cellSize;
    const int32_t maxPitFills = rivers ? n + 10 : 10;
    const float iterationsSeen = float(iteration + 1);

    Corners k = fetchCorners<Cells>(height, n, x, y);
    float h = bilinear(k);
    float upstreamHeight = h;
    float sedimentLoad = 0.0f, incisedLoad = 0.0f;
    float dx = 0.0f, dy = 0.0f;
    bool moved = false;
    int32_t pitFills = 0;
    int32_t previousCell = cell;

    Cells cells;
    cells.hold(cx, cy);
    if (!rivers)
        Cells::incrementFlow(flow + cell);
    if (streamline)
        Cells::applyStreak(streamline + cell, streak);

    int32_t step = 1;
    for (;; ++step) {
        // Nothing before the border test has an effect, so the step limit may
        // be tested first.
        if (step > maxSteps)
            break;
        float ramp = 1.0f;
        if (rivers)
            ramp = float(std::min(1.0, double(step) / rampSteps));

        // Steepest descent of the corners (raised by the visits bias).
        const float gx = (k.c11 - k.c01) * k.ty + (k.c10 - k.c00) * (1.0f - k.ty);
        const float gy = (k.c11 - k.c10) * k.tx + (k.c01 - k.c00) * (1.0f - k.tx);
        const float g2 = gx * gx + gy * gy;
        if (g2 < 1e-7f)
            break; // flat ground
        const float gl = rootOf(g2);
        float dirX = -gx / gl, dirY = -gy / gl;
        if (!laminar && moved) {
            // Inertia grows with the water that has already passed here; the
            // jitter keeps parallel droplets from merging into one line.
            const float* jitter = e.directionTable[(index + step) & 31];
            const uint16_t passed = Cells::load(flow + cell);
            float inertia, spread;
            if (!rivers) {
                inertia = std::min(float(passed) / iterationsSeen, 120.0f) * 0.03f;
                spread = 0.3f;
            } else {
                inertia = float(std::min<int32_t>(passed, 6000)) * 0.003f;
                spread = 0.2f;
            }
            const float vx = dx * inertia * ramp + dirX + jitter[0] * spread * ramp;
            const float vy = dy * inertia * ramp + dirY + jitter[1] * spread * ramp;
            const float vl = rootOf(vx * vx + vy * vy);
            dirX = vx / vl;
            dirY = vy / vl;
        }

        const float nx = x + dirX, ny = y + dirY;
        // Negated so that a degenerate direction (NaN) also ends the droplet.
        if (!(nx >= 0.5f && ny >= 0.5f && nx < edge && ny < edge))
            break;
        Corners next = fetchCorners<Cells>(height, n, nx, ny);
        const float hNew = bilinear(next);
        {
            // Fetch ahead along the current direction, so that the cache misses
            // of the next steps overlap with this one: the cells the next two
            // steps work at and the corners the two after this one sample.
            // Only addresses are computed here, kept inside the grid: one
            // unsigned minimum also catches an index below 0.
            const uint32_t last = uint32_t(n * n - 1), lastCorner = uint32_t(n * n - n - 2);
            const float ax = nx + dirX, ay = ny + dirY;
            const float bx = ax + dirX, by = ay + dirY;
            const int32_t nextCell = int32_t(nx) + int32_t(ny) * n;
            const uint32_t aheadCell = std::min(uint32_t(int32_t(ax) + int32_t(ay) * n), last);
            const uint32_t aCorner =
                std::min(uint32_t(int32_t(ax - 0.5f) + int32_t(ay - 0.5f) * n), lastCorner);
            const uint32_t bCorner =
                std::min(uint32_t(int32_t(bx - 0.5f) + int32_t(by - 0.5f) * n), lastCorner);
            __builtin_prefetch(deposition + nextCell, 1);
            __builtin_prefetch(wear + nextCell, 1);
            __builtin_prefetch(flow + nextCell, 1);
            __builtin_prefetch(deposition + aheadCell, 1);
            __builtin_prefetch(wear + aheadCell, 1);
            __builtin_prefetch(flow + aheadCell, 1);
            if (streamline) {
                __builtin_prefetch(streamline + nextCell, 1);
                __builtin_prefetch(streamline + aheadCell, 1);
            }
            __builtin_prefetch(height + aCorner);
            __builtin_prefetch(height + aCorner + n + 1);
            __builtin_prefetch(height + bCorner);
            __builtin_prefetch(height + bCorner + n + 1);
        }
        if (biased) {
            // Water gathered in this iteration makes a cell look higher and
            // pushes later droplets aside.
            next.c00 += float(Cells::load(visits + next.base)) * flowBias;
            next.c10 += float(Cells::load(visits + next.base + 1)) * flowBias;
            next.c01 += float(Cells::load(visits + next.base + n)) * flowBias;
            next.c11 += float(Cells::load(visits + next.base + n + 1)) * flowBias;
        }

        // Every update of this step is at the current cell.
        bool pit = false, waterFilled = false;
        if (hNew > h) {
            pit = true;
            if (!rivers) {
                moved = false;
            } else {
                // Fill the pit from the load first; what the load cannot fill
                // becomes standing water.
                const float a = std::min(sedimentLoad + incisedLoad, (hNew - h) + pitStep);
                depositCell<Cells>(height, deposition, cell, a);
                incisedLoad -= a;
                h += a;
                if (incisedLoad < 0.0f) {
                    sedimentLoad += incisedLoad;
                    incisedLoad = 0.0f;
                }
                if (sedimentLoad <= 0.0f && cellSize > 0.0f) {
                    const float water = (hNew - (a + h)) + pitStep;
                    sedimentLoad = (hNew - h) + 1e-8f;
                    Cells::add(height + cell, water);
                    Cells::addNotBelowZero(loose + cell, water);
                }
                waterFilled = true;
            }
            const float load = sedimentLoad + incisedLoad;
            if (load < hNew - h || pitFills >= maxPitFills) {
                depositCell<Cells>(height, deposition, cell, std::min(load, hNew - h));
                break;
            }
            // The incised load is spent first.
            incisedLoad -= hNew - h;
            if (incisedLoad < 0.0f) {
                sedimentLoad = std::max(incisedLoad + sedimentLoad, 0.0f);
                incisedLoad = 0.0f;
            }
            upstreamHeight = hNew + pitCap;
            const float d = (hNew + pitStep) - h;
            h = h + d;
            if (!rivers)
                depositCell<Cells>(height, deposition, cell, d);
            ++pitFills;
        } else {
            moved = true;
        }

        uint16_t passed;
        if (!rivers || step > 2)
            passed = Cells::incrementFlow(flow + cell);
        else
            passed = Cells::load(flow + cell);
        if (streamline)
            Cells::applyStreak(streamline + cell, streak);

        // Erosion (X < 0) or deposition (X >= 0) at the current cell.
        const float drop = h - hNew;
        float capacity = drop * strength;
        if (maskingMode == 1)
            capacity = capacity * mask[cell];
        if (step == 1)
            capacity = std::min(capacity, drop * 0.25f);
        float X = sedimentLoad - capacity;
        if (X < 0.0f) {
            X = X * softness;
            if (maskingMode == 2)
                X = X * mask[cell];
            X = std::max(X, hNew - h); // never deeper than the drop
        } else if (!waterFilled) {
            X = std::min(X, upstreamHeight - h); // never above the cell just left
        }
        sedimentLoad = sedimentLoad - X;

        if (cutting) {
            const double room = double((X + h) - hNew);
            float c;
            if (!rivers) {
                c = float(std::min((double(drop) * 0.02 + double(cellSize) * 0.005) * downcutting *
                                       fluvialStrength * double(softness),
                                   room));
                // Deposits on the bed armour it against downcutting.
                if (Cells::load(deposition + cell) >
                    retardationThreshold / (drop / cellSize + 0.8f))
                    c = 0.0f;
                else
                    c = float((retardation * 0.5 + 1.0) * double(c));
            } else {
                c = float(std::min((double(drop) * 0.005 + double(cellSize) * 0.02) * downcutting *
                                       fluvialStrength * double(softness),
                                   room));
            }
            incisedLoad += c;
            X = X - c;
            const float q = incisedLoad * 0.1f * 0.2f;
            float rel = float(releaseBase * 0.001 * double(passed) * double(q));
            if (!rivers) {
                const float alt = ((upstreamHeight + hNew) * 0.5f - ((X + h) + c)) * 0.2f;
                rel = std::max(rel, alt);
                const float release = std::max(std::min(incisedLoad - rel, rel), 0.0f);
                incisedLoad -= release;
                X = X + release;
            } else {
                const float release = std::max(std::min(incisedLoad - rel, rel), 0.0f);
                X = (X + release) * ramp;
                incisedLoad -= release;
            }
        }

        if (X < 0.0f) {
            Cells::addNotBelowZero(deposition + cell, X);
            Cells::add(height + cell, X);
            Cells::add(wear + cell, -X);
        } else {
            depositCell<Cells>(height, deposition, cell, X);
        }

        // The visit lags one step behind: the cell left on the previous step.
        if (washed)
            Cells::incrementVisits(visits + previousCell);

        upstreamHeight = h + X;
        h = hNew;
        previousCell = cell;
        x = nx;
        y = ny;
        cx = int32_t(x);
        cy = int32_t(y);
        cell = cx + cy * n;
        cells.hold(cx, cy);
        k = next;
        if (pit) {
            dx = 0.0f;
            dy = 0.0f;
        } else {
            dx = dirX;
            dy = dirY;
        }
    }
    cells.release();
    e.dropletSteps.fetch_add(step - 1, std::memory_order_relaxed);
}

} // namespace

void runDroplet(Erosion& e, int32_t index) {
    if (e.dropletWorkers > 1) {
        if (e.riversMode)
            dropletKernel<SharedCells, true>(e, index);
        else
            dropletKernel<SharedCells, false>(e, index);
    } else {
        if (e.riversMode)
            dropletKernel<SequentialCells, true>(e, index);
        else
            dropletKernel<SequentialCells, false>(e, index);
    }
}

} // namespace vantrel::reference
