/*
 * Finds the first body in an index range whose squared distance from a point is not above a limit,
 * testing 1, 4 or up to 16 bodies at a time. A call to findNearPair goes through a function
 * pointer to the scalar, SSE2 or AVX2 scan; the vector scans hand their leftover bodies to the
 * scalar one, so no scan reads at or past the end index. The pointer and the scan's name are
 * shared state, set together by usePairScan, which also runs once during static initialisation to
 * pick the widest scan the processor supports.
 */
#include "model/pair_scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NIMBRO_X86 1
#endif

namespace {

size_t scanScalar(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2) {
    for (size_t j = from; j < to; ++j) {
        const float dx = ax - x[j];
        const float dy = ay - y[j];
        const float d2 = dx * dx + dy * dy;
        // Negated so that a NaN distance or limit counts as near, as does equality: offsets 3 and
        // 4 give 25, which a limit of 25 does not skip.
        if (!(d2 > limit2)) return j;
    }
    // No near body, or an empty range: the end index is the answer.
    return to;
}

#ifdef NIMBRO_X86

size_t scanSse2(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2) {
    const __m128 vax = _mm_set1_ps(ax);
    const __m128 vay = _mm_set1_ps(ay);
    const __m128 vlimit = _mm_set1_ps(limit2);
    size_t j = from;
    for (; j + 4 <= to; j += 4) {
        const __m128 dx = _mm_sub_ps(vax, _mm_loadu_ps(x + j));
        const __m128 dy = _mm_sub_ps(vay, _mm_loadu_ps(y + j));
        const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
        // Ordered comparison: a NaN lane is not far, as in the scalar test.
        const int far = _mm_movemask_ps(_mm_cmpgt_ps(d2, vlimit));
        // Bit k is set when body j + k is far, so the lowest clear bit is the first near body: far
        // = 1011 in binary inverts to 0100, giving j + 2. The test before it matters, since
        // __builtin_ctz is undefined for zero.
        if (far != 0xF) return j + static_cast<size_t>(__builtin_ctz(~far & 0xF));
    }
    return scanScalar(x, y, j, to, ax, ay, limit2);
}

// Only AVX instructions are enabled here, never FMA: a fused multiply-add
// would round d2 differently from the scalar test.
__attribute__((target("avx2"))) size_t scanAvx2(const float* x, const float* y, size_t from, size_t to, float ax,
                                                float ay, float limit2) {
    const __m256 vax = _mm256_set1_ps(ax);
    const __m256 vay = _mm256_set1_ps(ay);
    const __m256 vlimit = _mm256_set1_ps(limit2);
    size_t j = from;
    // Two blocks of 8 per round: the pairs are independent, so the second
    // block's arithmetic overlaps the first one's latency.
    for (; j + 16 <= to; j += 16) {
        const __m256 dx0 = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j));
        const __m256 dy0 = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j));
        const __m256 dx1 = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j + 8));
        const __m256 dy1 = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j + 8));
        const __m256 d20 = _mm256_add_ps(_mm256_mul_ps(dx0, dx0), _mm256_mul_ps(dy0, dy0));
        const __m256 d21 = _mm256_add_ps(_mm256_mul_ps(dx1, dx1), _mm256_mul_ps(dy1, dy1));
        const unsigned far0 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d20, vlimit, _CMP_GT_OQ)));
        const unsigned far1 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d21, vlimit, _CMP_GT_OQ)));
        // The second block's bits go above the first's, keeping body order: far0 = 0xFF with far1
        // = 0xFD leaves bit 9 clear, giving j + 9.
        const unsigned far = far0 | (far1 << 8);
        if (far != 0xFFFFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFFFu));
    }
    // At most one block of 8 remains here: 29 bodies split into 16, 8 and 5 for the scalar scan.
    for (; j + 8 <= to; j += 8) {
        const __m256 dx = _mm256_sub_ps(vax, _mm256_loadu_ps(x + j));
        const __m256 dy = _mm256_sub_ps(vay, _mm256_loadu_ps(y + j));
        const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
        const unsigned far = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d2, vlimit, _CMP_GT_OQ)));
        if (far != 0xFFu) return j + static_cast<size_t>(__builtin_ctz(~far & 0xFFu));
    }
    return scanScalar(x, y, j, to, ax, ay, limit2);
}

#endif

using ScanFunction = size_t (*)(const float*, const float*, size_t, size_t, float, float, float);

ScanFunction functionOf(PairScan scan) {
#ifdef NIMBRO_X86
    if (scan == PairScan::Avx2) return scanAvx2;
    if (scan == PairScan::Sse2) return scanSse2;
#endif
    return scanScalar;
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

// Constant-initialised to the scalar scan, which gives the same answers, so
// that a scan before the dynamic selection below is still correct.
PairScan active = PairScan::Scalar;
ScanFunction activeFunction = scanScalar;

}  // namespace

PairScan bestPairScan() {
    // Detected on first use, so a call from another file's static initialiser gets the right
    // answer too.
    static const PairScan best = detect();
    return best;
}

PairScan activePairScan() {
    return active;
}

void usePairScan(PairScan scan) {
    // Relies on PairScan being declared from narrowest to widest.
    if (static_cast<uint8_t>(scan) > static_cast<uint8_t>(bestPairScan())) scan = bestPairScan();
    active = scan;
    activeFunction = functionOf(scan);
}

size_t findNearPair(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2) {
    return activeFunction(x, y, from, to, ax, ay, limit2);
}

namespace {
[[maybe_unused]] const bool widestSelected = (usePairScan(bestPairScan()), true);
}  // namespace
