// World simulation: advances a state by n ticks in adaptive steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/world.h"

namespace nimbro {

// stepSize's answer for a state that has no finite step (every body at rest,
// or a quotient that is not a number or does not fit an int32): the whole
// remaining stretch is taken as one step.
inline constexpr int32_t kUnboundedStep = INT32_MAX;

// Drift of a free body over n ticks per unit of initial velocity.
struct DriftFactors {
    float kv = 1.0f;  // velocity left
    float kp = 0.0f;  // distance travelled
};

// A world state with its bodies in contiguous arrays, in body order: the own
// storm at index 0, then the storms, then the rainclouds. The simulation
// works on this form; plan evaluation keeps its working state in it so that
// no step copies or allocates once the arrays have grown to size.
struct FlatWorld {
    int32_t tick = 0;           // the game tick the state describes
    size_t storms = 0;          // bodies 1..storms are the other storms; the rest are rainclouds
    std::vector<float> x;       // centre, horizontal, per body
    std::vector<float> y;       // centre, vertical, per body
    std::vector<float> vx;      // velocity, horizontal, per body
    std::vector<float> vy;      // velocity, vertical, per body
    std::vector<float> vapor;   // mass, per body; radius = sqrt(vapor)
    float maxSpeed = 10.0f;     // as WorldState::maxSpeed
    float minDistance = 30.0f;  // as WorldState::minDistance
    uint8_t won = 0;            // as WorldState::won
    uint8_t lost = 0;           // as WorldState::lost
};

// The factors of an n-tick step (kv 1, kp 0 for n <= 0), accumulated tick by
// tick in single precision with the double-precision sum the model uses.
DriftFactors driftFactors(int32_t n);

// Ticks one step may cover from this state:
// trunc(minDistance * 7 / maxSpeed + 5) in single precision, or
// kUnboundedStep when that is not a finite value in 1..INT32_MAX.
int32_t stepSize(const WorldState& state);
int32_t stepSize(const FlatWorld& state);

// The state n ticks later (n cut at simulationHorizon; zero or negative n
// move nothing but still run walls, merges, flags and removal). The input is
// not changed.
WorldState simulate(const WorldState& state, int32_t n);

// The same as state = simulate(state, n), without copying the state.
void simulateInPlace(WorldState& state, int32_t n);

// The same on the contiguous form.
void simulateFlat(FlatWorld& state, int32_t n);

// Copies a state into the contiguous form, reusing the arrays' storage.
void flatten(const WorldState& state, FlatWorld& flat);

// Appends a raincloud at the end of the body order.
void appendRaincloud(FlatWorld& state, const CloudState& cloud);

// Pairs of bodies the merge passes have examined since the process started
// (n (n - 1) / 2 per step of n bodies), for benchmarks that report the cost
// per pair.
uint64_t pairsExamined();

}  // namespace nimbro
