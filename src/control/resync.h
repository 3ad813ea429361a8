// The resynchronisation rules of the control loop: the tick-rate estimate,
// the drift test that decides whether the prediction survives a state
// request, and the replacement of a rejected prediction. Tick sums saturate
// as in control/timing.h.
#pragma once

#include <cstdint>

#include "model/world.h"

namespace nimbro {

// The smoothed tick rate after a resynchronisation:
// (receivedTick - lastSyncTick) * (1 - 0.8) / elapsed + ticksPerSecond * 0.8,
// in single precision, with 1 - 0.8 formed in single precision (0.19999999).
float smoothTickRate(float ticksPerSecond, int32_t receivedTick, int32_t lastSyncTick, float elapsed);

// The drift test. True (the prediction is rejected) when the own storm of
// expected and received lies more than 5.0 apart, the other storms differ in
// number, any pair of them (in list order) lies more than 5.0 apart, or the
// server leads the prediction by more than 1.5 s at ticksPerSecond
// ((received.tick - predictedTick) / ticksPerSecond > 1.5). A prediction
// ahead of the server is never rejected for its lead.
bool predictionRejected(const WorldState& expected, const WorldState& received, int32_t predictedTick,
                        float ticksPerSecond);

// Replaces a rejected prediction by the server's state: consumedTicks takes
// the jump (received.tick - predicted.tick, negative when the prediction was
// ahead), predicted becomes a copy of received, and simulationHorizon moves
// to its tick + 500.
void acceptServerState(WorldState& predicted, const WorldState& received, int32_t& consumedTicks);

}  // namespace nimbro
