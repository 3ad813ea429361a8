// World simulation: advances a state by n ticks in adaptive steps.
#pragma once

#include <cstdint>

#include "model/world.h"

// stepSize's answer for a state that has no finite step (every body at rest,
// or a quotient that is not a number or does not fit an int32): the whole
// remaining stretch is taken as one step.
inline constexpr int32_t kUnboundedStep = INT32_MAX;

// Drift of a free body over n ticks per unit of initial velocity.
struct DriftFactors {
    float kv = 1.0f;  // velocity left
    float kp = 0.0f;  // distance travelled
};

// The factors of an n-tick step (kv 1, kp 0 for n <= 0), accumulated tick by
// tick in single precision with the double-precision sum the model uses.
DriftFactors driftFactors(int32_t n);

// Ticks one step may cover from this state:
// trunc(minDistance * 7 / maxSpeed + 5) in single precision, or
// kUnboundedStep when that is not a finite value in 1..INT32_MAX.
int32_t stepSize(const WorldState& state);

// The state n ticks later (n cut at simulationHorizon; zero or negative n
// move nothing but still run walls, merges, flags and removal). The input is
// not changed.
WorldState simulate(const WorldState& state, int32_t n);

// The same as state = simulate(state, n), without copying the bodies: for
// callers that discard the earlier state, such as plan evaluation.
void simulateInPlace(WorldState& state, int32_t n);
