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
#include "engine/spin_wait.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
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
    static constexpr bool tryHold(int32_t, int32_t) { return true; }
    static void prefetchHold(int32_t, int32_t) {}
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

// The locks of the blocks of a level, a byte each. A block is a square of
// a 32nd of the level's side, 8 to 32 cells: larger blocks would make a
// droplet find its block held by another more often, smaller ones make it
// take a lock more often, and a locked instruction holds up the cache misses
// that a step overlaps with the next. Locks that share a cache line belong
// to blocks scattered over the level: a block's number is scrambled by an
// odd factor (a one-to-one map on the powers of two), whose high bits choose
// the line and low bits the byte in it. So the droplets of a river, which
// pass neighbouring blocks one after another, meet no lock of each other's
// on a shared line, and a line is shared by two workers at a time only by
// the chance of a few workers among thousands of lines. The table is kept
// small (4096 lines, 256 KB, up to 16384 cells; fewer lines on levels of
// fewer blocks), so that its lines stay in the caches of the workers. A
// table made for a level holds a lock for every block; a smaller one serves
// any level, blocks that alias only costing a wait.
class BlockLocks {
public:
    // A table for levels of n cells, or of 2^bits locks when n is 0.
    explicit BlockLocks(int32_t n, int32_t bits = 0) {
        blockShift = std::clamp(int32_t(std::bit_width(uint32_t(std::max(n / 32, 1)))) - 1, 3, 5);
        const uint32_t blocks = uint32_t(blocksAcrossOf(n)) * uint32_t(blocksAcrossOf(n));
        if (n > 0)
            bits = std::max(int32_t(std::bit_width(std::max(blocks, 2u) - 1)), 1);
        resolutionOf = n;
        lockBits = bits;
        const int32_t lineBits = std::min(bits, std::max(12, bits - 6));
        slotBits = bits - lineBits;
        across = blocksAcrossOf(n > 0 ? n : 1 << 15);
        lines.reset(new Line[size_t(1) << lineBits]);
    }

    int32_t resolution() const { return resolutionOf; }

    std::atomic<uint8_t>& operator[](int32_t lock) {
        return lines[size_t(lock) >> slotBits].slot[size_t(lock) & ((size_t(1) << slotBits) - 1)];
    }

    // The lock of the block of cell (cx, cy).
    int32_t lockOf(int32_t cx, int32_t cy) const {
        const uint32_t block = uint32_t(cx >> blockShift) + uint32_t(cy >> blockShift) * across;
        return int32_t(((block * 0x9e3779b1u) & ((1u << lockBits) - 1)));
    }

private:
    int32_t blocksAcrossOf(int32_t n) const {
        return std::max((n + (1 << blockShift) - 1) >> blockShift, 1);
    }

    struct alignas(64) Line {
        std::atomic<uint8_t> slot[64];
    };
    std::unique_ptr<Line[]> lines;
    int32_t blockShift = 3, lockBits = 0, slotBits = 0;
    uint32_t across = 1;
    int32_t resolutionOf = 0;
};

// Cell access of levels whose droplets run on several workers. A droplet
// changes cells only where it stands, so it holds the lock of the block of
// cells it stands in and changes hands only when it crosses into
// another block: all its read-modify-writes are atomic towards other
// droplets, at the price of one locked instruction every few steps instead of
// one per update. Cells are read and written as relaxed atomics, since other
// droplets sample them without the lock. Visits, counted at the cell left a
// step earlier, are atomic increments. A droplet that finds its block held
// does not wait for it: it stops where it stands, and its worker takes
// another droplet and comes back to it later (runFreeDroplets). So a worker
// never waits for one that the system has taken off its core, and takes no
// lock but those of the blocks its droplets pass.
struct SharedCells {
    static constexpr int prefetchForWriting = 1;

    BlockLocks* locks = nullptr;
    int32_t held = -1;

    // Holds the block of cell (cx, cy) in place of the one held before, or
    // none when another droplet holds it.
    bool tryHold(int32_t cx, int32_t cy) {
        const int32_t wanted = locks->lockOf(cx, cy);
        if (wanted == held)
            return true;
        release();
        // Looked at first, so that a held lock costs no locked instruction.
        std::atomic<uint8_t>& flag = (*locks)[wanted];
        if (flag.load(std::memory_order_relaxed) != 0 ||
            flag.exchange(1, std::memory_order_acquire) != 0)
            return false;
        held = wanted;
        return true;
    }
    // Fetches the lock of the block of cell (cx, cy) ahead of tryHold, any
    // cell (one outside the level gives some lock).
    void prefetchHold(int32_t cx, int32_t cy) const {
        __builtin_prefetch(&(*locks)[locks->lockOf(cx, cy)], 1);
    }
    // The same, waiting as long as it takes.
    void hold(int32_t cx, int32_t cy) {
        while (!tryHold(cx, cy))
            spinPause();
    }
    void release() {
        if (held >= 0)
            (*locks)[held].store(0, std::memory_order_release);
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

// The block locks of droplets run one at a time as row functions, outside a
// pass: shared by every Erosion object.
BlockLocks& anyLevelLocks() {
    static BlockLocks locks(0, 16);
    return locks;
}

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
    float ground = 0; // a stopped droplet: the terrain under it when it stopped
};

// The cells a droplet may stand on at the start of a step; a step from cell
// (cx, cy) reads and changes cells up to two cells away in each direction.
struct Reach {
    int32_t x0, x1, y0, y1; // x0 <= cx < x1, y0 <= cy < y1
    bool holds(int32_t cx, int32_t cy) const { return cx >= x0 && cx < x1 && cy >= y0 && cy < y1; }
};

// Where droplet number index, whose first draws of the generator are s1 and
// s2, starts on a level of n cells.
template <bool rivers>
inline std::pair<float, float> startPoint(const Erosion& e, int32_t n, uint32_t s1, uint32_t s2) {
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
    return {float(n - 2) * u1 + 1.0f, float(n - 2) * u2 + 1.0f};
}

// Droplet number index, whose first draw of the generator is s1: started
// when d is not, then run until it ends, has taken step lastStep or (when
// bounded) stands outside its reach at the start of a step, or finds the
// block it stands in held by another droplet; d keeps where it stands then.
// True when the droplet has ended.
template <class Cells, bool rivers, bool bounded = false>
bool dropletKernel(Erosion& e, Cells& cells, int32_t index, uint32_t s1, DropletState& d,
                   int32_t lastStep, Reach reach = {}) {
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
        std::tie(x, y) = startPoint<rivers>(e, n, s1, s2);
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

    // A droplet that finds its cell's block held by another waits, as it
    // stands, for its worker to come back to it (d is left as it was). The
    // lock and the corners of a new droplet are fetched side by side.
    cells.prefetchHold(cx, cy);
    Corners first{};
    if (fresh)
        first = fetchCorners(cells, n, x, y);
    if (!cells.tryHold(cx, cy))
        return false;
    if (fresh) {
        const Corners& k = first;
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
    } else {
        // Other droplets may have raised or worn the ground under a droplet
        // while it waited; its surface moves with the ground, as if it had
        // been there all along. Were it left where it stopped, the droplets
        // queued at one point of a border would find the ground raised by
        // those before them, take it for a pit, and end there, each leaving
        // its load on the mound.
        const float shift = bilinear(fetchCorners(cells, n, x, y)) - d.ground;
        if (shift != 0.0f) {
            h += shift;
            upstreamHeight += shift;
        }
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
    bool blocked = false; // the block of the cell reached is held by another
    for (;; ++step) {
        // Nothing before the border test has an effect, so the step limit may
        // be tested first.
        if (step > stepLimit || (bounded && !reach.holds(cx, cy)) || blocked) {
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
                 step,
                 bilinear(fetchCorners(cells, n, x, y))};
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
            cells.prefetchHold(int32_t(ax), int32_t(ay));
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
        blocked = !cells.tryHold(cx, cy);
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
// False when it stopped at a block held by another droplet (never on one
// worker); d then holds where it stands, to go on from there.
template <class Cells>
bool runWhole(Erosion& e, Cells& cells, int32_t index, uint32_t s1, DropletState& d) {
    constexpr int32_t whole = 2147483647;
    if (e.riversMode)
        return dropletKernel<Cells, true>(e, cells, index, s1, d, whole);
    return dropletKernel<Cells, false>(e, cells, index, s1, d, whole);
}

} // namespace

struct Erosion::DropletPassState {
    // The hot fields of the level's cells during a pass.
    std::unique_ptr<HotCell[], CellFree> hot;
    size_t hotCells = 0;
    // The packed copy holds the cells, and the grids are behind it.
    bool packed = false;
    // The block locks of a free-running pass on several workers.
    std::unique_ptr<BlockLocks> blockLocks;
    // A repeatable pass: the tile each new droplet starts in; the new
    // droplets by tile, those of tile t from freshStart[t] to
    // freshStart[t + 1], each tile's by number; and for each tile the
    // droplets that left its reach, each with where it stopped.
    struct Waiting {
        int32_t index;
        DropletState state;
    };
    std::vector<int32_t> startTile;
    std::vector<uint32_t> fresh, freshStart;
    // For each tile: the rounds it has finished, the next round handed out
    // for it, and what its last two rounds left (droplets with the tile
    // they reached, the output of round r in left[r & 1]); the seconds each
    // of its rounds took in this pass and, from the pass before, how long
    // the rest of that pass hung on each of its rounds (the round's time
    // and the longest chain of rounds that waited for it). A cache line a
    // tile, since the workers of neighbouring tiles write them side by side.
    struct alignas(64) Tile {
        std::atomic<int32_t> finished{0}, handedOut{0};
        std::vector<Waiting> left[2];
        std::vector<float> seconds, urgency;
    };
    std::unique_ptr<Tile[]> tiles;
    int32_t tileCount = 0;
};

void Erosion::DropletPassStateFree::operator()(DropletPassState* p) const noexcept {
    delete p;
}

namespace {

// The hot fields of the level's cells, gathered into their packed copy
// (made or remade for the level's size) for the first pass that needs them,
// and scattered back when something else is to see the grids, in parallel by
// rows. Between two droplet passes the copy stays as the first left it.
HotCell* gatherHotCells(Erosion& e, WorkerPool& pool, int32_t workers = WorkerPool::allWorkers) {
    LandscapeLayer& l = *e.layer;
    const int32_t n = l.resolution;
    if (!e.dropletPassState)
        e.dropletPassState.reset(new Erosion::DropletPassState);
    Erosion::DropletPassState& passState = *e.dropletPassState;
    if (passState.packed)
        return passState.hot.get();
    if (passState.hotCells != l.height.size()) {
        passState.hot.reset();
        passState.hot.reset(
            static_cast<HotCell*>(allocateCells(l.height.size() * sizeof(HotCell))));
        passState.hotCells = l.height.size();
    }
    HotCell* const hot = passState.hot.get();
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
        n, workers);
    passState.packed = true;
    return hot;
}

} // namespace

void Erosion::unpackDropletCells(WorkerPool& pool) {
    if (!dropletPassState || !dropletPassState->packed)
        return;
    LandscapeLayer& l = *layer;
    const int32_t n = l.resolution;
    const HotCell* const hot = dropletPassState->hot.get();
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
    dropletPassState->packed = false;
}

namespace {

// One worker runs the droplets in the order of their numbers, on the cells
// as they are. Several take the droplets as they come, each the next number
// not yet taken, under the block locks; a droplet that stops at a block held
// by another waits in its worker's list and goes on after each of the
// worker's next droplets, until it gets through.
void runFreeDroplets(Erosion& e, WorkerPool& pool) {
    LandscapeLayer& l = *e.layer;
    HotCell* const hot = gatherHotCells(e, pool);
    // Droplet d takes the (d + 1)-th step of the generator from the pass's
    // start, computed directly instead of in turns under a lock shared by
    // every worker: on one worker the droplets draw what they drew in turn.
    const uint32_t start = e.rngState;
    const int32_t count = e.dropletCount;
    const int32_t workers = std::min(e.dropletWorkers, pool.workerCount());
    if (workers <= 1) {
        pool.run(
            [&](int32_t index) {
                const uint32_t s1 = rngJump(start, uint32_t(index) + 1);
                DropletState fresh;
                DirectCells<SequentialCells, PackedGrid> cells(hot, l);
                runWhole(e, cells, index, s1, fresh);
            },
            count, 1);
    } else {
        std::unique_ptr<BlockLocks>& table = e.dropletPassState->blockLocks;
        if (!table || table->resolution() != l.resolution)
            table = std::make_unique<BlockLocks>(l.resolution);
        BlockLocks* const locks = table.get();
        // The next droplet number, on a cache line of its own.
        struct alignas(64) Counter {
            std::atomic<int32_t> next{0};
        } counter;
        using Waiting = Erosion::DropletPassState::Waiting;
        pool.run(
            [&](int32_t) {
                DirectCells<SharedCells, PackedGrid> cells(hot, l);
                cells.locks = locks;
                std::vector<Waiting> waiting;
                auto goOn = [&](int32_t index, DropletState& d) {
                    const uint32_t s1 = d.step == 0 ? rngJump(start, uint32_t(index) + 1) : 0;
                    return runWhole(e, cells, index, s1, d);
                };
                auto retryWaiting = [&] {
                    size_t kept = 0;
                    for (Waiting& w : waiting)
                        if (!goOn(w.index, w.state))
                            waiting[kept++] = w;
                    waiting.resize(kept);
                };
                for (;;) {
                    const int32_t index = counter.next.fetch_add(1, std::memory_order_relaxed);
                    if (index >= count)
                        break;
                    DropletState d;
                    if (!goOn(index, d))
                        waiting.push_back({index, d});
                    else if (!waiting.empty())
                        retryWaiting();
                }
                // The last droplets of the pass: their blocks are held by
                // droplets that walk on; a long wait means that the system
                // has taken their worker off its core.
                for (int32_t rounds = 1; !waiting.empty(); ++rounds) {
                    retryWaiting();
                    if (rounds % 256 == 0)
                        std::this_thread::yield();
                    else if (!waiting.empty())
                        spinPause();
                }
            },
            workers, workers);
    }
    e.rngState = rngJump(start, uint32_t(count));
}

// ---- repeatable passes ----
//
// The level is cut into square tiles, coloured like a board of two by two
// squares repeated, so that two tiles of one colour lie at least a whole
// tile apart. A droplet runs within the reach of a tile: the tile and a
// border of half a tile less two cells around it, from where a step touches
// at most two cells further. The reaches of two tiles of one colour never
// meet, so the tiles of a colour run side by side, each on one worker, its
// droplets one after another, without locks: every droplet sees the grids
// exactly as droplets that ran before it left them. The droplets of a pass
// start in the tile of their starting cell, in the order of their numbers,
// and the four colours take their turns, in reverse on every other round so
// that the last colour of a round goes on at once with the next; a droplet
// that walks out of its tile's reach stops where it stands and goes on in
// the next round, in the tile it has reached, among the droplets waiting
// there in the order of their numbers. Tiles, colours, rounds and the order
// in a tile depend on the level alone, never on the workers, so a seed gives
// the same result on any number of them. The result is not that of droplets
// that run one after another in the order of their numbers: a droplet that
// crosses into another tile meets the terrain there after that tile's own
// new droplets have run.

// Items 0 .. count - 1 grouped by their tiles, keeping their order within a
// tile: place(k, at) puts item k at its place, tile t's places running from
// start[t] to start[t + 1].
template <class TileOf, class Place>
void groupByTile(int32_t count, int32_t tiles, TileOf tileOf, std::vector<uint32_t>& start,
                 Place place) {
    start.assign(size_t(tiles) + 2, 0);
    for (int32_t k = 0; k < count; ++k)
        ++start[size_t(tileOf(k)) + 2];
    for (size_t t = 2; t < start.size(); ++t)
        start[t] += start[t - 1];
    for (int32_t k = 0; k < count; ++k)
        place(k, start[size_t(tileOf(k)) + 1]++);
    start.pop_back();
}

// The side of a tile: an eighth of the level, from 16 to 64 cells. Larger
// tiles hold a droplet for longer, and a river crosses fewer of them, each a
// round; smaller ones share the work of a colour more evenly among the
// workers.
int32_t tileSideOf(int32_t n) {
    return std::clamp(n / 8, 16, 64);
}

void runRepeatableDroplets(Erosion& e, WorkerPool& pool) {
    LandscapeLayer& l = *e.layer;
    const int32_t n = l.resolution;
    const int32_t side = tileSideOf(n);
    const int32_t border = side / 2 - 2;
    const int32_t across = (n + side - 1) / side;
    const int32_t tiles = across * across;
    // A few droplets do not pay for many workers: small levels run on fewer,
    // a worker for every 256 droplets of the pass.
    const int32_t workers =
        std::clamp(e.dropletCount / 256, 1, std::min(e.dropletWorkers, pool.workerCount()));
    HotCell* const hot = gatherHotCells(e, pool, workers);
    Erosion::DropletPassState& passState = *e.dropletPassState;
    const uint32_t start = e.rngState;
    const int32_t count = e.dropletCount;
    const bool rivers = e.riversMode;
    auto tileOf = [side, across](int32_t cx, int32_t cy) {
        return std::min(cy / side, across - 1) * across + std::min(cx / side, across - 1);
    };

    // The new droplets by the tile they start in, each tile's by number.
    // Droplet d takes the (d + 1)-th step of the generator from the pass's
    // start; one step after another is quicker here than handing the
    // droplets to the workers.
    std::vector<int32_t>& startTile = passState.startTile;
    startTile.resize(size_t(count));
    uint32_t s1 = start;
    for (int32_t d = 0; d < count; ++d) {
        s1 = rngStep(s1);
        const auto [x, y] = rivers ? startPoint<true>(e, n, s1, rngStep(s1))
                                   : startPoint<false>(e, n, s1, rngStep(s1));
        startTile[size_t(d)] = tileOf(int32_t(x), int32_t(y));
    }
    std::vector<uint32_t>& fresh = passState.fresh;
    std::vector<uint32_t>& freshStart = passState.freshStart;
    fresh.resize(size_t(count));
    groupByTile(
        count, tiles, [&](int32_t d) { return startTile[size_t(d)]; }, freshStart,
        [&](int32_t d, uint32_t at) { fresh[at] = uint32_t(d); });

    // Round r of tile t runs once the tiles around it that share cells with
    // its reach have finished what comes before it: those whose colour comes
    // earlier in round r their round r, the others their round r - 1. Tiles
    // that share no cells are never ordered, so the rounds of distant tiles
    // overlap and no worker waits for the slowest tile of a colour. The
    // order of any two tiles that share cells is that of the colours and
    // rounds, whichever worker takes them.
    auto colourOf = [across](int32_t t) { return (t / across & 1) * 2 + (t % across & 1); };
    // The turn of colour c within round r (the colours' order reverses every
    // other round); the same map takes a turn back to its colour.
    auto turnOf = [](int32_t round, int32_t c) { return round % 2 == 0 ? c : 3 - c; };
    auto forNeighbours = [across](int32_t t, auto visit) {
        const int32_t tx = t % across, ty = t / across;
        for (int32_t y = std::max(ty - 1, 0); y <= std::min(ty + 1, across - 1); ++y)
            for (int32_t x = std::max(tx - 1, 0); x <= std::min(tx + 1, across - 1); ++x)
                if (x != tx || y != ty)
                    visit(y * across + x);
    };
    using Waiting = Erosion::DropletPassState::Waiting;
    if (passState.tileCount != tiles) {
        passState.tiles.reset(new Erosion::DropletPassState::Tile[size_t(tiles)]);
        passState.tileCount = tiles;
    }
    Erosion::DropletPassState::Tile* const state = passState.tiles.get();
    for (int32_t t = 0; t < tiles; ++t) {
        state[t].finished = 0;
        state[t].handedOut = 0;
        state[t].left[0].clear();
        state[t].left[1].clear();
        state[t].seconds.clear();
    }
    std::atomic<int32_t> running{count};      // droplets that have not ended
    using Task = std::pair<int32_t, int32_t>; // round, tile
    std::mutex queueMutex;
    // Ready rounds, the most urgent first (a heap). The passes of a level
    // are much alike, so the round that the rest of the last pass hung on
    // longest comes first; among rounds alike (and in a level's first
    // pass), the earlier in the order of rounds and colours, since it holds
    // up the tiles around it for every round after it.
    std::vector<Task> ready;
    auto urgencyOf = [state](const Task& k) {
        const std::vector<float>& u = state[k.second].urgency;
        return size_t(k.first) < u.size() ? u[size_t(k.first)] : 0.0f;
    };
    auto positionOf = [&](const Task& k) {
        return k.first * 4 + turnOf(k.first, colourOf(k.second));
    };
    auto later = [&](const Task& a, const Task& b) {
        const float ua = urgencyOf(a), ub = urgencyOf(b);
        return ua != ub ? ua < ub : positionOf(a) > positionOf(b);
    };
    std::atomic<int32_t> readyCount{0}; // ready.size(), watched without the mutex
    // Workers without a task watch the queue until a task comes: the
    // calling thread, which stays to the end of the pass, and two others at
    // a time. The others leave the pass after a moment, and the pool calls
    // threads back when more rounds are ready than watchers are there to
    // take them. A pass runs a few rounds a millisecond and a woken thread
    // often starts a millisecond or more later on a virtual machine, so a
    // round handed to a watcher starts at once and the worker that hands it
    // on makes no wake-up call, and the pass ends without waiting for
    // sleeping threads to wake.
    constexpr int32_t watchers = 2;
    std::atomic<int32_t> watching{0};

    // The next round of tile t, taken when it may run now.
    auto take = [&](int32_t t, std::vector<Task>& taken) {
        int32_t round = state[t].handedOut.load();
        if (state[t].finished.load() != round)
            return;
        bool free = true;
        forNeighbours(t, [&](int32_t u) {
            const bool earlier = turnOf(round, colourOf(u)) < turnOf(round, colourOf(t));
            free = free && state[u].finished.load() >= round + earlier;
        });
        if (free && state[t].handedOut.compare_exchange_strong(round, round + 1))
            taken.emplace_back(round, t);
    };
    // The rounds that a finished round of tile t lets run.
    auto letRun = [&](int32_t t, std::vector<Task>& taken) {
        take(t, taken);
        forNeighbours(t, [&](int32_t u) { take(u, taken); });
    };
    // Whether round r of tile t has droplets to run: its new droplets in
    // round 0, later those that its neighbours left in the round before
    // (final once the round is taken).
    auto hasDroplets = [&](int32_t round, int32_t t) {
        if (round == 0)
            return freshStart[size_t(t)] != freshStart[size_t(t) + 1];
        bool any = false;
        forNeighbours(t, [&](int32_t u) {
            for (const Waiting& w : state[u].left[(round - 1) & 1])
                any = any || tileOf(w.state.cx, w.state.cy) == t;
        });
        return any;
    };
    // Tasks for the other workers; calls threads back only for those that
    // the watchers cannot take at once.
    auto share = [&](const Task* first, const Task* last) {
        if (first == last)
            return;
        {
            std::lock_guard lock(queueMutex);
            for (const Task* k = first; k != last; ++k) {
                ready.push_back(*k);
                std::push_heap(ready.begin(), ready.end(), later);
            }
            readyCount.store(int32_t(ready.size()));
        }
        // The pool keeps the pass within its workers.
        const int32_t unwatched = int32_t(last - first) - watching.load();
        if (unwatched > 0)
            pool.callMore(unwatched);
    };

    // arrived: room for the droplets that reach the tile, one per worker.
    auto runRound = [&](int32_t round, int32_t t, std::vector<Waiting>& arrived) {
        const auto began = std::chrono::steady_clock::now();
        const int32_t x0 = t % across * side, y0 = t / across * side;
        const Reach reach{x0 - border, x0 + side + border, y0 - border, y0 + side + border};
        DirectCells<SequentialCells, PackedGrid> cells(hot, l);
        std::vector<Waiting>& out = state[t].left[round & 1];
        out.clear();
        int32_t ended = 0;
        auto run = [&](int32_t index, DropletState& d) {
            constexpr int32_t whole = 2147483647;
            const uint32_t s1 = d.step == 0 ? rngJump(start, uint32_t(index) + 1) : 0;
            const bool done = rivers
                                  ? dropletKernel<decltype(cells), true, true>(e, cells, index, s1,
                                                                               d, whole, reach)
                                  : dropletKernel<decltype(cells), false, true>(e, cells, index, s1,
                                                                                d, whole, reach);
            if (done)
                ++ended;
            else
                out.push_back({index, d});
        };
        if (round == 0) {
            for (uint32_t f = freshStart[size_t(t)]; f < freshStart[size_t(t) + 1]; ++f) {
                DropletState d;
                run(int32_t(fresh[f]), d);
            }
        } else {
            // The droplets that reached this tile in the round before, by number.
            arrived.clear();
            forNeighbours(t, [&](int32_t u) {
                for (const Waiting& w : state[u].left[(round - 1) & 1])
                    if (tileOf(w.state.cx, w.state.cy) == t)
                        arrived.push_back(w);
            });
            std::sort(arrived.begin(), arrived.end(),
                      [](const Waiting& a, const Waiting& b) { return a.index < b.index; });
            for (Waiting& w : arrived)
                run(w.index, w.state);
        }
        std::vector<float>& seconds = state[t].seconds;
        seconds.resize(std::max(seconds.size(), size_t(round) + 1));
        seconds[size_t(round)] =
            std::chrono::duration<float>(std::chrono::steady_clock::now() - began).count();
        state[t].finished.store(round + 1);
        if (ended > 0)
            running.fetch_sub(ended);
    };

    {
        std::vector<Task> first;
        for (int32_t t = 0; t < tiles; ++t)
            take(t, first);
        ready = std::move(first);
        std::make_heap(ready.begin(), ready.end(), later);
        readyCount.store(int32_t(ready.size()));
    }
    // Row 0 is the calling thread's: it stays in the pass to its end, and
    // the pool takes threads back into the pass as long as it is there.
    if (count > 0)
        pool.run(
            [&](int32_t row) {
                const bool caller = row == 0;
                std::vector<Task> taken, found;
                std::vector<Waiting> arrived;
                std::optional<Task> next;
                while (running.load() > 0) {
                    if (!next) {
                        auto anyReady = [&] {
                            return readyCount.load() > 0 || running.load() == 0;
                        };
                        bool watched = caller;
                        if (!watched && watching.load() < watchers) {
                            watched = watching.fetch_add(1) < watchers;
                            if (!watched)
                                watching.fetch_sub(1);
                        }
                        if (watched) {
                            // Now and then the core goes to whatever else
                            // the system has to run.
                            for (int32_t k = 1; !anyReady(); ++k) {
                                spinPause();
                                if (k % 4096 == 0)
                                    std::this_thread::yield();
                            }
                            if (!caller)
                                watching.fetch_sub(1);
                        } else if (!spinUntil(anyReady)) {
                            return;
                        }
                        std::unique_lock lock(queueMutex);
                        if (running.load() == 0)
                            return;
                        if (ready.empty())
                            continue; // another worker was quicker
                        std::pop_heap(ready.begin(), ready.end(), later);
                        next = ready.back();
                        ready.pop_back();
                        readyCount.store(int32_t(ready.size()));
                    }
                    const auto [round, t] = *next;
                    runRound(round, t, arrived);
                    // The rounds that this one lets run: those without
                    // droplets at once here, as they change no cell, and
                    // the rounds that they let run in turn; of those with
                    // droplets one goes on here, the others to whoever is
                    // free.
                    taken.clear();
                    letRun(t, found);
                    while (!found.empty()) {
                        const Task k = found.back();
                        found.pop_back();
                        if (hasDroplets(k.first, k.second)) {
                            taken.push_back(k);
                        } else if (running.load() > 0) {
                            runRound(k.first, k.second, arrived);
                            letRun(k.second, found);
                        }
                    }
                    next.reset();
                    if (!taken.empty()) {
                        std::sort(taken.begin(), taken.end(), later);
                        next = taken.back();
                        share(taken.data(), taken.data() + taken.size() - 1);
                    }
                }
            },
            workers, workers);
    e.rngState = rngJump(start, uint32_t(count));

    // How long the rest of this pass hung on each round: its own time and
    // the longest chain of the rounds that waited for it, which are the
    // tile's next round and the same round of the neighbours whose colour
    // comes later (a neighbour's next round waits for one of those two).
    // Taken in the reverse of the order of rounds and colours.
    size_t rounds = 0;
    for (int32_t t = 0; t < tiles; ++t)
        rounds = std::max(rounds, state[t].seconds.size());
    for (int32_t t = 0; t < tiles; ++t)
        state[t].urgency.assign(rounds, 0.0f);
    for (size_t r = rounds; r-- > 0;)
        for (int32_t turn = 3; turn >= 0; --turn) {
            // The tiles of colour c: rows of its parity, every other tile.
            const int32_t c = turnOf(int32_t(r), turn);
            for (int32_t ty = c >> 1; ty < across; ty += 2)
                for (int32_t t = ty * across + (c & 1); t < (ty + 1) * across; t += 2) {
                    const std::vector<float>& seconds = state[t].seconds;
                    float waiting = r + 1 < rounds ? state[t].urgency[r + 1] : 0.0f;
                    forNeighbours(t, [&](int32_t u) {
                        if (turnOf(int32_t(r), colourOf(u)) > turn)
                            waiting = std::max(waiting, state[u].urgency[r]);
                    });
                    state[t].urgency[r] = (r < seconds.size() ? seconds[r] : 0.0f) + waiting;
                }
        }
}

} // namespace

void Erosion::runDropletPass(WorkerPool& pool, bool keepPacked) {
    if (dropletTiles)
        runRepeatableDroplets(*this, pool);
    else
        runFreeDroplets(*this, pool);
    if (!keepPacked)
        unpackDropletCells(pool);
}

void Erosion::runDroplet(int32_t index) {
    DropletState start;
    const uint32_t s1 = takeGeneratorStep(*this);
    if (dropletWorkers > 1) {
        DirectCells<SharedCells> cells(*layer);
        cells.locks = &anyLevelLocks();
        while (!runWhole(*this, cells, index, s1, start))
            spinPause();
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
        cells.locks = &anyLevelLocks();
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
    const float cellTenth = l.cellSize * 0.1f;
    const bool advance = randomSedimentation > 0;
    const double sedimentation = randomSedimentation;
    const double strength = fluvialStrength;
    const double softness = rockSoftness;
    auto sediment = [&](auto height, auto visits) {
        uint32_t s = rngStep(uint32_t(seed) + uint32_t(n) + uint32_t(row));
        for (int32_t i = 0; i < n; ++i) {
            if (advance)
                s = rngStep(s);
            uint16_t& v = visits(i);
            if (v > 0 && v < 10) {
                const float amplitude =
                    float(double(cellTenth * float(v)) * sedimentation * strength * softness);
                height(i) += float(double(amplitude) * (double(s) * 0x1p-32 - 0.5));
            }
            v = 0;
        }
    };
    // Between two droplet passes the heights and visits may still be in the
    // droplets' packed cells.
    if (dropletPassState && dropletPassState->packed) {
        HotCell* const cells = dropletPassState->hot.get() + size_t(row) * size_t(n);
        sediment([cells](int32_t i) -> float& { return cells[i].height; },
                 [cells](int32_t i) -> uint16_t& { return cells[i].visits; });
    } else {
        float* const h = l.height.row(row);
        uint16_t* const v = l.visits->row(row);
        sediment([h](int32_t i) -> float& { return h[i]; },
                 [v](int32_t i) -> uint16_t& { return v[i]; });
    }
}

} // namespace vantrel
