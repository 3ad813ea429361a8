/*
 * Corrects the control loop's tick-rate estimate and decides whether its prediction survives a
 * state request. Drift is judged on a prediction already advanced to the received tick, lag on the
 * tick of the one not advanced. Replacing the prediction also moves the shared simulationHorizon.
 */
#include "control/resync.h"

#include <cmath>
#include <cstdint>

#include "control/timing.h"

namespace nimbro {

namespace {

constexpr float kOldRateWeight = 0.8f;                   // weight of the previous tick-rate estimate
constexpr float kNewRateWeight = 1.0f - kOldRateWeight;  // 0.19999999 in single precision
constexpr float kDriftTolerance = 5.0f;                  // field units
constexpr float kLagLimit = 1.5f;                        // seconds the server may lead

float distance(const CloudState& a, const CloudState& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// A previous rate of 70 with 160 ticks in 2 s gives 80 * 0.2 + 70 * 0.8, about 72.
float smoothTickRate(float ticksPerSecond, int32_t receivedTick, int32_t lastSyncTick, float elapsed) {
    const float ticks = static_cast<float>(static_cast<int64_t>(receivedTick) - lastSyncTick);
    return ticks * kNewRateWeight / elapsed + ticksPerSecond * kOldRateWeight;
}

bool predictionRejected(const WorldState& expected, const WorldState& received, int32_t predictedTick,
                        float ticksPerSecond) {
    if (distance(expected.own, received.own) > kDriftTolerance) return true;
    if (expected.storms.size() != received.storms.size()) return true;
    // The sizes are equal here, so testing r alone for the end keeps e valid too.
    auto e = expected.storms.begin();
    for (auto r = received.storms.begin(); r != received.storms.end(); ++r, ++e) {
        if (distance(*e, *r) > kDriftTolerance) return true;
    }
    const float lag = static_cast<float>(static_cast<int64_t>(received.tick) - predictedTick) / ticksPerSecond;
    return lag > kLagLimit;
}

void acceptServerState(WorldState& predicted, const WorldState& received, int32_t& consumedTicks) {
    // The jump is taken before the copy; afterwards both ticks are equal and it would be 0.
    consumedTicks = addConsumed(consumedTicks, static_cast<int64_t>(received.tick) - predicted.tick);
    predicted = received;
    simulationHorizon = horizonAfter(predicted.tick);
}

}  // namespace nimbro
