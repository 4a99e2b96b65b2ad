// Droplet erosion. Rain falls as droplets at random points of the level, and
// each droplet runs downhill one cell length per step. Where its drop gives it
// spare capacity it picks up sediment, never cutting deeper than the drop
// itself; where it carries more than it can hold it sets the surplus down,
// never higher than the cell it has just left. In the early iterations of a
// level it also cuts into its bed (downcutting), unless deposits on the bed
// armour it, and carries the cut material as an incised load that it releases
// further down towards the base level. A pit in its way is filled from its
// load; when the load is too small, it drops what it carries there and ends.
// Its traces (flow, visits, streamline, wear, deposition) steer the droplets
// that follow and become the node's maps.
//
// In river mode the droplets start at headwaters, ramp their strength up over
// their first steps and, when they run out of sediment, fill pits with water
// (the loose layer) and flow on.
//
// Every product is evaluated in the precision and order that the results are
// defined by: single precision unless a double setting is involved, where the
// whole expression is widened and rounded back once.
#include "engine/erosion.h"

#include "engine/random.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <thread>
#include <type_traits>
#include <vector>

namespace vantrel {

namespace {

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

// The choices below follow no pattern a branch predictor could learn, and a
// mispredicted branch would hold up the next step: they are made in the
// vector registers instead, as single instructions on the low lanes.

// a when v < 0, else b.
inline float ifNegative(float v, float a, float b) {
#if defined(__SSE__) && defined(__GNUC__)
    float m = v;
    asm("cmpltss %[zero], %[m]\n\t"
        "andps %[m], %[a]\n\t"
        "andnps %[b], %[m]\n\t"
        "orps %[a], %[m]"
        : [m] "+&x"(m), [a] "+&x"(a)
        : [zero] "x"(0.0f), [b] "x"(b));
    return m;
#else
    return v < 0.0f ? a : b;
#endif
}

// 0 in place of a negative v (NaN and -0 kept).
inline float notBelowZero(float v) {
#if defined(__SSE__) && defined(__GNUC__)
    // maxss keeps its destination only when that is the greater.
    float r = 0.0f;
    asm("maxss %1, %0" : "+x"(r) : "x"(v));
    return r;
#else
    return v < 0.0f ? 0.0f : v;
#endif
}

// std::min(a, b) of floats or doubles exactly: b when b < a, else a (NaN
// and -0 alike).
template <class T> inline T lesser(T a, T b) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
#if defined(__SSE2__) && defined(__GNUC__)
    // minss and minsd keep their destination only when that is the lesser.
    if constexpr (sizeof(T) == sizeof(float))
        asm("minss %1, %0" : "+x"(b) : "x"(a));
    else
        asm("minsd %1, %0" : "+x"(b) : "x"(a));
    return b;
#else
    return std::min(a, b);
#endif
}

// Cell access of levels whose droplets run one after another on one worker.
struct SequentialCells {
    static constexpr int prefetchForWriting = 1;
    void hold(int32_t, int32_t) {}
    void release() {}
    template <class T> static T load(const T* p) { return *p; }
    template <class T> static void store(T* p, T v) { *p = v; }
    static void add(float* p, float v) { *p += v; }
    static void addNotBelowZero(float* p, float v) { *p = notBelowZero(*p + v); }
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
    static constexpr int prefetchForWriting = 1;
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

    // A float goes straight between memory and a vector register, as one
    // instruction: an aligned 4-byte access is indivisible, while the
    // library's relaxed atomic passes it through an integer register, which
    // lengthens the corner fetch of every step. The race detector sees the
    // library's form.
    template <class T> static T load(const T* p) {
#if defined(__SSE__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
        if constexpr (std::is_same_v<T, float>) {
            float v;
            asm volatile("movss %1, %0" : "=x"(v) : "m"(*p));
            return v;
        }
#endif
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    }
    template <class T> static void store(T* p, T v) {
#if defined(__SSE__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
        if constexpr (std::is_same_v<T, float>) {
            asm volatile("movss %1, %0" : "=m"(*p) : "x"(v));
            return;
        }
#endif
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }
    static void add(float* p, float v) {
        store(p, load(p) + v);
    }
    static void addNotBelowZero(float* p, float v) {
        store(p, notBelowZero(load(p) + v));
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

// The four height corners around a position and its offsets between them.
struct Corners {
    float c00, c10, c01, c11;
    float tx, ty;
    int32_t base; // index of c00
};

template <class Cells>
inline Corners fetchCorners(const Cells& cells, int32_t n, float x, float y) {
    Corners k;
    const float fx = x - 0.5f, fy = y - 0.5f;
    const int32_t i = int32_t(fx), j = int32_t(fy);
    k.tx = fx - float(i);
    k.ty = fy - float(j);
    k.base = i + j * n;
    k.c00 = cells.heightAt(k.base);
    k.c10 = cells.heightAt(k.base + 1);
    k.c01 = cells.heightAt(k.base + n);
    k.c11 = cells.heightAt(k.base + n + 1);
    return k;
}

inline float bilinear(const Corners& k) {
    return (k.tx * k.c11 + (1.0f - k.tx) * k.c01) * k.ty +
           (k.tx * k.c10 + (1.0f - k.tx) * k.c00) * (1.0f - k.ty);
}

// The slope of the surface through the corners, along x and along y.
struct Slope {
    float gx, gy;
};

inline Slope slopeOf(const Corners& k) {
    return {(k.c11 - k.c01) * k.ty + (k.c10 - k.c00) * (1.0f - k.ty),
            (k.c11 - k.c10) * k.tx + (k.c01 - k.c00) * (1.0f - k.tx)};
}

// The cells of a level one grid per field, as the level holds them.
struct SeparateGrids {
    static constexpr bool packed = false;
    float* height;
    float* deposition;
    float* wear;
    float* loose;
    uint16_t* flow;
    uint16_t* visits;
    uint8_t* streamline;

    explicit SeparateGrids(LandscapeLayer& l)
        : height(l.height.data()), deposition(l.deposition.data()), wear(l.wear.data()),
          loose(l.looseLayer.data()), flow(l.flow.data()),
          visits(l.visits ? l.visits->data() : nullptr),
          streamline(l.streamline ? l.streamline->data() : nullptr) {}

    float* heightOf(int32_t i) const { return height + i; }
    float* depositionOf(int32_t i) const { return deposition + i; }
    float* wearOf(int32_t i) const { return wear + i; }
    uint16_t* flowOf(int32_t i) const { return flow + i; }
    uint16_t* visitsOf(int32_t i) const { return visits + i; }
};

// The fields of a cell that a droplet step reads and changes, side by side:
// the four corners a step samples lie in two cache lines (three or four
// when a pair of them straddles one), and the cell it changes is one of
// them. The streamline, a byte a
// cell, and the loose layer, which only river droplets fill, stay in their
// grids.
struct HotCell {
    float height, deposition, wear;
    uint16_t flow, visits;
};
static_assert(sizeof(HotCell) == 16);

struct PackedGrid {
    static constexpr bool packed = true;
    HotCell* hot;
    float* loose;
    uint8_t* streamline;

    PackedGrid(HotCell* hot, LandscapeLayer& l)
        : hot(hot), loose(l.looseLayer.data()),
          streamline(l.streamline ? l.streamline->data() : nullptr) {}

    float* heightOf(int32_t i) const { return &hot[i].height; }
    float* depositionOf(int32_t i) const { return &hot[i].deposition; }
    float* wearOf(int32_t i) const { return &hot[i].wear; }
    uint16_t* flowOf(int32_t i) const { return &hot[i].flow; }
    uint16_t* visitsOf(int32_t i) const { return &hot[i].visits; }
};

// The cells of a level in one of the two layouts above under the cell
// updates of a droplet, on top of one of the two ways of access further up.
template <class Access, class Layout = SeparateGrids> struct DirectCells : Access, Layout {
    using Layout::Layout;

    float heightAt(int32_t i) const { return Access::load(this->heightOf(i)); }
    float depositionAt(int32_t i) const { return Access::load(this->depositionOf(i)); }
    uint16_t flowAt(int32_t i) const { return Access::load(this->flowOf(i)); }
    uint16_t visitsAt(int32_t i) const { return Access::load(this->visitsOf(i)); }
    void deposit(int32_t i, float amount) {
        Access::add(this->heightOf(i), amount);
        Access::addNotBelowZero(this->depositionOf(i), amount);
    }
    void erode(int32_t i, float X) {
        Access::addNotBelowZero(this->depositionOf(i), X);
        Access::add(this->heightOf(i), X);
        Access::add(this->wearOf(i), -X);
    }
    // erode when X < 0, else deposit, the choice made without a branch:
    // the wear is written either way, with itself on a deposit.
    void settle(int32_t i, float X) {
        Access::add(this->heightOf(i), X);
        Access::addNotBelowZero(this->depositionOf(i), X);
        float* const wear = this->wearOf(i);
        const float w = Access::load(wear);
        Access::store(wear, ifNegative(X, w + -X, w));
    }
    void addWater(int32_t i, float water) {
        Access::add(this->heightOf(i), water);
        Access::addNotBelowZero(this->loose + i, water);
    }
    uint16_t incrementFlow(int32_t i) { return Access::incrementFlow(this->flowOf(i)); }
    void applyStreak(int32_t i, int32_t streak) {
        Access::applyStreak(this->streamline + i, streak);
    }
    void incrementVisits(int32_t i) { Access::incrementVisits(this->visitsOf(i)); }
};

// Where a droplet stands between two steps: what a droplet that stops after
// a number of steps needs to go on later. step 0: not started yet.
struct DropletState {
    float x, y;
    int32_t streak, cx, cy, cell, previousCell;
    Slope slope; // of the corners around x, y, raised by the visits bias
    float h, upstreamHeight, sedimentLoad, incisedLoad, dx, dy;
    bool moved;
    int32_t pitFills;
    int32_t step = 0;
};

// Droplet number index, whose first draw of the generator is s1: started
// when d is not, then run until it ends or has taken step lastStep; d keeps
// where it stands then. True when the droplet has ended.
template <class Cells, bool rivers>
bool dropletKernel(Erosion& e, Cells& cells, int32_t index, uint32_t s1, DropletState& d,
                   int32_t lastStep) {
    LandscapeLayer& layer = *e.layer;
    const int32_t n = layer.resolution;
    const float cellSize = layer.cellSize;
    float* const height = layer.height.data();
    float* const deposition = layer.deposition.data();
    float* const wear = layer.wear.data();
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

    float x, y;
    int32_t streak, cx, cy, cell;
    // Only the slope of the corners goes on to the next step: a step keeps
    // two numbers live across its updates instead of six.
    Slope slope;
    float h, upstreamHeight, sedimentLoad, incisedLoad, dx, dy;
    bool moved;
    int32_t pitFills, previousCell, step;
    const bool fresh = d.step == 0;
    if (fresh) {
        // ---- start ----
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
        x = float(n - 2) * u1 + 1.0f;
        y = float(n - 2) * u2 + 1.0f;
        streak = s3 % 17u == 0 ? -128 : 8;
        cx = int32_t(x);
        cy = int32_t(y);
        cell = cx + cy * n;
        if (maskingMode == 3 && rngUniform(s4) > mask[cell])
            return true; // no rain here
    } else {
        x = d.x;
        y = d.y;
        streak = d.streak;
        cx = d.cx;
        cy = d.cy;
        cell = d.cell;
        previousCell = d.previousCell;
        slope = d.slope;
        h = d.h;
        upstreamHeight = d.upstreamHeight;
        sedimentLoad = d.sedimentLoad;
        incisedLoad = d.incisedLoad;
        dx = d.dx;
        dy = d.dy;
        moved = d.moved;
        pitFills = d.pitFills;
        step = d.step;
    }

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

    cells.hold(cx, cy);
    if (fresh) {
        const Corners k = fetchCorners(cells, n, x, y);
        h = bilinear(k);
        slope = slopeOf(k);
        upstreamHeight = h;
        sedimentLoad = 0.0f;
        incisedLoad = 0.0f;
        dx = 0.0f;
        dy = 0.0f;
        moved = false;
        pitFills = 0;
        previousCell = cell;
        if (!rivers)
            cells.incrementFlow(cell);
        if (streamline)
            cells.applyStreak(cell, streak);
        step = 1;
    }

    // The heading of step s from the slope at its start and the cell it
    // starts at: the steepest descent, turned by the inertia of the last
    // step's direction when the droplet moved on it. Worked out for the next
    // step as soon as the flow at its cell is final, so that its square roots
    // and divisions overlap with the updates of this step.
    struct Heading {
        float g2, dirX, dirY;
    };
    auto heading = [&](int32_t s, Slope from, bool movedOn, float lastX, float lastY, int32_t at) {
        float ramp = 1.0f;
        if (rivers)
            ramp = float(std::min(1.0, double(s) / rampSteps));
        // Steepest descent of the corners (raised by the visits bias).
        const float gx = from.gx, gy = from.gy;
        Heading head;
        head.g2 = gx * gx + gy * gy;
        const float gl = rootOf(head.g2);
        float dirX = -gx / gl, dirY = -gy / gl;
        if (!laminar && movedOn) {
            // Inertia grows with the water that has already passed here; the
            // jitter keeps parallel droplets from merging into one line.
            const float* jitter = e.directionTable[(index + s) & 31];
            const uint16_t passed = cells.flowAt(at);
            float inertia, spread;
            if (!rivers) {
                inertia = lesser(float(passed) / iterationsSeen, 120.0f) * 0.03f;
                spread = 0.3f;
            } else {
                inertia = float(std::min<int32_t>(passed, 6000)) * 0.003f;
                spread = 0.2f;
            }
            const float vx = lastX * inertia * ramp + dirX + jitter[0] * spread * ramp;
            const float vy = lastY * inertia * ramp + dirY + jitter[1] * spread * ramp;
            const float vl = rootOf(vx * vx + vy * vy);
            dirX = vx / vl;
            dirY = vy / vl;
        }
        head.dirX = dirX;
        head.dirY = dirY;
        return head;
    };
    Heading head = heading(step, slope, moved, dx, dy, cell);

    // One test a step for both limits.
    const int32_t stepLimit = std::min(maxSteps, lastStep);
    for (;; ++step) {
        // Nothing before the border test has an effect, so the step limit may
        // be tested first.
        if (step > stepLimit) {
            if (step > maxSteps)
                break;
            d = {x,
                 y,
                 streak,
                 cx,
                 cy,
                 cell,
                 previousCell,
                 slope,
                 h,
                 upstreamHeight,
                 sedimentLoad,
                 incisedLoad,
                 dx,
                 dy,
                 moved,
                 pitFills,
                 step};
            cells.release();
            return false;
        }
        float ramp = 1.0f;
        if (rivers)
            ramp = float(std::min(1.0, double(step) / rampSteps));
        if (head.g2 < 1e-7f)
            break; // flat ground
        const float dirX = head.dirX, dirY = head.dirY;

        const float nx = x + dirX, ny = y + dirY;
        // Negated so that a degenerate direction (NaN) also ends the droplet.
        if (!(nx >= 0.5f && ny >= 0.5f && nx < edge && ny < edge))
            break;
        Corners next = fetchCorners(cells, n, nx, ny);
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
            if constexpr (Cells::packed) {
                if (streamline)
                    __builtin_prefetch(streamline + aheadCell, Cells::prefetchForWriting);
                __builtin_prefetch(cells.hot + bCorner, Cells::prefetchForWriting);
                __builtin_prefetch(cells.hot + bCorner + n + 1, Cells::prefetchForWriting);
            } else {
                __builtin_prefetch(deposition + nextCell, Cells::prefetchForWriting);
                __builtin_prefetch(wear + nextCell, Cells::prefetchForWriting);
                __builtin_prefetch(flow + nextCell, Cells::prefetchForWriting);
                __builtin_prefetch(deposition + aheadCell, Cells::prefetchForWriting);
                __builtin_prefetch(wear + aheadCell, Cells::prefetchForWriting);
                __builtin_prefetch(flow + aheadCell, Cells::prefetchForWriting);
                if (streamline) {
                    __builtin_prefetch(streamline + nextCell, Cells::prefetchForWriting);
                    __builtin_prefetch(streamline + aheadCell, Cells::prefetchForWriting);
                }
                __builtin_prefetch(height + aCorner);
                __builtin_prefetch(height + aCorner + n + 1);
                __builtin_prefetch(height + bCorner);
                __builtin_prefetch(height + bCorner + n + 1);
            }
        }
        if (biased) {
            // Water gathered in this iteration makes a cell look higher and
            // pushes later droplets aside.
            next.c00 += float(cells.visitsAt(next.base)) * flowBias;
            next.c10 += float(cells.visitsAt(next.base + 1)) * flowBias;
            next.c01 += float(cells.visitsAt(next.base + n)) * flowBias;
            next.c11 += float(cells.visitsAt(next.base + n + 1)) * flowBias;
        }
        const Slope nextSlope = slopeOf(next);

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
                cells.deposit(cell, a);
                incisedLoad -= a;
                h += a;
                if (incisedLoad < 0.0f) {
                    sedimentLoad += incisedLoad;
                    incisedLoad = 0.0f;
                }
                if (sedimentLoad <= 0.0f && cellSize > 0.0f) {
                    const float water = (hNew - (a + h)) + pitStep;
                    sedimentLoad = (hNew - h) + 1e-8f;
                    cells.addWater(cell, water);
                }
                waterFilled = true;
            }
            const float load = sedimentLoad + incisedLoad;
            if (load < hNew - h || pitFills >= maxPitFills) {
                cells.deposit(cell, std::min(load, hNew - h));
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
                cells.deposit(cell, d);
            ++pitFills;
        } else {
            moved = true;
        }

        uint16_t passed;
        if (!rivers || step > 2)
            passed = cells.incrementFlow(cell);
        else
            passed = cells.flowAt(cell);
        if (streamline)
            cells.applyStreak(cell, streak);
        // The flows are final: the heading of the next step, from the cell
        // it starts at.
        head = heading(step + 1, nextSlope, moved, pit ? 0.0f : dirX, pit ? 0.0f : dirY,
                       int32_t(nx) + int32_t(ny) * n);

        // Erosion (X < 0) or deposition (X >= 0) at the current cell.
        const float drop = h - hNew;
        float capacity = drop * strength;
        if (maskingMode == 1)
            capacity = capacity * mask[cell];
        if (step == 1)
            capacity = std::min(capacity, drop * 0.25f);
        float X = sedimentLoad - capacity;
        {
            // Both bounds computed and one chosen by the sign of X.
            float cut = X * softness;
            if (maskingMode == 2)
                cut = cut * mask[cell];
            cut = std::max(cut, hNew - h); // never deeper than the drop
            const float laid =
                waterFilled ? X : lesser(X, upstreamHeight - h); // never above the cell just left
            X = ifNegative(X, cut, laid);
        }
        sedimentLoad = sedimentLoad - X;

        if (cutting) {
            const double room = double((X + h) - hNew);
            float c;
            if (!rivers) {
                c = float(lesser((double(drop) * 0.02 + double(cellSize) * 0.005) * downcutting *
                                     fluvialStrength * double(softness),
                                 room));
                // Deposits on the bed armour it against downcutting.
                if (cells.depositionAt(cell) > retardationThreshold / (drop / cellSize + 0.8f))
                    c = 0.0f;
                else
                    c = float((retardation * 0.5 + 1.0) * double(c));
            } else {
                c = float(lesser((double(drop) * 0.005 + double(cellSize) * 0.02) * downcutting *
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
                const float release = std::max(lesser(incisedLoad - rel, rel), 0.0f);
                incisedLoad -= release;
                X = X + release;
            } else {
                const float release = std::max(lesser(incisedLoad - rel, rel), 0.0f);
                X = (X + release) * ramp;
                incisedLoad -= release;
            }
        }

        cells.settle(cell, X);

        // The visit lags one step behind: the cell left on the previous step.
        if (washed)
            cells.incrementVisits(previousCell);

        upstreamHeight = h + X;
        h = hNew;
        previousCell = cell;
        x = nx;
        y = ny;
        cx = int32_t(x);
        cy = int32_t(y);
        cell = cx + cy * n;
        cells.hold(cx, cy);
        slope = nextSlope;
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
    return true;
}

// A droplet of a free-running pass from its start to its end. The
// river-mode differences are resolved at compile time, keeping their tests
// out of the step loop.
template <class Cells>
void runWhole(Erosion& e, Cells& cells, int32_t index, uint32_t s1, DropletState& start) {
    constexpr int32_t whole = 2147483647;
    if (e.riversMode)
        dropletKernel<Cells, true>(e, cells, index, s1, start, whole);
    else
        dropletKernel<Cells, false>(e, cells, index, s1, start, whole);
}

// ---- repeatable passes ----
//
// The droplets of a batch run side by side on a still terrain: each reads
// the grids as the batch found them, sees its own changes through a small
// table of the cells it has changed, and writes its changes to a log
// instead of the grids. Once the whole batch has run, the logs are applied
// in droplet order, in parallel over bands of cells: every cell receives the
// changes of the batch in the same order whatever the number of workers, and
// no grid is written while another worker reads it. A droplet still running
// after its steps of a batch goes on in the next one; the random numbers of
// droplet d are the (d + 1)-th step of the generator from the pass's start,
// computed directly. What a batch holds, how far its droplets go and the
// order of the changes depend on the level alone, never on the workers.

// The changes of a droplet at one cell: at most one change of height of a
// kind, and counts of the flow increments, streak marks and visits there.
// A droplet's counts at a cell may be gathered out of order, since its
// increments of one grid cell are all alike; its height changes keep their
// order.
struct Update {
    enum Kind : uint8_t { none, deposit, erode, water };

    uint32_t cell;
    float value; // of the change of kind
    uint8_t kind;
    uint8_t flows, streaks, visits;
};

// The updates of one droplet, with where a new band of cells begins.
struct DropletLog {
    struct Run {
        uint32_t band;
        uint32_t begin;
    };
    std::vector<Update> updates;
    std::vector<Run> runs;
    int32_t streak = 0;
};

} // namespace

struct Erosion::DropletBatch {
    struct RunOfDroplet {
        uint32_t droplet, run;
    };
    struct Running {
        int32_t index; // droplet number in the pass
        DropletState state;
        bool ended;
    };
    std::vector<Running> running; // the droplets of the batch, by number
    std::vector<DropletLog> logs; // one per droplet of the batch
    // The runs of the batch by band, each band's in droplet order: those
    // of band b from bandStart[b] to bandStart[b + 1].
    std::vector<RunOfDroplet> runsByBand;
    std::vector<uint32_t> bandStart;
    // The hot fields of the level's cells during a free-running pass.
    std::unique_ptr<HotCell[], CellFree> hot;
    size_t hotCells = 0;

    void sortRuns(int32_t count, int32_t bands) {
        bandStart.assign(size_t(bands) + 2, 0);
        for (int32_t d = 0; d < count; ++d)
            for (const DropletLog::Run& r : logs[size_t(d)].runs)
                ++bandStart[r.band + 2];
        for (size_t b = 2; b < bandStart.size(); ++b)
            bandStart[b] += bandStart[b - 1];
        runsByBand.resize(bandStart.back());
        for (int32_t d = 0; d < count; ++d) {
            const std::vector<DropletLog::Run>& runs = logs[size_t(d)].runs;
            for (size_t r = 0; r < runs.size(); ++r)
                runsByBand[bandStart[runs[r].band + 1]++] = {uint32_t(d), uint32_t(r)};
        }
    }
};

void Erosion::DropletBatchFree::operator()(DropletBatch* p) const noexcept {
    delete p;
}

namespace {

// The cells a droplet has changed so far, with the values it sees there: a
// small open-addressing table, at most a quarter full, that grows with the
// droplet's path and stays in the first levels of the cache. An entry
// belongs to the current droplet only when its mark is the droplet's, so
// that a new droplet empties the table by taking a new mark.
class ChangedCells {
public:
    struct Entry {
        int32_t cell;
        uint32_t mark;
        float height, deposition;
        uint16_t flow, visits;
    };

    void begin() {
        if (entries.empty())
            resize(minimumSize);
        used = 0;
        std::fill(std::begin(filter), std::end(filter), 0);
        if (++mark == 0) {
            for (Entry& e : entries)
                e.mark = 0;
            mark = 1;
        }
    }
    const Entry* find(int32_t cell) const {
        // Most cells read were never changed by the droplet: one bit says so.
        const uint32_t h = hashOf(cell);
        if (!(filter[h >> 26] >> ((h >> 20) & 63) & 1))
            return nullptr;
        for (uint32_t i = h >> shift;; i = (i + 1) & mask) {
            const Entry& e = entries[i];
            if (e.mark != mark)
                return nullptr;
            if (e.cell == cell)
                return &e;
        }
    }
    // The entry of cell, made by fill when it is new. Making one may move
    // the others.
    template <class Fill> Entry& own(int32_t cell, Fill fill) {
        // Most changes of a step are at the cell of the change before.
        if (Entry& e = entries[last]; e.cell == cell && e.mark == mark)
            return e;
        for (uint32_t i = slotOf(cell);; i = (i + 1) & mask) {
            Entry& e = entries[i];
            if (e.mark == mark) {
                if (e.cell == cell) {
                    last = i;
                    return e;
                }
                continue;
            }
            if (4 * (used + 1) > entries.size()) {
                grow();
                return own(cell, fill);
            }
            ++used;
            const uint32_t h = hashOf(cell);
            filter[h >> 26] |= uint64_t(1) << ((h >> 20) & 63);
            e.cell = cell;
            e.mark = mark;
            fill(e);
            last = i;
            return e;
        }
    }

private:
    static constexpr size_t minimumSize = 1024;

    static uint32_t hashOf(int32_t cell) { return uint32_t(cell) * 2654435761u; }
    uint32_t slotOf(int32_t cell) const { return hashOf(cell) >> shift; }
    void resize(size_t size) {
        entries.assign(size, Entry{});
        mask = uint32_t(size - 1);
        shift = 32 - std::countr_zero(uint32_t(size));
        last = 0;
    }
    void grow() {
        std::vector<Entry> live;
        live.reserve(used);
        for (const Entry& e : entries)
            if (e.mark == mark)
                live.push_back(e);
        resize(entries.size() * 2);
        for (const Entry& e : live) {
            uint32_t i = slotOf(e.cell);
            while (entries[i].mark == mark)
                i = (i + 1) & mask;
            entries[i] = e;
        }
    }

    std::vector<Entry> entries;
    uint32_t mask = 0;
    int32_t shift = 32;
    uint32_t mark = 0;
    size_t used = 0;
    uint32_t last = 0;        // slot of the entry returned last by own
    uint64_t filter[64] = {}; // a bit per hash of the changed cells
};

thread_local ChangedCells changedCells;

// Cell access of a droplet of a repeatable batch: reads through its changed
// cells, changes logged.
struct DeferredCells {
    // The grids are shared with the other droplets of the batch and only
    // read: taking their lines for writing would move them between cores.
    static constexpr int prefetchForWriting = 0;
    static constexpr bool packed = false;
    const float* height;
    const float* deposition;
    const uint16_t* flow;
    const uint16_t* visits;
    ChangedCells& changed;
    DropletLog& log;
    int32_t bandShift;

    void hold(int32_t, int32_t) {}
    void release() {}

    // The value of cell i that the droplet sees: its own, or the grid's.
    template <class T> T seen(int32_t i, T ChangedCells::Entry::*field, const T* grid) const {
        const ChangedCells::Entry* e = changed.find(i);
        return e ? e->*field : grid[i];
    }
    float heightAt(int32_t i) const { return seen(i, &ChangedCells::Entry::height, height); }
    float depositionAt(int32_t i) const {
        return seen(i, &ChangedCells::Entry::deposition, deposition);
    }
    uint16_t flowAt(int32_t i) const { return seen(i, &ChangedCells::Entry::flow, flow); }
    uint16_t visitsAt(int32_t i) const { return seen(i, &ChangedCells::Entry::visits, visits); }

    ChangedCells::Entry& own(int32_t i) {
        return changed.own(i, [&](ChangedCells::Entry& e) {
            e.height = height[i];
            e.deposition = deposition[i];
            e.flow = flow[i];
            e.visits = visits ? visits[i] : 0;
        });
    }
    // The update of cell i to add to: the last one when it is at i (and, for
    // a change of height, has none yet), else a new one.
    Update& updateAt(int32_t i, bool forChange) {
        if (!log.updates.empty()) {
            Update& u = log.updates.back();
            if (u.cell == uint32_t(i) && !(forChange && u.kind != Update::none))
                return u;
        }
        return newUpdate(i);
    }
    Update& newUpdate(int32_t i) {
        const uint32_t band = uint32_t(i) >> bandShift;
        if (log.runs.empty() || log.runs.back().band != band)
            log.runs.push_back({band, uint32_t(log.updates.size())});
        return log.updates.emplace_back(Update{uint32_t(i), 0.0f, Update::none, 0, 0, 0});
    }
    void change(int32_t i, Update::Kind kind, float value) {
        Update& u = updateAt(i, true);
        u.kind = kind;
        u.value = value;
    }
    void deposit(int32_t i, float amount) {
        ChangedCells::Entry& e = own(i);
        e.height += amount;
        e.deposition = notBelowZero(e.deposition + amount);
        change(i, Update::deposit, amount);
    }
    void erode(int32_t i, float X) {
        ChangedCells::Entry& e = own(i);
        e.deposition = notBelowZero(e.deposition + X);
        e.height += X;
        change(i, Update::erode, X);
    }
    void settle(int32_t i, float X) {
        if (X < 0.0f)
            erode(i, X);
        else
            deposit(i, X);
    }
    void addWater(int32_t i, float water) {
        own(i).height += water;
        change(i, Update::water, water);
    }
    uint16_t incrementFlow(int32_t i) {
        ChangedCells::Entry& e = own(i);
        if (e.flow < CountGrid::saturation)
            ++e.flow;
        Update* u = &updateAt(i, false);
        if (u->flows == 255)
            u = &newUpdate(i);
        ++u->flows;
        return e.flow;
    }
    void applyStreak(int32_t i, int32_t streak) {
        log.streak = streak;
        Update* u = &updateAt(i, false);
        if (u->streaks == 255)
            u = &newUpdate(i);
        ++u->streaks;
    }
    void incrementVisits(int32_t i) {
        ++own(i).visits;
        // The visit lags a step: its cell is that of one of the last updates.
        Update* u = nullptr;
        const size_t size = log.updates.size();
        for (size_t back = 1; back <= std::min<size_t>(size, 3); ++back) {
            Update& candidate = log.updates[size - back];
            if (candidate.cell == uint32_t(i) && candidate.visits < 255) {
                u = &candidate;
                break;
            }
        }
        if (!u)
            u = &newUpdate(i);
        ++u->visits;
    }
};

// Applies the updates of a droplet to the grids of a level, as its own cell
// access would have.
void applyUpdates(LandscapeLayer& l, int32_t streak, const Update* first, const Update* last) {
    DirectCells<SequentialCells> cells(l);
    for (const Update* u = first; u != last; ++u) {
        if (last - u > 8) {
            // The cells of the updates ahead, fetched while this one is applied.
            const uint32_t ahead = u[8].cell;
            __builtin_prefetch(cells.height + ahead, 1);
            __builtin_prefetch(cells.deposition + ahead, 1);
            __builtin_prefetch(cells.flow + ahead, 1);
        }
        const int32_t cell = int32_t(u->cell);
        switch (u->kind) {
        case Update::none:
            break;
        case Update::deposit:
            cells.deposit(cell, u->value);
            break;
        case Update::erode:
            cells.erode(cell, u->value);
            break;
        case Update::water:
            cells.addWater(cell, u->value);
            break;
        }
        if (u->flows) {
            // Saturating increments, as many as there were.
            const uint16_t v = cells.flow[cell];
            if (v < CountGrid::saturation)
                cells.flow[cell] = uint16_t(std::min<int32_t>(v + u->flows, CountGrid::saturation));
        }
        if (u->streaks) {
            // Every mark of a droplet moves the same way, so the clamp of
            // the sum is the clamp of each.
            uint8_t& v = cells.streamline[cell];
            v = uint8_t(std::clamp(int32_t(v) + int32_t(u->streaks) * streak, 0, 255));
        }
        if (u->visits)
            cells.visits[cell] = uint16_t(cells.visits[cell] + u->visits);
    }
}

// The meeting point of a fixed number of workers. The last to arrive runs
// the completion (with every other one waiting) and lets them all go on.
// A waiter spins a little, since most waits are short, then sleeps until
// the last one arrives: on a machine busy with other work a spinning waiter
// would take the processor from the worker it waits for.
class Barrier {
public:
    explicit Barrier(int32_t parties) : parties(parties) {}

    template <class Completion> void wait(Completion completion) {
        const uint32_t phase = generation.load(std::memory_order_acquire);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) == parties - 1) {
            completion();
            arrived.store(0, std::memory_order_relaxed);
            generation.store(phase + 1, std::memory_order_release);
            generation.notify_all();
            return;
        }
        for (int32_t spins = 0; spins < 2000; ++spins) {
            if (generation.load(std::memory_order_acquire) != phase)
                return;
#if defined(__SSE2__)
            __builtin_ia32_pause();
#endif
        }
        while (generation.load(std::memory_order_acquire) == phase)
            generation.wait(phase, std::memory_order_acquire);
    }

private:
    const int32_t parties;
    std::atomic<int32_t> arrived{0};
    std::atomic<uint32_t> generation{0};
};

// Droplets of a repeatable batch, from the droplet count of the level
// alone, and the steps a droplet takes in one batch, from the resolution: a
// droplet that has not ended by then goes on in the next batch, from where
// it stands, and a new droplet takes the place of each one that has ended.
// The droplets of a batch do not see each other's changes of that batch (a
// pit that one of them fills still stops the others), so the fewer of them
// and the shorter their part, the closer the result to droplets that run one
// after another; the more and the longer, the less the workers wait for each
// other. A sixteenth of the pass on small levels, 256 droplets on large ones;
// as many steps as the side has cells, at most 512 (a droplet may take twice
// as many).
int32_t batchSize(int32_t dropletCount) {
    return std::clamp(dropletCount / 16, 64, 256);
}
int32_t stepsPerBatch(int32_t n) {
    return std::clamp(n, 8, 512);
}

// Bands of cells committed as one task: about 256 of them, each a power of
// two of cells, so that the grids of a band stay in the core's cache.
int32_t bandShiftOf(int32_t n) {
    const uint32_t cells = uint32_t(n) * uint32_t(n);
    const int32_t log2Cells = int32_t(std::bit_width(cells)) - 1;
    return std::max(log2Cells - 8, 0);
}

// The free-running pass on the hot fields of the cells gathered side by
// side: gathered from the grids before the droplets and scattered back
// after, row by row on every worker.
void runFreeDroplets(Erosion& e, WorkerPool& pool) {
    LandscapeLayer& l = *e.layer;
    const int32_t n = l.resolution;
    if (!e.dropletBatch)
        e.dropletBatch.reset(new Erosion::DropletBatch);
    Erosion::DropletBatch& batch = *e.dropletBatch;
    if (batch.hotCells != l.height.size()) {
        batch.hot.reset();
        batch.hot.reset(static_cast<HotCell*>(allocateCells(l.height.size() * sizeof(HotCell))));
        batch.hotCells = l.height.size();
    }
    HotCell* const hot = batch.hot.get();
    // Droplet d takes the (d + 1)-th step of the generator from the pass's
    // start, computed directly instead of in turns under a lock shared by
    // every worker: on one worker the droplets draw what they drew in turn.
    const uint32_t start = e.rngState;
    pool.run(
        [&](int32_t y) {
            const float* height = l.height.row(y);
            const float* deposition = l.deposition.row(y);
            const float* wear = l.wear.row(y);
            const uint16_t* flow = l.flow.row(y);
            const uint16_t* visits = l.visits ? l.visits->row(y) : nullptr;
            HotCell* row = hot + size_t(y) * size_t(n);
            for (int32_t x = 0; x < n; ++x)
                row[x] = {height[x], deposition[x], wear[x], flow[x],
                          visits ? visits[x] : uint16_t(0)};
        },
        n);
    pool.run(
        [&](int32_t index) {
            const uint32_t s1 = rngJump(start, uint32_t(index) + 1);
            DropletState fresh;
            if (e.dropletWorkers > 1) {
                DirectCells<SharedCells, PackedGrid> cells(hot, l);
                runWhole(e, cells, index, s1, fresh);
            } else {
                DirectCells<SequentialCells, PackedGrid> cells(hot, l);
                runWhole(e, cells, index, s1, fresh);
            }
        },
        e.dropletCount, e.dropletWorkers);
    e.rngState = rngJump(start, uint32_t(e.dropletCount));
    pool.run(
        [&](int32_t y) {
            float* height = l.height.row(y);
            float* deposition = l.deposition.row(y);
            float* wear = l.wear.row(y);
            uint16_t* flow = l.flow.row(y);
            uint16_t* visits = l.visits ? l.visits->row(y) : nullptr;
            const HotCell* row = hot + size_t(y) * size_t(n);
            for (int32_t x = 0; x < n; ++x) {
                height[x] = row[x].height;
                deposition[x] = row[x].deposition;
                wear[x] = row[x].wear;
                flow[x] = row[x].flow;
                if (visits)
                    visits[x] = row[x].visits;
            }
        },
        n);
}

} // namespace

void Erosion::runDropletPass(WorkerPool& pool) {
    if (!deterministicDroplets) {
        runFreeDroplets(*this, pool);
        return;
    }
    LandscapeLayer& l = *layer;
    const int32_t n = l.resolution;
    const int32_t size = batchSize(dropletCount);
    const int32_t slice = stepsPerBatch(n);
    const int32_t bandShift = bandShiftOf(n);
    const int32_t bands = int32_t(((uint32_t(n) * uint32_t(n) - 1) >> bandShift) + 1);
    if (!dropletBatch)
        dropletBatch.reset(new DropletBatch);
    DropletBatch& batch = *dropletBatch;
    std::vector<DropletLog>& logs = batch.logs;
    if (logs.size() < size_t(size))
        logs.resize(size_t(size));

    // The droplets of the next batch: those still running, in the order of
    // their numbers, then new ones up to the batch size.
    int32_t nextNew = 0;
    auto nextBatch = [&] {
        std::erase_if(batch.running, [](const DropletBatch::Running& r) { return r.ended; });
        while (batch.running.size() < size_t(size) && nextNew < dropletCount)
            batch.running.push_back({nextNew++, DropletState{}, false});
        return int32_t(batch.running.size());
    };
    batch.running.clear();
    int32_t count = nextBatch();

    const uint32_t start = rngState;
    auto runPart = [&](DropletBatch::Running& r, DropletLog& log) {
        log.updates.clear();
        log.runs.clear();
        ChangedCells& changed = changedCells;
        changed.begin();
        DeferredCells cells{l.height.data(), l.deposition.data(),
                            l.flow.data(),   l.visits ? l.visits->data() : nullptr,
                            changed,         log,
                            bandShift};
        // Droplet d of the pass takes the (d + 1)-th step from its start.
        const uint32_t s1 = rngJump(start, uint32_t(r.index) + 1);
        const int32_t lastStep = (r.state.step == 0 ? 1 : r.state.step) + slice - 1;
        r.ended =
            riversMode
                ? dropletKernel<DeferredCells, true>(*this, cells, r.index, s1, r.state, lastStep)
                : dropletKernel<DeferredCells, false>(*this, cells, r.index, s1, r.state, lastStep);
    };
    auto commitBand = [&](int32_t band) {
        for (uint32_t k = batch.bandStart[size_t(band)]; k < batch.bandStart[size_t(band) + 1];
             ++k) {
            const DropletLog& log = logs[batch.runsByBand[k].droplet];
            const uint32_t r = batch.runsByBand[k].run;
            const Update* u = log.updates.data();
            const uint32_t end =
                r + 1 < log.runs.size() ? log.runs[r + 1].begin : uint32_t(log.updates.size());
            applyUpdates(l, log.streak, u + log.runs[r].begin, u + end);
        }
    };

    // One task per worker for the whole pass; the workers meet at a barrier
    // after the droplets of a batch and after its commit, instead of going
    // back to the pool twice per batch. Only the last to arrive changes the
    // batch.
    // The result does not depend on the number of workers; small batches
    // are shared by fewer of them, so that each has a few droplets to run
    // between two meetings.
    const int32_t workers = std::clamp(std::min(size / 16, dropletWorkers), 1, pool.workerCount());
    std::atomic<int32_t> nextDroplet{0}, nextBand{0};
    Barrier barrier(workers);
    pool.run(
        [&](int32_t) {
            while (count > 0) {
                for (int32_t i; (i = nextDroplet.fetch_add(1, std::memory_order_relaxed)) < count;)
                    runPart(batch.running[size_t(i)], logs[size_t(i)]);
                barrier.wait([&] {
                    nextDroplet.store(0, std::memory_order_relaxed);
                    batch.sortRuns(count, bands);
                });
                for (int32_t b; (b = nextBand.fetch_add(1, std::memory_order_relaxed)) < bands;)
                    commitBand(b);
                barrier.wait([&] {
                    nextBand.store(0, std::memory_order_relaxed);
                    count = nextBatch();
                });
            }
        },
        workers, workers);
    rngState = rngJump(start, uint32_t(dropletCount));
}

void Erosion::runDroplet(int32_t index) {
    DropletState start;
    const uint32_t s1 = takeGeneratorStep(*this);
    if (dropletWorkers > 1) {
        DirectCells<SharedCells> cells(*layer);
        runWhole(*this, cells, index, s1, start);
    } else {
        DirectCells<SequentialCells> cells(*layer);
        runWhole(*this, cells, index, s1, start);
    }
}

void Erosion::depositAtCell(float x, float y, float amount) {
    LandscapeLayer& l = *layer;
    const int32_t cx = int32_t(x), cy = int32_t(y);
    const int32_t cell = cx + cy * l.resolution;
    if (dropletWorkers > 1) {
        DirectCells<SharedCells> cells(l);
        cells.hold(cx, cy);
        cells.deposit(cell, amount);
        cells.release();
    } else {
        DirectCells<SequentialCells>(l).deposit(cell, amount);
    }
}

// Random sedimentation: cells that only a few droplets crossed get a little
// noise, scaled by how many did, so that lightly washed slopes do not stay
// perfectly smooth. Each row seeds its own generator, so the result does not
// depend on how the rows are shared among the workers. Clears the visits.
void Erosion::randomSedimentationPass(int32_t row) {
    LandscapeLayer& l = *layer;
    if (!l.visits)
        return;
    const int32_t n = l.resolution;
    float* const h = l.height.row(row);
    uint16_t* const v = l.visits->row(row);
    const float cellTenth = l.cellSize * 0.1f;
    const bool advance = randomSedimentation > 0;
    const double sedimentation = randomSedimentation;
    const double strength = fluvialStrength;
    const double softness = rockSoftness;
    uint32_t s = rngStep(uint32_t(seed) + uint32_t(n) + uint32_t(row));
    for (int32_t i = 0; i < n; ++i) {
        if (advance)
            s = rngStep(s);
        const uint16_t count = v[i];
        if (count > 0 && count < 10) {
            const float amplitude =
                float(double(cellTenth * float(count)) * sedimentation * strength * softness);
            h[i] += float(double(amplitude) * (double(s) * 0x1p-32 - 0.5));
        }
        v[i] = 0;
    }
}

} // namespace vantrel
