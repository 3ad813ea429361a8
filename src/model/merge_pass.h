// Merge pass: every pair of bodies of one step, in body order, with the far
// pairs skipped several at a time; crowded passes go through the grid of
// model/broad_phase.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbro {

// The instruction sets the far-pair scan can use. Every one gives the same
// answer: each lane does the same IEEE single-precision operations as the
// scalar test, in the same order, without fused multiply-add.
enum class PairScan : uint8_t {
    Scalar,  // one pair at a time
    Sse2,    // 4 pairs at a time; every x86-64 processor has it
    Avx2,    // 8 pairs at a time, where the processor supports it
};

// Padding the position arrays need after the last body, filled with +inf:
// the scan reads whole blocks past the end and must find them far.
inline constexpr size_t kPassPadding = 16;

// The pass over one step's bodies. Positions do not change during the pass;
// vapor does, and the radius is kept equal to sqrt(vapor).
struct MergePass {
    const float* x = nullptr;     // centres, horizontal, body order; count + kPassPadding entries
    const float* y = nullptr;     // centres, vertical; count + kPassPadding entries
    float* vapor = nullptr;       // vapor per body, changed by the pass
    float* radius = nullptr;      // sqrt(vapor) per body, kept in step with it
    size_t count = 0;             // bodies; at least 1 (the own storm)
    float maxRadius = 0.0f;       // at least every radius that is a number (NaN radii count as 0); raised by the pass
    float minDistance = 2000.0f;  // out: smallest centre distance met, before merging
    float total = 0.0f;           // out: each body's vapor summed when its row starts
    uint8_t lost = 1;             // out: 0 once a body of vapor above 1 is smaller than the own storm
};

// Runs the pass: for each body A in order, adds its vapor to the total,
// tests it against the own storm, then meets every later body B (the
// distance minimum, then absorption or the transfer that leaves the discs
// just touching).
void runMergePass(MergePass& pass);

// The widest scan this processor runs.
PairScan bestPairScan();

// The scan in use; bestPairScan() unless usePairScan chose another.
PairScan activePairScan();

// Selects the scan (tests use it to check every one on one machine). A scan
// the processor cannot run falls back to bestPairScan().
void usePairScan(PairScan scan);

}  // namespace nimbro
