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
inline void mergePair(MergePass& p, size_t i, size_t j) {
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
// lowers min2 to the smallest squared distance it has computed (NaN never
// lowers it). The vector scans read whole blocks into the padding, whose
// +inf entries are far for any finite limit, beyond `to` otherwise, and
// never below min2; lanes read twice do not change a minimum.
struct ScalarScan {
    static size_t find(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       float& min2) {
        for (size_t j = from; j < to; ++j) {
            const float dx = ax - x[j];
            const float dy = ay - y[j];
            const float d2 = dx * dx + dy * dy;
            if (d2 < min2) min2 = d2;
            if (!(d2 > limit2)) return j;
        }
        return to;
    }
};

#ifdef NIMBRO_X86

struct Sse2Scan {
    static float lowest(__m128 v) {
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        v = _mm_min_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }

    static size_t find(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2,
                       float& min2) {
        const __m128 vax = _mm_set1_ps(ax);
        const __m128 vay = _mm_set1_ps(ay);
        const __m128 vlimit = _mm_set1_ps(limit2);
        // minps yields its second operand when either is NaN: the running
        // minimum goes second, so a NaN distance leaves it alone.
        __m128 vmin = _mm_set1_ps(min2);
        for (size_t j = from; j < to; j += 4) {
            const __m128 dx = _mm_sub_ps(vax, _mm_loadu_ps(x + j));
            const __m128 dy = _mm_sub_ps(vay, _mm_loadu_ps(y + j));
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
            vmin = _mm_min_ps(d2, vmin);
            // Ordered comparison: a NaN lane is not far, as in the scalar test.
            const int far = _mm_movemask_ps(_mm_cmpgt_ps(d2, vlimit));
            if (far != 0xF) {
                min2 = lowest(vmin);
                return j + static_cast<size_t>(__builtin_ctz(~far & 0xF));
            }
        }
        min2 = lowest(vmin);
        return to;
    }
};

// Only AVX2 is enabled here, never FMA: a fused multiply-add would round d2
// differently from the scalar test.
struct Avx2Scan {
    __attribute__((target("avx2"))) static float lowest(__m256 v) {
        return Sse2Scan::lowest(_mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }

    __attribute__((target("avx2"))) static size_t find(const float* x, const float* y, size_t from, size_t to,
                                                       float ax, float ay, float limit2, float& min2) {
        const __m256 vax = _mm256_set1_ps(ax);
        const __m256 vay = _mm256_set1_ps(ay);
        const __m256 vlimit = _mm256_set1_ps(limit2);
        __m256 vmin = _mm256_set1_ps(min2);  // second operand of every min: NaN distances drop out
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
            vmin = _mm256_min_ps(d20, vmin);
            vmin = _mm256_min_ps(d21, vmin);
            const unsigned far0 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d20, vlimit, _CMP_GT_OQ)));
            const unsigned far1 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d21, vlimit, _CMP_GT_OQ)));
            const unsigned far = far0 | (far1 << 8);
            if (far != 0xFFFFu) {
                min2 = lowest(vmin);
                return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFFFu));
            }
        }
        if (j < to) {
            const __m256 dx = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j));
            const __m256 dy = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j));
            const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
            vmin = _mm256_min_ps(d2, vmin);
            const unsigned far = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d2, vlimit, _CMP_GT_OQ)));
            if (far != 0xFFu) {
                min2 = lowest(vmin);
                return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFu));
            }
        }
        min2 = lowest(vmin);
        return to;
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

// Broad phase for crowded passes: a uniform grid over the field (bodies
// outside it fall into the border cells), each cell listing its bodies in
// body order. Row i meets only the later bodies of the cells within its
// query box, in body order, and the exact pair decides as in the full row.
// A pair outside the box lies farther apart than the box's half size, which
// exceeds the row limit by a margin: the full row would skip it as well.
// When merges raise the row limit beyond the box, the row finishes with the
// full scan from the pair it stopped at. Bodies at a NaN or infinite
// position sit in no cell: their distances are NaN or infinite, so they meet
// nobody, and only the vapor sums of their rows run.
//
// The distance minimum comes from the pairs met, and it is the minimum of
// all pairs whenever it lies below the smallest half size of a box: every
// pair never met is farther apart than that. Otherwise a full minimum-only
// pass finds it.
struct Grid {
    std::vector<uint32_t> start;   // per cell, the first entry in bodies; one more entry at the end
    std::vector<uint32_t> bodies;  // body indices, cell by cell, each cell in body order
    std::vector<uint32_t> cellOf;  // per body, its cell, or kNoCell
    std::vector<uint32_t> head;    // per cell, its first entry after the current row
    std::vector<uint32_t> near;    // the current row's later bodies in its box
    float originX = 0.0f;
    float originY = 0.0f;
    float inverseCell = 0.0f;
    int32_t columns = 0;
    int32_t rows = 0;
};

constexpr uint32_t kNoCell = UINT32_MAX;
constexpr float kGridMargin = 64.0f;     // the grid reaches this far beyond the field
constexpr float kRowSlack = 1.25f;       // a box is this much wider than the row limit
constexpr float kBoxRounding = 1.001f;   // covers the rounding of distances and of the limit's square
constexpr float kSmallestCell = 16.0f;   // bounds the number of cells
constexpr float kLargestCell = 256.0f;   // beyond this the grid would not thin the pairs out

size_t broadPhaseBodies = kBroadPhaseBodies;
uint64_t gridPassCount = 0;  // passes that went through the grid
uint64_t fullMinimumCount = 0;  // grid passes that needed the minimum over every pair

Grid grid;

// The cell coordinate of v, clamped to 0..cells-1; monotonic in v.
inline int32_t cellCoordinate(float v, float origin, float inverseCell, int32_t cells) {
    float t = (v - origin) * inverseCell;
    if (!(t >= 0.0f)) t = 0.0f;
    const float last = static_cast<float>(cells - 1);
    if (t > last) t = last;
    return static_cast<int32_t>(t);
}

// Fills the grid for the pass with cells of the given size.
void buildGrid(const MergePass& p, float cell) {
    Grid& g = grid;
    g.originX = -kGridMargin;
    g.originY = -kGridMargin;
    g.inverseCell = 1.0f / cell;
    g.columns = static_cast<int32_t>((kFieldWidth + 2.0f * kGridMargin) / cell) + 1;
    g.rows = static_cast<int32_t>((kFieldHeight + 2.0f * kGridMargin) / cell) + 1;
    const size_t cells = static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows);
    g.start.assign(cells + 1, 0);
    g.cellOf.resize(p.count);
    g.bodies.resize(p.count);
    for (size_t i = 0; i < p.count; ++i) {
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
        if (g.cellOf[i] != kNoCell) g.bodies[g.head[g.cellOf[i]]++] = static_cast<uint32_t>(i);
    }
    g.head.assign(g.start.begin(), g.start.end() - 1);
}

// Collects the bodies after i in the cells that cover [ax - half, ax + half]
// x [ay - half, ay + half], in body order. Rows run in body order and each
// row first moves its own cell's head past itself, so every cell's entries
// from its head on are exactly its bodies after i.
void collectNear(float ax, float ay, float half) {
    Grid& g = grid;
    const int32_t x0 = cellCoordinate(ax - half, g.originX, g.inverseCell, g.columns);
    const int32_t x1 = cellCoordinate(ax + half, g.originX, g.inverseCell, g.columns);
    const int32_t y0 = cellCoordinate(ay - half, g.originY, g.inverseCell, g.rows);
    const int32_t y1 = cellCoordinate(ay + half, g.originY, g.inverseCell, g.rows);
    g.near.clear();
    for (int32_t cy = y0; cy <= y1; ++cy) {
        const size_t row = static_cast<size_t>(cy) * static_cast<size_t>(g.columns);
        for (int32_t cx = x0; cx <= x1; ++cx) {
            const size_t c = row + static_cast<size_t>(cx);
            g.near.insert(g.near.end(), g.bodies.data() + g.head[c], g.bodies.data() + g.start[c + 1]);
        }
    }
    // Boxes hold a handful of bodies, or hundreds when one body is large.
    std::sort(g.near.begin(), g.near.end());
}

// The cell size for this pass, or 0 when the grid would not help: every
// box must be finite and narrow enough to leave most pairs out.
inline float gridCell(const MergePass& p) {
    const float cell = 2.0f * p.maxRadius * kRowSlack * kBoxRounding;
    if (!(cell <= kLargestCell)) return 0.0f;
    return std::max(cell, kSmallestCell);
}

template <class Scan>
inline void gridRows(MergePass& p, float cell) {
    ++gridPassCount;
    buildGrid(p, cell);
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    float min2 = std::numeric_limits<float>::infinity();
    float smallestHalf = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < count; ++i) {
        p.total += p.vapor[i];
        if (p.vapor[i] > 1.0f && p.vapor[0] > p.vapor[i]) {
            p.lost = 0;
        }
        if (grid.cellOf[i] == kNoCell) continue;
        ++grid.head[grid.cellOf[i]];  // body i is its cell's first body not yet passed
        const float ax = x[i];
        const float ay = y[i];
        const float boxLimit = (boundOf(p.radius[i]) + p.maxRadius) * kRowSlack;
        const float half = boxLimit * kBoxRounding;
        if (!(half <= kLargestCell)) {
            // A body has grown too large for boxes: the full row.
            for (size_t j = i + 1;; ++j) {
                j = Scan::find(x, y, j, count, ax, ay, rowLimit2(p, i), min2);
                if (j >= count) break;
                mergePair(p, i, j);
            }
            continue;
        }
        smallestHalf = std::min(smallestHalf, half);
        collectNear(ax, ay, half);
        for (const uint32_t j : grid.near) {
            const float dx = ax - x[j];
            const float dy = ay - y[j];
            const float d2 = dx * dx + dy * dy;
            if (d2 < min2) min2 = d2;
            if (d2 > rowLimit2(p, i)) continue;
            mergePair(p, i, j);
            if (boundOf(p.radius[i]) + p.maxRadius > boxLimit) {
                // The limit outgrew the box: the rest of the row in full.
                for (size_t k = j + 1;; ++k) {
                    k = Scan::find(x, y, k, count, ax, ay, rowLimit2(p, i), min2);
                    if (k >= count) break;
                    mergePair(p, i, k);
                }
                break;
            }
        }
    }
    if (!(std::sqrt(min2) < smallestHalf * (1.0f / kBoxRounding))) {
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
    if (p.count >= broadPhaseBodies) {
        const float cell = gridCell(p);
        if (cell > 0.0f) {
            gridRows<Scan>(p, cell);
            return;
        }
    }
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    float min2 = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < count; ++i) {
        // Counted as it stands now: vapor moved to an earlier body is missed,
        // vapor moved to a later one is counted twice. The flags rely on it.
        p.total += p.vapor[i];
        if (p.vapor[i] > 1.0f && p.vapor[0] > p.vapor[i]) {
            p.lost = 0;
        }
        const float ax = x[i];
        const float ay = y[i];
        for (size_t j = i + 1;; ++j) {
            j = Scan::find(x, y, j, count, ax, ay, rowLimit2(p, i), min2);
            if (j >= count) break;
            mergePair(p, i, j);
        }
    }
    settleMinDistance(p, min2);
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
    if (__builtin_cpu_supports("avx2")) return PairScan::Avx2;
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

void useBroadPhaseFrom(size_t bodies) {
    broadPhaseBodies = bodies;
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
