#include "model/merge_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/field.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NIMBRO_X86 1
#endif

namespace {

// An upper bound of a radius that the far-pair bounds can add: a NaN radius
// (negative or NaN vapor) drops out of the exact limit, so it counts as 0.
inline float boundOf(float radius) {
    return radius >= 0.0f ? radius : 0.0f;
}

inline void setVapor(MergePass& p, size_t i, float vapor) {
    p.vapor[i] = vapor;
    p.radius[i] = std::sqrt(vapor);
    p.maxRadius = std::max(p.maxRadius, boundOf(p.radius[i]));
}

// The exact pair for bodies i < j: the far-pair skip and the vapor
// transfer, in the reference's order. The distance minimum is not kept here:
// positions do not change in the pass, so it is the square root of the
// smallest squared distance over all pairs, which the scans gather.
// Kept out of line: few pairs get here, and inlined into the rows it would
// crowd the scan's registers out (the rows then spill and reload them on
// every row).
__attribute__((noinline)) void mergePair(MergePass& p, size_t i, size_t j) {
    const bool iGreater = p.vapor[i] > p.vapor[j];  // at equal vapor the later body is greater
    const size_t g = iGreater ? i : j;
    const size_t f = iGreater ? j : i;
    const float dx = p.x[g] - p.x[f];
    const float dy = p.y[g] - p.y[f];
    const float d2 = dx * dx + dy * dy;
    // When d2 clearly exceeds the square of both thresholds d is compared
    // with, the square root cannot fall below either and the pair changes
    // nothing. The margin of 1e-4 dwarfs the rounding of the bound, so
    // skipping is exact; a NaN threshold is dropped by max, and a NaN limit
    // skips nothing.
    const float rG = p.radius[g];
    const float rF = p.radius[f];
    const float limit = std::max(rG, rG + rF);
    if (d2 > limit * limit * 1.0001f) {
        return;
    }
    const float d = std::sqrt(d2);
    const float sum = p.vapor[f] + p.vapor[g];
    if (d < rG) {
        setVapor(p, g, sum);
        setVapor(p, f, 0.0f);
    } else if (d < rF + rG) {
        if (d * d > 2.0f * sum) {
            setVapor(p, g, sum);
            setVapor(p, f, 0.0f);
        } else {
            // Move vapor until the discs just touch: the radii add up to d.
            const float q = (d + std::sqrt(2.0f * sum - d * d)) * 0.5f;
            setVapor(p, g, q * q);
            setVapor(p, f, sum - q * q);
        }
    }
}

// The square of a limit no pair of row i can exceed: the row body's radius
// plus the largest radius. Every pair's exact limit is at most this, and
// rounding is monotonic, so a pair the scan finds beyond it the exact test
// skips too. Recomputed after every exact pair, since vapor moves only there.
inline float rowLimit2(const MergePass& p, size_t i) {
    const float limit = boundOf(p.radius[i]) + p.maxRadius;
    return limit * limit * 1.0001f;
}

// Each scan returns the first j >= from whose squared distance to (ax, ay)
// is not greater than limit2 (NaN is not greater), or some index >= to, and
// lowers its running minimum (an Acc, started from a float by start and
// read back by finish) by every squared distance it has computed (NaN never
// lowers it). The vector scans read whole blocks into the padding, whose
// +inf entries are far for any finite limit, beyond `to` otherwise, and
// never below the minimum; lanes read twice do not change a minimum. The
// squared distances are never -0 and NaN drops out, so a minimum of the
// same distances is the same value whatever the order or number of lanes:
// the vector scans keep theirs in registers across a whole pass and reduce
// it once. find is the same with the minimum in a float.
struct ScalarScan {
    using Acc = float;
    static Acc start(float min2) { return min2; }
    static float finish(Acc acc) { return acc; }

    static size_t scan(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       Acc& min2) {
        for (size_t j = from; j < to; ++j) {
            const float dx = ax - x[j];
            const float dy = ay - y[j];
            const float d2 = dx * dx + dy * dy;
            if (d2 < min2) min2 = d2;
            if (!(d2 > limit2)) return j;
        }
        return to;
    }

    static size_t find(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       float& min2) {
        return scan(x, y, from, to, ax, ay, limit2, min2);
    }

    // Two rows against the same bodies [from, to): true when every squared
    // distance of both is greater than its row's limit. Lowers the minimum
    // by every distance computed; stops at the first that is not far.
    static bool farTwo(const float* x, const float* y, size_t from, size_t to, float ax0, float ay0, float limit0,
                       float ax1, float ay1, float limit1, Acc& min2) {
        for (size_t j = from; j < to; ++j) {
            const float dx0 = ax0 - x[j];
            const float dy0 = ay0 - y[j];
            const float d20 = dx0 * dx0 + dy0 * dy0;
            const float dx1 = ax1 - x[j];
            const float dy1 = ay1 - y[j];
            const float d21 = dx1 * dx1 + dy1 * dy1;
            if (d20 < min2) min2 = d20;
            if (d21 < min2) min2 = d21;
            if (!(d20 > limit0) || !(d21 > limit1)) return false;
        }
        return true;
    }
};

#ifdef NIMBRO_X86

struct Sse2Scan {
    // Two minima: the blocks of a round lower one each, so that their
    // updates do not wait on each other.
    struct Acc {
        __m128 a, b;
    };
    static Acc start(float min2) { return Acc{_mm_set1_ps(min2), _mm_set1_ps(min2)}; }

    static float lowest(__m128 v) {
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        v = _mm_min_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }

    static float finish(Acc acc) { return lowest(_mm_min_ps(acc.a, acc.b)); }

    static size_t scan(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       Acc& acc) {
        const __m128 vax = _mm_set1_ps(ax);
        const __m128 vay = _mm_set1_ps(ay);
        const __m128 vlimit = _mm_set1_ps(limit2);
        // minps yields its second operand when either is NaN: the running
        // minimum goes second, so a NaN distance leaves it alone.
        size_t j = from;
        for (; j + 4 < to; j += 8) {
            const __m128 dx0 = _mm_sub_ps(vax, _mm_loadu_ps(x + j));
            const __m128 dy0 = _mm_sub_ps(vay, _mm_loadu_ps(y + j));
            const __m128 dx1 = _mm_sub_ps(vax, _mm_loadu_ps(x + j + 4));
            const __m128 dy1 = _mm_sub_ps(vay, _mm_loadu_ps(y + j + 4));
            const __m128 d20 = _mm_add_ps(_mm_mul_ps(dx0, dx0), _mm_mul_ps(dy0, dy0));
            const __m128 d21 = _mm_add_ps(_mm_mul_ps(dx1, dx1), _mm_mul_ps(dy1, dy1));
            acc.a = _mm_min_ps(d20, acc.a);
            acc.b = _mm_min_ps(d21, acc.b);
            // Ordered comparison: a NaN lane is not far, as in the scalar test.
            const unsigned far0 = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(d20, vlimit)));
            const unsigned far1 = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(d21, vlimit)));
            const unsigned far = far0 | (far1 << 4);
            if (far != 0xFFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFu));
        }
        if (j < to) {
            const __m128 dx = _mm_sub_ps(vax, _mm_loadu_ps(x + j));
            const __m128 dy = _mm_sub_ps(vay, _mm_loadu_ps(y + j));
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
            acc.a = _mm_min_ps(d2, acc.a);
            const unsigned far = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(d2, vlimit)));
            if (far != 0xFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFu));
        }
        return to;
    }

    static bool farTwo(const float* x, const float* y, size_t from, size_t to, float ax0, float ay0, float limit0,
                       float ax1, float ay1, float limit1, Acc& acc) {
        const __m128 vax0 = _mm_set1_ps(ax0);
        const __m128 vay0 = _mm_set1_ps(ay0);
        const __m128 vlimit0 = _mm_set1_ps(limit0);
        const __m128 vax1 = _mm_set1_ps(ax1);
        const __m128 vay1 = _mm_set1_ps(ay1);
        const __m128 vlimit1 = _mm_set1_ps(limit1);
        for (size_t j = from; j < to; j += 4) {
            const __m128 bx = _mm_loadu_ps(x + j);
            const __m128 by = _mm_loadu_ps(y + j);
            const __m128 dx0 = _mm_sub_ps(vax0, bx);
            const __m128 dy0 = _mm_sub_ps(vay0, by);
            const __m128 dx1 = _mm_sub_ps(vax1, bx);
            const __m128 dy1 = _mm_sub_ps(vay1, by);
            const __m128 d20 = _mm_add_ps(_mm_mul_ps(dx0, dx0), _mm_mul_ps(dy0, dy0));
            const __m128 d21 = _mm_add_ps(_mm_mul_ps(dx1, dx1), _mm_mul_ps(dy1, dy1));
            acc.a = _mm_min_ps(d20, acc.a);
            acc.b = _mm_min_ps(d21, acc.b);
            const __m128 far = _mm_and_ps(_mm_cmpgt_ps(d20, vlimit0), _mm_cmpgt_ps(d21, vlimit1));
            if (_mm_movemask_ps(far) != 0xF) return false;
        }
        return true;
    }

    static size_t find(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       float& min2) {
        Acc acc = start(min2);
        const size_t j = scan(x, y, from, to, ax, ay, limit2, acc);
        min2 = finish(acc);
        return j;
    }
};

// Only AVX2 is enabled here, never FMA: a fused multiply-add would round d2
// differently from the scalar test.
struct Avx2Scan {
    struct Acc {
        __m256 a, b;  // as in Sse2Scan: one per block of a round
    };
    __attribute__((target("avx2"))) static Acc start(float min2) {
        return Acc{_mm256_set1_ps(min2), _mm256_set1_ps(min2)};
    }

    __attribute__((target("avx2"))) static float finish(Acc acc) {
        const __m256 v = _mm256_min_ps(acc.a, acc.b);
        return Sse2Scan::lowest(_mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }

    __attribute__((target("avx2"))) static size_t scan(const float* x, const float* y, size_t from, size_t to, float ax,
                                                       float ay, float limit2, Acc& acc) {
        const __m256 vax = _mm256_set1_ps(ax);
        const __m256 vay = _mm256_set1_ps(ay);
        const __m256 vlimit = _mm256_set1_ps(limit2);
        size_t j = from;
        // Two blocks of 8 per round: the pairs are independent, so the second
        // block's arithmetic overlaps the first one's latency.
        for (; j + 8 < to; j += 16) {
            const __m256 dx0 = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j));
            const __m256 dy0 = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j));
            const __m256 dx1 = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j + 8));
            const __m256 dy1 = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j + 8));
            const __m256 d20 = _mm256_add_ps(_mm256_mul_ps(dx0, dx0), _mm256_mul_ps(dy0, dy0));
            const __m256 d21 = _mm256_add_ps(_mm256_mul_ps(dx1, dx1), _mm256_mul_ps(dy1, dy1));
            acc.a = _mm256_min_ps(d20, acc.a);
            acc.b = _mm256_min_ps(d21, acc.b);
            const unsigned far0 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d20, vlimit, _CMP_GT_OQ)));
            const unsigned far1 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d21, vlimit, _CMP_GT_OQ)));
            const unsigned far = far0 | (far1 << 8);
            if (far != 0xFFFFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFFFu));
        }
        if (j < to) {
            const __m256 dx = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j));
            const __m256 dy = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j));
            const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
            acc.a = _mm256_min_ps(d2, acc.a);
            const unsigned far = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d2, vlimit, _CMP_GT_OQ)));
            if (far != 0xFFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFu));
        }
        return to;
    }

    __attribute__((target("avx2"))) static bool farTwo(const float* x, const float* y, size_t from, size_t to,
                                                       float ax0, float ay0, float limit0, float ax1, float ay1,
                                                       float limit1, Acc& acc) {
        const __m256 vax0 = _mm256_set1_ps(ax0);
        const __m256 vay0 = _mm256_set1_ps(ay0);
        const __m256 vlimit0 = _mm256_set1_ps(limit0);
        const __m256 vax1 = _mm256_set1_ps(ax1);
        const __m256 vay1 = _mm256_set1_ps(ay1);
        const __m256 vlimit1 = _mm256_set1_ps(limit1);
        for (size_t j = from; j < to; j += 8) {
            const __m256 bx = _mm256_loadu_ps(x + j);
            const __m256 by = _mm256_loadu_ps(y + j);
            const __m256 dx0 = _mm256_sub_ps(vax0, bx);
            const __m256 dy0 = _mm256_sub_ps(vay0, by);
            const __m256 dx1 = _mm256_sub_ps(vax1, bx);
            const __m256 dy1 = _mm256_sub_ps(vay1, by);
            const __m256 d20 = _mm256_add_ps(_mm256_mul_ps(dx0, dx0), _mm256_mul_ps(dy0, dy0));
            const __m256 d21 = _mm256_add_ps(_mm256_mul_ps(dx1, dx1), _mm256_mul_ps(dy1, dy1));
            acc.a = _mm256_min_ps(d20, acc.a);
            acc.b = _mm256_min_ps(d21, acc.b);
            const __m256 far =
                _mm256_and_ps(_mm256_cmp_ps(d20, vlimit0, _CMP_GT_OQ), _mm256_cmp_ps(d21, vlimit1, _CMP_GT_OQ));
            if (_mm256_movemask_ps(far) != 0xFF) return false;
        }
        return true;
    }

    __attribute__((target("avx2"))) static size_t find(const float* x, const float* y, size_t from, size_t to, float ax,
                                                       float ay, float limit2, float& min2) {
        Acc acc = start(min2);
        const size_t j = scan(x, y, from, to, ax, ay, limit2, acc);
        min2 = finish(acc);
        return j;
    }
};

#endif

// The smallest distance below the starting 2000 (sqrt is monotonic and
// correctly rounded, so the root of the smallest square is the smallest
// root); an infinite or NaN minimum keeps the start.
inline void settleMinDistance(MergePass& p, float min2) {
    const float d = std::sqrt(min2);
    if (d < p.minDistance) p.minDistance = d;
}

// Broad phase for crowded passes. The bodies are split by radius: the few
// largest ("large") are met by every row, and a uniform grid over the field
// holds the rest ("small"), its cells sized for the largest small radius,
// each cell listing its bodies in body order (bodies outside the field fall
// into the border cells). Row i meets, in body order, those later bodies
// that are near enough to matter: small ones from the cells within its query
// box, large ones by their own radius; the exact pair decides as in the full
// row. Every bound leaves the row body room to grow to its row bound; when a
// merge takes it beyond, the row finishes with the full scan from the pair
// it stopped at. A small body that grows beyond the small radius during the
// pass joins the large ones (it stays in its cell too: a body met twice is
// met once). Rows of large bodies run in full. Bodies at a NaN or infinite
// position sit in no cell: their distances are NaN or infinite, so they
// change nobody, and only the vapor sums of their rows run.
//
// The distance minimum comes from the pairs met, and it is the minimum of
// all pairs whenever it lies below the smallest half size of a box: every
// pair never met is farther apart than that. Otherwise a full minimum-only
// pass finds it.
struct Grid {
    std::vector<uint32_t> start;   // per cell, the first entry in bodies; one more entry at the end
    std::vector<uint32_t> bodies;  // small body indices, cell by cell, each cell in body order
    std::vector<float> cellX;      // their positions, entry by entry (positions do not change in a pass)
    std::vector<float> cellY;
    std::vector<uint32_t> cellOf;  // per body, its cell, or kNoCell (large, or not at a finite position)
    std::vector<uint32_t> head;    // per cell, its first entry after the current row
    std::vector<uint8_t> isLarge;  // per body, 1 once it is met by every row
    std::vector<uint32_t> large;   // the large bodies, body order
    std::vector<float> largeX;     // their positions, entry by entry
    std::vector<float> largeY;
    std::vector<float> largeR;    // their radii as the bounds count them, kept up to date
    std::vector<uint32_t> grown;  // bodies that turned large during the current row
    std::vector<uint32_t> near;   // the current row's candidates
    std::vector<float> sizes;     // scratch of the radius selection
    float originX = 0.0f;
    float originY = 0.0f;
    float inverseCell = 0.0f;
    float cell = 0.0f;
    float smallRadius = 0.0f;  // no small body is larger: the bound the boxes use
    int32_t columns = 0;
    int32_t rows = 0;
};

constexpr uint32_t kNoCell = UINT32_MAX;
constexpr float kGridMargin = 64.0f;    // the grid reaches this far beyond the field
constexpr float kRowGrowth = 1.25f;     // a row body may grow this much (plus a quarter of the small radius) in its box
constexpr float kBoxRounding = 1.001f;  // covers the rounding of distances and of the limit's square
constexpr float kSmallestHalf = 1.0f;   // keeps the box's margin far above the rounding of coordinates
constexpr float kCellReach = 0.99f;     // pairs in cells apart lie farther than this many cells apart
constexpr float kSmallestCell = 16.0f;  // bounds the number of cells
constexpr float kLargestCell = 256.0f;  // beyond this the grid would not thin the pairs out
constexpr size_t kCellCost = 8;         // a cell of a box costs about as much as this many bodies of a scan

size_t broadPhaseBodies = kBroadPhaseBodies;
size_t largeBodies = kLargeBodies;  // at most this many bodies start a grid pass as large
uint64_t gridPassCount = 0;         // passes that went through the grid
uint64_t fullMinimumCount = 0;      // grid passes that needed the minimum over every pair

Grid grid;

// The cell coordinate of v, clamped to 0..cells-1; monotonic in v.
inline int32_t cellCoordinate(float v, float origin, float inverseCell, int32_t cells) {
    float t = (v - origin) * inverseCell;
    if (!(t >= 0.0f)) t = 0.0f;
    const float last = static_cast<float>(cells - 1);
    if (t > last) t = last;
    return static_cast<int32_t>(t);
}

// The radius up to which a row body of radius r keeps its box. Any bound at
// least r works; room to grow saves the full scan after small merges.
inline float rowBoundOf(float r, float smallRadius) {
    return r * kRowGrowth + smallRadius * (kRowGrowth - 1.0f);
}

// The half size of the box of a row bound: a row body within its bound and
// a small body lie within rowBound + smallRadius of each other whenever
// their pair can change anything; the box exceeds that by a margin.
inline float halfOf(float rowBound, float smallRadius) {
    return std::max((rowBound + smallRadius) * kBoxRounding, kSmallestHalf);
}

// Chooses the small radius and the cell size for the pass, or returns false
// when the grid would not help: every box must be finite and narrow enough
// to leave most pairs out.
bool chooseCells(const MergePass& p) {
    Grid& g = grid;
    g.sizes.resize(p.count);
    for (size_t i = 0; i < p.count; ++i) g.sizes[i] = boundOf(p.radius[i]);
    const size_t largeCount = std::min(largeBodies, p.count - 1);
    // The (largeCount + 1)-th largest radius: at most largeCount bodies exceed it.
    std::nth_element(g.sizes.begin(), g.sizes.begin() + static_cast<std::ptrdiff_t>(largeCount), g.sizes.end(),
                     [](float a, float b) { return a > b; });
    g.smallRadius = g.sizes[largeCount];
    // The widest box of a small row body.
    const float cell = halfOf(rowBoundOf(g.smallRadius, g.smallRadius), g.smallRadius);
    if (!(cell <= kLargestCell)) return false;
    g.cell = std::max(cell, kSmallestCell);
    return true;
}

// Fills the grid for the pass: the small bodies into their cells, the large
// ones into their list.
void buildGrid(const MergePass& p) {
    Grid& g = grid;
    g.originX = -kGridMargin;
    g.originY = -kGridMargin;
    g.inverseCell = 1.0f / g.cell;
    g.columns = static_cast<int32_t>((kFieldWidth + 2.0f * kGridMargin) / g.cell) + 1;
    g.rows = static_cast<int32_t>((kFieldHeight + 2.0f * kGridMargin) / g.cell) + 1;
    const size_t cells = static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows);
    g.start.assign(cells + 1, 0);
    g.cellOf.resize(p.count);
    g.bodies.resize(p.count);
    g.cellX.resize(p.count);
    g.cellY.resize(p.count);
    // Every small body once, every large one once more, and the slot the
    // collection writes before it knows whether the body stays.
    g.near.resize(2 * p.count + 1);
    g.isLarge.assign(p.count, 0);
    g.large.clear();
    g.largeX.clear();
    g.largeY.clear();
    g.largeR.clear();
    g.grown.clear();
    for (size_t i = 0; i < p.count; ++i) {
        if (boundOf(p.radius[i]) > g.smallRadius) {
            g.isLarge[i] = 1;
            g.large.push_back(static_cast<uint32_t>(i));
            g.largeX.push_back(p.x[i]);
            g.largeY.push_back(p.y[i]);
            g.largeR.push_back(boundOf(p.radius[i]));
            g.cellOf[i] = kNoCell;
            continue;
        }
        if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i])) {
            g.cellOf[i] = kNoCell;
            continue;
        }
        const int32_t cx = cellCoordinate(p.x[i], g.originX, g.inverseCell, g.columns);
        const int32_t cy = cellCoordinate(p.y[i], g.originY, g.inverseCell, g.rows);
        const uint32_t c = static_cast<uint32_t>(cy * g.columns + cx);
        g.cellOf[i] = c;
        ++g.start[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) g.start[c + 1] += g.start[c];
    // Filled in body order, so every cell lists its bodies in body order.
    g.head.assign(g.start.begin(), g.start.end() - 1);
    for (size_t i = 0; i < p.count; ++i) {
        if (g.cellOf[i] == kNoCell) continue;
        const uint32_t e = g.head[g.cellOf[i]]++;
        g.bodies[e] = static_cast<uint32_t>(i);
        g.cellX[e] = p.x[i];
        g.cellY[e] = p.y[i];
    }
    g.head.assign(g.start.begin(), g.start.end() - 1);
}

// The cells that cover [ax - half, ax + half] x [ay - half, ay + half].
// Appends to near, from position n on, the small bodies after i in the box's
// cells whose squared
// distance is not beyond limit2, and lowers min2 by every distance met;
// returns the new end. Rows run in body order and each row first moves its
// own cell's head past itself, so every cell's entries from its head on are
// exactly its bodies after i.
struct Box {
    int32_t x0, x1, y0, y1;  // cell coordinates, inclusive
};

inline Box boxOf(float ax, float ay, float half) {
    const Grid& g = grid;
    return Box{cellCoordinate(ax - half, g.originX, g.inverseCell, g.columns),
               cellCoordinate(ax + half, g.originX, g.inverseCell, g.columns),
               cellCoordinate(ay - half, g.originY, g.inverseCell, g.rows),
               cellCoordinate(ay + half, g.originY, g.inverseCell, g.rows)};
}

inline size_t collectNear(const Box& box, float ax, float ay, float limit2, float& min2, size_t n) {
    Grid& g = grid;
    uint32_t* near = g.near.data();
    for (int32_t cy = box.y0; cy <= box.y1; ++cy) {
        const size_t row = static_cast<size_t>(cy) * static_cast<size_t>(g.columns);
        for (int32_t cx = box.x0; cx <= box.x1; ++cx) {
            const size_t c = row + static_cast<size_t>(cx);
            for (uint32_t e = g.head[c], stop = g.start[c + 1]; e < stop; ++e) {
                const float dx = ax - g.cellX[e];
                const float dy = ay - g.cellY[e];
                const float d2 = dx * dx + dy * dy;
                if (d2 < min2) min2 = d2;
                near[n] = g.bodies[e];
                n += !(d2 > limit2);
            }
        }
    }
    return n;
}

// The same for the large bodies from entry `from` on, each with the limit
// its own radius gives (NaN radii count as 0, infinite ones keep the body).
inline size_t collectLarge(size_t from, float ax, float ay, float rowBound, float& min2, size_t n) {
    Grid& g = grid;
    uint32_t* near = g.near.data();
    for (size_t k = from; k < g.large.size(); ++k) {
        const uint32_t j = g.large[k];
        const float dx = ax - g.largeX[k];
        const float dy = ay - g.largeY[k];
        const float d2 = dx * dx + dy * dy;
        if (d2 < min2) min2 = d2;
        const float limit = rowBound + g.largeR[k];
        near[n] = j;
        n += !(d2 > limit * limit * 1.0001f);
    }
    return n;
}

// After the exact pair of row i with body j: a large body's radius is
// brought up to date, and a small body that grew beyond the small radius is
// met by every later row from now on.
inline void noteGrowth(const MergePass& p, size_t j) {
    Grid& g = grid;
    if (g.isLarge[j]) {
        // Not yet in the list when it turned large in this row: it joins with its radius then.
        const auto at = std::lower_bound(g.large.begin(), g.large.end(), static_cast<uint32_t>(j));
        if (at != g.large.end() && *at == j) g.largeR[static_cast<size_t>(at - g.large.begin())] = boundOf(p.radius[j]);
    } else if (boundOf(p.radius[j]) > g.smallRadius) {
        g.isLarge[j] = 1;
        g.grown.push_back(static_cast<uint32_t>(j));
    }
}

// The full row i from body `from` on, as the full pass runs it.
template <class Scan>
inline void fullRow(MergePass& p, size_t i, size_t from, float& min2) {
    for (size_t j = from;; ++j) {
        j = Scan::find(p.x, p.y, j, p.count, p.x[i], p.y[i], rowLimit2(p, i), min2);
        if (j >= p.count) break;
        mergePair(p, i, j);
        noteGrowth(p, j);
    }
}

// Lowers min2 by the distances of the pairs of every body in a cell with the
// bodies of its own and the eight neighbouring cells, and of every large
// body with every other body. Returns whether the minimum is then that of
// all pairs: any other pair lies in cells at least one cell apart (the cell
// coordinate is monotonic, clamping only brings cells together), so it is at
// least about a cell apart, and kCellReach covers the rounding.
inline bool minimumByCells(const MergePass& p, float& min2) {
    const Grid& g = grid;
    for (int32_t cy = 0; cy < g.rows; ++cy) {
        for (int32_t cx = 0; cx < g.columns; ++cx) {
            const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(g.columns) + static_cast<size_t>(cx);
            for (uint32_t e = g.start[c]; e < g.start[c + 1]; ++e) {
                const float ax = g.cellX[e];
                const float ay = g.cellY[e];
                for (int32_t ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, g.rows - 1); ++ny) {
                    const size_t row = static_cast<size_t>(ny) * static_cast<size_t>(g.columns);
                    for (int32_t nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, g.columns - 1); ++nx) {
                        const size_t n = row + static_cast<size_t>(nx);
                        for (uint32_t f = g.start[n]; f < g.start[n + 1]; ++f) {
                            const float dx = ax - g.cellX[f];
                            const float dy = ay - g.cellY[f];
                            const float d2 = dx * dx + dy * dy;
                            if (d2 < min2 && f != e) min2 = d2;
                        }
                    }
                }
            }
        }
    }
    // The large bodies sit in no cell: each meets the bodies of the nine
    // cells around its position, and every other large body.
    for (size_t k = 0; k < g.large.size(); ++k) {
        const uint32_t i = g.large[k];
        const float ax = p.x[i];
        const float ay = p.y[i];
        for (size_t m = k + 1; m < g.large.size(); ++m) {
            const float dx = ax - p.x[g.large[m]];
            const float dy = ay - p.y[g.large[m]];
            const float d2 = dx * dx + dy * dy;
            if (d2 < min2) min2 = d2;
        }
        if (g.cellOf[i] != kNoCell || !std::isfinite(ax) || !std::isfinite(ay)) continue;
        const int32_t cx = cellCoordinate(ax, g.originX, g.inverseCell, g.columns);
        const int32_t cy = cellCoordinate(ay, g.originY, g.inverseCell, g.rows);
        for (int32_t ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, g.rows - 1); ++ny) {
            const size_t row = static_cast<size_t>(ny) * static_cast<size_t>(g.columns);
            for (int32_t nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, g.columns - 1); ++nx) {
                const size_t n = row + static_cast<size_t>(nx);
                for (uint32_t f = g.start[n]; f < g.start[n + 1]; ++f) {
                    const float dx = ax - g.cellX[f];
                    const float dy = ay - g.cellY[f];
                    const float d2 = dx * dx + dy * dy;
                    if (d2 < min2) min2 = d2;
                }
            }
        }
    }
    return std::sqrt(min2) < g.cell * kCellReach;
}

template <class Scan>
inline void gridRows(MergePass& p) {
    ++gridPassCount;
    buildGrid(p);
    Grid& g = grid;
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    float min2 = std::numeric_limits<float>::infinity();
    float smallestHalf = std::numeric_limits<float>::infinity();
    size_t largeFrom = 0;  // the first large body after the current row
    for (size_t i = 0; i < count; ++i) {
        p.total += p.vapor[i];
        if (p.vapor[i] > 1.0f && p.vapor[0] > p.vapor[i]) {
            p.lost = 0;
        }
        if (g.cellOf[i] != kNoCell) ++g.head[g.cellOf[i]];  // body i is its cell's first body not yet passed
        while (largeFrom < g.large.size() && g.large[largeFrom] <= i) ++largeFrom;
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        const float ax = x[i];
        const float ay = y[i];
        const float rowBound = rowBoundOf(boundOf(p.radius[i]), g.smallRadius);
        const float half = halfOf(rowBound, g.smallRadius);
        Box box{};
        bool useBox = half <= kLargestCell;
        if (useBox) {
            // A small row body's box spans at most 3 x 3 cells; a large one's
            // may span many, and when they outnumber the bodies left by far
            // the vector scan of the row is cheaper.
            box = boxOf(ax, ay, half);
            const size_t cells = static_cast<size_t>(box.x1 - box.x0 + 1) * static_cast<size_t>(box.y1 - box.y0 + 1);
            useBox = cells <= 9 || cells * kCellCost < count - i;
        }
        if (!useBox) {
            fullRow<Scan>(p, i, i + 1, min2);
        } else {
            smallestHalf = std::min(smallestHalf, half);
            const float boxLimit = rowBound + g.smallRadius;
            size_t n = collectNear(box, ax, ay, boxLimit * boxLimit * 1.0001f, min2, 0);
            n = collectLarge(largeFrom, ax, ay, rowBound, min2, n);
            // A handful of candidates: an insertion sort puts them in body order.
            uint32_t* near = g.near.data();
            for (size_t a = 1; a < n; ++a) {
                const uint32_t v = near[a];
                size_t b = a;
                for (; b > 0 && near[b - 1] > v; --b) near[b] = near[b - 1];
                near[b] = v;
            }
            for (size_t k = 0; k < n; ++k) {
                const size_t j = near[k];
                if (k > 0 && near[k - 1] == j) continue;  // a grown body, from its cell and from the list
                mergePair(p, i, j);
                noteGrowth(p, j);
                if (boundOf(p.radius[i]) > rowBound) {
                    // The row body outgrew its bound: the rest of the row in full.
                    fullRow<Scan>(p, i, j + 1, min2);
                    break;
                }
            }
        }
        // Bodies that turned large join the list in body order; all lie after i.
        for (const uint32_t j : g.grown) {
            const auto at =
                std::upper_bound(g.large.begin() + static_cast<std::ptrdiff_t>(largeFrom), g.large.end(), j);
            const std::ptrdiff_t k = at - g.large.begin();
            g.large.insert(at, j);
            g.largeX.insert(g.largeX.begin() + k, x[j]);
            g.largeY.insert(g.largeY.begin() + k, y[j]);
            g.largeR.insert(g.largeR.begin() + k, boundOf(p.radius[j]));
        }
        g.grown.clear();
    }
    if (!(std::sqrt(min2) < smallestHalf * (1.0f / kBoxRounding)) && !minimumByCells(p, min2)) {
        ++fullMinimumCount;
        // Not provably the smallest of all pairs: the minimum over every pair.
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = i + 1;; ++j) {
                j = Scan::find(x, y, j, count, x[i], y[i], -1.0f, min2);
                if (j >= count) break;
            }
        }
    }
    settleMinDistance(p, min2);
}

template <class Scan>
inline void passRows(MergePass& p) {
    if (p.count >= broadPhaseBodies && chooseCells(p)) {
        gridRows<Scan>(p);
        return;
    }
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    typename Scan::Acc min2 = Scan::start(std::numeric_limits<float>::infinity());
    float pairMin2 = std::numeric_limits<float>::infinity();  // the minimum of the pairs of rows taken together
    float total = p.total;
    uint8_t lost = p.lost;
    // The start of row i: the running vapor total (deliberate;
    // docs/design.md, Deliberate oddities), counted as it stands now: vapor
    // moved to an earlier body is missed, vapor moved to a later one is
    // counted twice. The flags rely on it.
    auto startRow = [&](size_t i) {
        total += p.vapor[i];
        if (p.vapor[i] > 1.0f && p.vapor[0] > p.vapor[i]) {
            lost = 0;
        }
    };
    // Row i in full from body `from` on.
    auto row = [&](size_t i, size_t from) {
        const float ax = x[i];
        const float ay = y[i];
        for (size_t j = from;; ++j) {
            j = Scan::scan(x, y, j, count, ax, ay, rowLimit2(p, i), min2);
            if (j >= count) break;
            mergePair(p, i, j);
        }
    };
    size_t i = 0;
    // Rows two at a time: rows i and i + 1 meet the bodies after i + 1
    // together, each with the limit it has when row i starts. When every
    // pair of both is far (most rows), row i changes no vapor, so row i + 1
    // starts as it did and its limit is the one it would have had: both rows
    // are done. Otherwise row i runs alone, with row i + 1 after it; their
    // distances computed twice do not change a minimum.
    for (; i + 1 < count; i += 2) {
        startRow(i);
        const float ax0 = x[i];
        const float ay0 = y[i];
        const float limit0 = rowLimit2(p, i);
        // Row i meets body i + 1 first.
        const float dx = ax0 - x[i + 1];
        const float dy = ay0 - y[i + 1];
        const float d2 = dx * dx + dy * dy;
        if (d2 < pairMin2) pairMin2 = d2;
        if (!(d2 > limit0) ||
            !Scan::farTwo(x, y, i + 2, count, ax0, ay0, limit0, x[i + 1], y[i + 1], rowLimit2(p, i + 1), min2)) {
            row(i, i + 1);
            startRow(i + 1);
            row(i + 1, i + 2);
            continue;
        }
        startRow(i + 1);
    }
    if (i < count) {
        startRow(i);
        row(i, i + 1);
    }
    p.total = total;
    p.lost = lost;
    settleMinDistance(p, std::min(pairMin2, Scan::finish(min2)));
}

void passScalar(MergePass& p) {
    passRows<ScalarScan>(p);
}

#ifdef NIMBRO_X86
void passSse2(MergePass& p) {
    passRows<Sse2Scan>(p);
}

// flatten: the generic rows and pairs are inlined into this AVX2 function, so
// that the scan is inlined into its loop as well.
__attribute__((target("avx2"), flatten)) void passAvx2(MergePass& p) {
    passRows<Avx2Scan>(p);
}
#endif

using PassFunction = void (*)(MergePass&);

PassFunction functionOf(PairScan scan) {
#ifdef NIMBRO_X86
    if (scan == PairScan::Avx2) return passAvx2;
    if (scan == PairScan::Sse2) return passSse2;
#endif
    return passScalar;
}

PairScan detect() {
#ifdef NIMBRO_X86
    __builtin_cpu_init();
#ifdef __OPTIMIZE__
    if (__builtin_cpu_supports("avx2")) return PairScan::Avx2;
#endif
    // Without optimisation the AVX2 passes' helpers are not inlined, and
    // vectors passed by value between functions built for different
    // instruction sets do not share a calling convention: such a build runs
    // the SSE2 pass, which gives the same results.
    return PairScan::Sse2;
#else
    return PairScan::Scalar;
#endif
}

// Constant-initialised to the scalar pass, which gives the same answers, so
// that a pass before the dynamic selection below is still correct.
PairScan active = PairScan::Scalar;
PassFunction activeFunction = passScalar;

}  // namespace

void runMergePass(MergePass& pass) {
    activeFunction(pass);
}

PairScan bestPairScan() {
    static const PairScan best = detect();
    return best;
}

uint64_t gridPasses() {
    return gridPassCount;
}

uint64_t fullMinimumPasses() {
    return fullMinimumCount;
}

void useBroadPhaseFrom(size_t bodies, size_t large) {
    broadPhaseBodies = bodies;
    largeBodies = large;
}

PairScan activePairScan() {
    return active;
}

void usePairScan(PairScan scan) {
    if (static_cast<uint8_t>(scan) > static_cast<uint8_t>(bestPairScan())) scan = bestPairScan();
    active = scan;
    activeFunction = functionOf(scan);
}

namespace {
[[maybe_unused]] const bool widestSelected = (usePairScan(bestPairScan()), true);
}  // namespace
