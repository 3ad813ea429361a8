// The pair kernels of the merge pass, shared by the full rows and the grid
// broad phase; private to the model.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/lanes.h"
#include "model/merge_pass.h"

namespace nimbro {

// An upper bound of a radius that the far-pair bounds can add: a NaN radius
// (negative or NaN vapor) drops out of the exact limit, so it counts as 0.
inline float boundOf(float radius) {
    return radius >= 0.0f ? radius : 0.0f;
}

// The square of a pair's distance limit with a margin of 1e-4: a pair whose
// squared distance exceeds it lies clearly beyond the limit, since the
// margin dwarfs the rounding of the square, so skipping it is exact. A NaN
// limit gives a NaN bound, which skips nothing. Every far-pair test of the
// exact pair, the rows and the grid squares its limit here.
inline float squaredBound(float limit) {
    return limit * limit * 1.0001f;
}

// The start of row i: the row body's vapor joins the running total and the
// lost flag is cleared once a body of vapor above 1 is smaller than the own
// storm. The total is counted as it stands now, a deliberate oddity
// (docs/design.md, Deliberate oddities): vapor moved to an earlier body is
// missed, vapor moved to a later one is counted twice. The flags rely on it.
// The full rows and the grid start every row here.
inline void startRow(const MergePass& p, size_t i, float& total, uint8_t& lost) {
    total += p.vapor[i];
    if (p.vapor[i] > 1.0f && p.vapor[0] > p.vapor[i]) {
        lost = 0;
    }
}

// The exact pair for bodies i < j: the far-pair skip and the vapor
// transfer, in the reference's order. The distance minimum is not kept here:
// positions do not change in the pass, so it is the square root of the
// smallest squared distance over all pairs, which the scans gather.
void mergePair(MergePass& p, size_t i, size_t j);

// The square of a limit no pair of row i can exceed: the row body's radius
// plus the largest radius. Every pair's exact limit is at most this, and
// rounding is monotonic, so a pair the scan finds beyond it the exact test
// skips too. Recomputed after every exact pair, since vapor moves only there.
inline float rowLimit2(const MergePass& p, size_t i) {
    return squaredBound(boundOf(p.radius[i]) + p.maxRadius);
}

// The smallest distance below the starting 2000 (sqrt is monotonic and
// correctly rounded, so the root of the smallest square is the smallest
// root); an infinite or NaN minimum keeps the start.
inline void settleMinDistance(MergePass& p, float min2) {
    const float d = std::sqrt(min2);
    if (d < p.minDistance) p.minDistance = d;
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
//
// farTwo meets two rows with the same bodies [from, to): true when every
// squared distance of both is greater than its row's limit. It lowers the
// minimum by every distance computed and stops at the first block that is
// not far.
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

// The same scans on the lanes L (Sse2Lanes or Avx2Lanes).
template <class L>
struct LaneScan {
    using V = typename L::V;
    static constexpr size_t kWidth = L::kWidth;
    static constexpr unsigned kBlock = (1u << kWidth) - 1;  // every lane of one block far
    static constexpr unsigned kRound = (1u << (2 * kWidth)) - 1;

    // Two minima: the blocks of a round lower one each, so that their
    // updates do not wait on each other.
    struct Acc {
        V a, b;
    };
    NIMBRO_LANES_INLINE static Acc start(float min2) { return Acc{L::set1(min2), L::set1(min2)}; }
    NIMBRO_LANES_INLINE static float finish(Acc acc) { return L::lowest(L::min(acc.a, acc.b)); }

    // The squared distances of a block of bodies from (ax, ay).
    NIMBRO_LANES_INLINE static V distance2(V ax, V ay, const float* x, const float* y, size_t j) {
        const V dx = L::sub(ax, L::load(x + j));
        const V dy = L::sub(ay, L::load(y + j));
        return L::add(L::mul(dx, dx), L::mul(dy, dy));
    }

    NIMBRO_LANES_INLINE static size_t scan(const float* x, const float* y, size_t from, size_t to, float ax, float ay,
                                           float limit2, Acc& acc) {
        const V vax = L::set1(ax);
        const V vay = L::set1(ay);
        const V vlimit = L::set1(limit2);
        size_t j = from;
        // Two blocks per round: the pairs are independent, so the second
        // block's arithmetic overlaps the first one's latency. The running
        // minimum goes second, so a NaN distance leaves it alone; the
        // ordered comparison makes a NaN lane not far, as in the scalar test.
        for (; j + kWidth < to; j += 2 * kWidth) {
            const V d20 = distance2(vax, vay, x, y, j);
            const V d21 = distance2(vax, vay, x, y, j + kWidth);
            acc.a = L::min(d20, acc.a);
            acc.b = L::min(d21, acc.b);
            const unsigned far = L::mask(L::greater(d20, vlimit)) | (L::mask(L::greater(d21, vlimit)) << kWidth);
            if (far != kRound) return j + static_cast<size_t>(__builtin_ctz(~far & kRound));
        }
        if (j < to) {
            const V d2 = distance2(vax, vay, x, y, j);
            acc.a = L::min(d2, acc.a);
            const unsigned far = L::mask(L::greater(d2, vlimit));
            if (far != kBlock) return j + static_cast<size_t>(__builtin_ctz(~far & kBlock));
        }
        return to;
    }

    NIMBRO_LANES_INLINE static bool farTwo(const float* x, const float* y, size_t from, size_t to, float ax0, float ay0,
                                           float limit0, float ax1, float ay1, float limit1, Acc& acc) {
        const V vax0 = L::set1(ax0);
        const V vay0 = L::set1(ay0);
        const V vlimit0 = L::set1(limit0);
        const V vax1 = L::set1(ax1);
        const V vay1 = L::set1(ay1);
        const V vlimit1 = L::set1(limit1);
        for (size_t j = from; j < to; j += kWidth) {
            const V bx = L::load(x + j);
            const V by = L::load(y + j);
            const V dx0 = L::sub(vax0, bx);
            const V dy0 = L::sub(vay0, by);
            const V dx1 = L::sub(vax1, bx);
            const V dy1 = L::sub(vay1, by);
            const V d20 = L::add(L::mul(dx0, dx0), L::mul(dy0, dy0));
            const V d21 = L::add(L::mul(dx1, dx1), L::mul(dy1, dy1));
            acc.a = L::min(d20, acc.a);
            acc.b = L::min(d21, acc.b);
            if (L::mask(L::both(L::greater(d20, vlimit0), L::greater(d21, vlimit1))) != kBlock) return false;
        }
        return true;
    }

    NIMBRO_LANES_INLINE static size_t find(const float* x, const float* y, size_t from, size_t to, float ax, float ay,
                                           float limit2, float& min2) {
        Acc acc = start(min2);
        const size_t j = scan(x, y, from, to, ax, ay, limit2, acc);
        min2 = finish(acc);
        return j;
    }
};

using Sse2Scan = LaneScan<Sse2Lanes>;
using Avx2Scan = LaneScan<Avx2Lanes>;

#endif

}  // namespace nimbro
