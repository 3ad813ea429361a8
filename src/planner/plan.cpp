#include "planner/plan.h"

#include <algorithm>
#include <cmath>

#include "planner/evaluation.h"
#include "planner/strategy.h"
#include "platform/rng.h"

namespace nimbro {

namespace {

// The length of a new random wind: windLength, or with windStormShare set
// no more than what the own storm of the prediction can blow.
float randomWindLength() {
    if (activeStrategy().windStormShare > 0.0f) {
        return std::min(activeStrategy().windLength, stormWindLimit());
    }
    return activeStrategy().windLength;
}

// Wind of length randomWindLength() in the direction of a point drawn uniformly from the
// square [-1, 1) x [-1, 1): the first draw is the vertical component, the
// second the horizontal one. The one point without a direction (both draws
// exactly 0) is drawn again, so no command ever carries a non-number.
void randomDirection(WindCommand& command) {
    for (;;) {
        const float s1 = signedDraw();
        const float s2 = signedDraw();
        const float len = std::sqrt(s1 * s1 + s2 * s2);
        if (len > 0.0f) {
            const float length = randomWindLength();
            command.wx = s2 / len * length;
            command.wy = s1 / len * length;
            return;
        }
    }
}

// (r + offset) AND activeStrategy().delayMask, added without signed overflow: the generator may be
// scripted with any int.
int32_t maskedDelay(int r, int32_t offset) {
    const uint32_t sum = static_cast<uint32_t>(r) + static_cast<uint32_t>(offset);
    return static_cast<int32_t>(sum & activeStrategy().delayMask);
}

}  // namespace

WindPlan::WindPlan() {
    commands.reserve(kPlanReserve);
}

WindPlan::WindPlan(const WindPlan& other) : cost(-1.0f) {
    commands.reserve(std::max(kPlanReserve, other.commands.size()));
    commands = other.commands;
}

WindPlan& WindPlan::operator=(const WindPlan& other) {
    commands = other.commands;
    cost = -1.0f;
    return *this;
}

float stormWindLimit() {
    const float limit = activeStrategy().windStormShare * predictedWorld.own.vapor;
    return limit > 0.0f ? limit : 0.0f;  // also 0 for a vapor that is not a number
}

void limitWind(WindCommand& command, float limit) {
    const float length = std::sqrt(command.wx * command.wx + command.wy * command.wy);
    if (length <= limit) {
        return;
    }
    if (std::isfinite(length)) {
        const float scale = limit / length;  // length > limit >= 0 here
        command.wx = command.wx * scale;
        command.wy = command.wy * scale;
    } else {
        command.wx = 0.0f;
        command.wy = 0.0f;
    }
}

float uniformDraw() {
    return static_cast<float>(nextRandom() & 32767) / 32768.0f;
}

float signedDraw() {
    return 2.0f * uniformDraw() - 1.0f;
}

WindCommand randomCommand(int32_t offset) {
    WindCommand command;
    randomDirection(command);
    command.delay = maskedDelay(nextRandom(), offset);
    return command;
}

WindPlan randomPlan() {
    WindPlan plan;
    for (;;) {
        if (plan.commands.size() >= activeStrategy().minRandomCommands &&
            !(uniformDraw() < activeStrategy().continueChance)) {
            return plan;
        }
        plan.commands.push_back(randomCommand(plan.commands.empty() ? 0 : activeStrategy().laterDelayOffset));
    }
}

}  // namespace nimbro
