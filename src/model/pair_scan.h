// Pair scan: the far-pair test of the merge pass, several pairs at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// The instruction sets the scan can use. Every one gives the same answer:
// each lane does the same IEEE single-precision operations as the scalar
// test, in the same order, without fused multiply-add.
enum class PairScan : uint8_t {
    Scalar,  // one pair at a time
    Sse2,    // 4 pairs at a time; every x86-64 processor has it
    Avx2,    // 8 pairs at a time, where the processor supports it
};

// The widest scan this processor runs.
PairScan bestPairScan();

// The scan in use; bestPairScan() unless usePairScan chose another.
PairScan activePairScan();

// Selects the scan (tests use it to check every one on one machine). A scan
// the processor cannot run falls back to bestPairScan().
void usePairScan(PairScan scan);

// The first index j in [from, to) for which (ax - x[j])^2 + (ay - y[j])^2,
// formed in single precision as dx * dx + dy * dy, is not greater than
// limit2 (a NaN distance is not greater), or `to` when there is none.
size_t findNearPair(const float* x, const float* y, size_t from, size_t to, float ax, float ay, float limit2);
