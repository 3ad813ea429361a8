// Grid broad phase of the merge pass: in crowded passes each row meets only
// the later bodies near enough to matter, found on a uniform grid, with the
// same results as the scan of every pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/merge_pass.h"

namespace nimbro {

// Passes of at least this many bodies meet only the pairs near enough to
// matter, found on a grid; smaller ones scan every pair. Measured: the
// vector scan of every pair costs about 0.2 ns a pair, a grid row about
// 140 ns, so the grid wins only from about two thousand bodies.
inline constexpr size_t kBroadPhaseBodies = 2048;

// At most this many of a grid pass's largest bodies are met by every row;
// the grid's cells are sized for the others.
inline constexpr size_t kLargeBodies = 8;

// Runs the pass through the grid, with `scan` for the rows it runs in full,
// when the pass has enough bodies and a grid can thin its pairs out; returns
// false, having changed nothing, otherwise.
bool runGridPass(MergePass& pass, PairScan scan);

// Sets the body count from which passes use the grid and the number of
// largest bodies it meets in every row (tests use it to run small worlds
// through it); kBroadPhaseBodies and kLargeBodies by default.
void useBroadPhaseFrom(size_t bodies, size_t largeBodies = kLargeBodies);

// Passes that have gone through the grid since the process started.
uint64_t gridPasses();

// Grid passes whose distance minimum needed every pair (no pair met was
// provably the closest), since the process started.
uint64_t fullMinimumPasses();

}  // namespace nimbro
