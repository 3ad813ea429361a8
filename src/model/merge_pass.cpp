#include "model/merge_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/broad_phase.h"
#include "model/pair_scan.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

inline void setVapor(MergePass& p, size_t i, float vapor) {
    p.vapor[i] = vapor;
    p.radius[i] = std::sqrt(vapor);
    p.maxRadius = std::max(p.maxRadius, boundOf(p.radius[i]));
}

}  // namespace

// Kept out of line: few pairs get here, and inlined it would crowd the
// rows' scan out of its registers (docs/design.md, The merge pass).
__attribute__((noinline)) void mergePair(MergePass& p, size_t i, size_t j) {
    const bool iGreater = p.vapor[i] > p.vapor[j];  // at equal vapor the later body is greater
    const size_t g = iGreater ? i : j;
    const size_t f = iGreater ? j : i;
    const float dx = p.x[g] - p.x[f];
    const float dy = p.y[g] - p.y[f];
    const float d2 = dx * dx + dy * dy;
    // When d2 clearly exceeds the square of both thresholds d is compared
    // with, the square root cannot fall below either and the pair changes
    // nothing; a NaN threshold is dropped by max.
    const float rG = p.radius[g];
    const float rF = p.radius[f];
    const float limit = std::max(rG, rG + rF);
    if (d2 > squaredBound(limit)) {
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

namespace {

// What the rows carry from one row to the next through a pass.
template <class Scan>
struct Rows {
    typename Scan::Acc min2;  // the scans' minimum squared distance
    float total;              // the running vapor total
    uint8_t lost;             // the pass's lost flag so far
};

// Row i in full from body i + 1 on.
template <class Scan>
NIMBRO_LANES_INLINE inline void fullRow(MergePass& p, size_t i, typename Scan::Acc& min2) {
    const float ax = p.x[i];
    const float ay = p.y[i];
    for (size_t j = i + 1;; ++j) {
        j = Scan::scan(p.x, p.y, j, p.count, ax, ay, rowLimit2(p, i), min2);
        if (j >= p.count) break;
        mergePair(p, i, j);
    }
}

// Rows i .. i + n - 1 in full, row i started. The running state is copied
// in and out: vectors in memory may alias the positions, so kept in r the
// minimum would be stored on every block.
template <class Scan>
inline void fullRows(MergePass& p, size_t i, size_t n, Rows<Scan>& r) {
    typename Scan::Acc min2 = r.min2;
    float total = r.total;
    uint8_t lost = r.lost;
    for (size_t k = i; k < i + n; ++k) {
        if (k > i) startRow(p, k, total, lost);
        fullRow<Scan>(p, k, min2);
    }
    r = Rows<Scan>{min2, total, lost};
}

template <class Scan>
__attribute__((noinline)) void fullRowsOf(MergePass& p, size_t i, size_t n, Rows<Scan>& r) {
    fullRows<Scan>(p, i, n, r);
}

// The pass over the rows. Rows that meet a near pair run in FullRows, out of
// line in the scalar and AVX2 passes (fullRowsOf, fullRowsAvx2), so that
// this loop keeps its running state in registers (docs/design.md, The merge
// pass, has the measurements).
template <class Scan, void (*FullRows)(MergePass&, size_t, size_t, Rows<Scan>&)>
inline void passRows(MergePass& p) {
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    typename Scan::Acc min2 = Scan::start(std::numeric_limits<float>::infinity());
    float pairMin2 = std::numeric_limits<float>::infinity();  // the minimum of the pairs of rows taken together
    float total = p.total;
    uint8_t lost = p.lost;
    // Rows i .. i + n - 1 in full, row i started: a pair of rows that meets
    // a near pair, or the last row left alone.
    auto runNearRows = [&](size_t i, size_t n) {
        Rows<Scan> r{min2, total, lost};
        FullRows(p, i, n, r);
        min2 = r.min2;
        total = r.total;
        lost = r.lost;
    };
    size_t i = 0;
    // Rows two at a time: rows i and i + 1 meet the bodies after i + 1
    // together, each with the limit it has when row i starts. When every
    // pair of both is far (most rows), row i changes no vapor, so row i + 1
    // starts as it did and its limit is the one it would have had: both rows
    // are done. Otherwise row i runs alone, with row i + 1 after it; their
    // distances computed twice do not change a minimum.
    for (; i + 1 < count; i += 2) {
        startRow(p, i, total, lost);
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
            runNearRows(i, 2);
            continue;
        }
        startRow(p, i + 1, total, lost);
    }
    if (i < count) {
        startRow(p, i, total, lost);
        runNearRows(i, 1);
    }
    p.total = total;
    p.lost = lost;
    settleMinDistance(p, std::min(pairMin2, Scan::finish(min2)));
}

void passScalar(MergePass& p) {
    passRows<ScalarScan, fullRowsOf<ScalarScan>>(p);
}

#ifdef NIMBRO_X86
// The SSE2 pass keeps its full rows inline, where GCC's code for the far
// rows is the faster (docs/design.md, The merge pass).
void passSse2(MergePass& p) {
    passRows<Sse2Scan, fullRows<Sse2Scan>>(p);
}

// flatten: the generic rows, pairs and scans are inlined into these AVX2
// functions, except the full rows, which are kept apart and get their own.
__attribute__((target("avx2"), flatten, noinline)) void fullRowsAvx2(MergePass& p, size_t i, size_t n,
                                                                     Rows<Avx2Scan>& r) {
    fullRows<Avx2Scan>(p, i, n, r);
}

__attribute__((target("avx2"), flatten)) void passAvx2(MergePass& p) {
    passRows<Avx2Scan, fullRowsAvx2>(p);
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
    // the SSE2 pass, which gives the same results (deliberate; docs/design.md, Deliberate oddities).
    return PairScan::Sse2;
#else
    return PairScan::Scalar;
#endif
}

// The padding the vector scans read: +inf after the last body.
[[maybe_unused]] bool padded(const MergePass& p) {
    for (size_t k = 0; k < kPassPadding; ++k) {
        if (p.x[p.count + k] != std::numeric_limits<float>::infinity()) return false;
        if (p.y[p.count + k] != std::numeric_limits<float>::infinity()) return false;
    }
    return true;
}

// The far-pair skip of every row relies on this bound.
[[maybe_unused]] bool boundsEveryRadius(const MergePass& p) {
    for (size_t i = 0; i < p.count; ++i) {
        if (boundOf(p.radius[i]) > p.maxRadius) return false;
    }
    return true;
}

// Constant-initialised to the scalar pass, which gives the same answers, so
// that a pass before the dynamic selection below is still correct.
PairScan active = PairScan::Scalar;
PassFunction activeFunction = passScalar;

}  // namespace

void runMergePass(MergePass& pass) {
    NIMBRO_ASSERT(pass.count >= 1, "every pass holds the own storm");
    NIMBRO_ASSERT(padded(pass), "the vector scans read whole blocks past the last body");
    NIMBRO_ASSERT(boundsEveryRadius(pass), "maxRadius bounds every radius that is a number");
    if (runGridPass(pass, active)) return;
    activeFunction(pass);
}

PairScan bestPairScan() {
    static const PairScan best = detect();
    return best;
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

}  // namespace nimbro
