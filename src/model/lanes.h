// Lanes of the x86 vector instruction sets, for the model's own kernels
// (body pass and merge pass); private to the model. Each operation is the
// scalar IEEE single-precision operation on every lane, never fused.
#pragma once

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NIMBRO_X86 1
#endif

namespace nimbro {

// GCC's flatten inlines every call of the flattened function, and the calls
// of what it inlines, all the way down; Clang's (14) inlines only the calls
// written in the flattened function itself. The generic kernels that such a
// function reaches only through another one (the scans, the full rows) are
// marked NIMBRO_LANES_INLINE, so that Clang inlines them as well: left out
// of line they are built for the baseline instruction set, the AVX2
// operations cannot be inlined into them, and every operation on a lane
// becomes a call that passes its vectors through memory (some 30 times
// slower). GCC needs no mark, and gets none, so its code stays as it was.
#ifdef __clang__
#define NIMBRO_LANES_INLINE __attribute__((always_inline))
#else
#define NIMBRO_LANES_INLINE
#endif

#ifdef NIMBRO_X86

// Comparisons are ordered (false for NaN), as the scalar tests are. maxps
// and minps yield their second operand when the first is not greater (or
// less) or either is NaN, so a running maximum or minimum kept second skips
// NaN as the scalar tests do.
struct Sse2Lanes {
    using V = __m128;
    static constexpr size_t kWidth = 4;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float v) { return _mm_set1_ps(v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V sqrt(V a) { return _mm_sqrt_ps(a); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V less(V a, V b) { return _mm_cmplt_ps(a, b); }
    static V greater(V a, V b) { return _mm_cmpgt_ps(a, b); }
    static V atLeast(V a, V b) { return _mm_cmpge_ps(a, b); }
    static V either(V a, V b) { return _mm_or_ps(a, b); }
    static V both(V a, V b) { return _mm_and_ps(a, b); }
    static V unordered(V a, V b) { return _mm_cmpunord_ps(a, b); }
    static unsigned mask(V a) { return static_cast<unsigned>(_mm_movemask_ps(a)); }
    static float highest(V v) {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
    static float lowest(V v) {
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        v = _mm_min_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
};

// Only AVX2 is enabled here, never FMA: a fused multiply-add would round
// differently from the scalar code. The vectors travel wrapped in a record
// between the generic kernels and these functions; a kernel over these
// lanes must be called from a function with target("avx2") and flatten, so
// that all of them are inlined into it (under Clang only with
// NIMBRO_LANES_INLINE, above). Without optimisation they are not,
// and vectors passed by value between functions built for different
// instruction sets do not share a calling convention: such builds never
// choose AVX2.
struct Avx2Lanes {
    struct V {
        __m256 v;
    };
    static constexpr size_t kWidth = 8;
    __attribute__((target("avx2"))) static V load(const float* p) { return V{_mm256_loadu_ps(p)}; }
    __attribute__((target("avx2"))) static void store(float* p, V a) { _mm256_storeu_ps(p, a.v); }
    __attribute__((target("avx2"))) static V set1(float v) { return V{_mm256_set1_ps(v)}; }
    __attribute__((target("avx2"))) static V add(V a, V b) { return V{_mm256_add_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V sub(V a, V b) { return V{_mm256_sub_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V mul(V a, V b) { return V{_mm256_mul_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V sqrt(V a) { return V{_mm256_sqrt_ps(a.v)}; }
    __attribute__((target("avx2"))) static V max(V a, V b) { return V{_mm256_max_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V min(V a, V b) { return V{_mm256_min_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V less(V a, V b) { return V{_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
    __attribute__((target("avx2"))) static V greater(V a, V b) { return V{_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
    __attribute__((target("avx2"))) static V atLeast(V a, V b) { return V{_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
    __attribute__((target("avx2"))) static V either(V a, V b) { return V{_mm256_or_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V both(V a, V b) { return V{_mm256_and_ps(a.v, b.v)}; }
    __attribute__((target("avx2"))) static V unordered(V a, V b) { return V{_mm256_cmp_ps(a.v, b.v, _CMP_UNORD_Q)}; }
    __attribute__((target("avx2"))) static unsigned mask(V a) { return static_cast<unsigned>(_mm256_movemask_ps(a.v)); }
    __attribute__((target("avx2"))) static float highest(V a) {
        return Sse2Lanes::highest(_mm_max_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1)));
    }
    __attribute__((target("avx2"))) static float lowest(V a) {
        return Sse2Lanes::lowest(_mm_min_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1)));
    }
};

#endif

}  // namespace nimbro
