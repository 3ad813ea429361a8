#include "planner/plan.h"

#include <algorithm>
#include <cmath>

#include "planner/strategy.h"
#include "platform/rng.h"

namespace {

// Wind of length kWindLength in the direction of a point drawn uniformly from the
// square [-1, 1) x [-1, 1): the first draw is the vertical component, the
// second the horizontal one. The one point without a direction (both draws
// exactly 0) is drawn again, so no command ever carries a non-number.
void randomDirection(WindCommand& command) {
    for (;;) {
        const float s1 = signedDraw();
        const float s2 = signedDraw();
        const float len = std::sqrt(s1 * s1 + s2 * s2);
        if (len > 0.0f) {
            command.wx = s2 / len * kWindLength;
            command.wy = s1 / len * kWindLength;
            return;
        }
    }
}

// (r + offset) AND kDelayMask, added without signed overflow: the generator may be
// scripted with any int.
int32_t maskedDelay(int r, int32_t offset) {
    const uint32_t sum = static_cast<uint32_t>(r) + static_cast<uint32_t>(offset);
    return static_cast<int32_t>(sum & kDelayMask);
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
        if (plan.commands.size() >= kMinRandomCommands && !(uniformDraw() < kContinue)) {
            return plan;
        }
        plan.commands.push_back(randomCommand(plan.commands.empty() ? 0 : kLaterDelayOffset));
    }
}
