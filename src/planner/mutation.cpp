#include "planner/mutation.h"

#include <cmath>
#include <limits>

#include "planner/plan.h"
#include "planner/strategy.h"
#include "platform/rng.h"

namespace nimbro {

namespace {

// Delays are int32; sums that would leave its range stop at its bounds
// instead of overflowing. Inside the range the value is the plain sum.
int32_t clampedDelay(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void changeLength(WindPlan& plan) {
    const size_t n = plan.commands.size();
    // The insertion weight grows as the plan gets shorter than insertFullLength.
    const float pInsert = n < activeStrategy().insertFullLength
                              ? static_cast<float>(activeStrategy().insertPerMissing *
                                                   static_cast<double>(activeStrategy().insertFullLength - n))
                              : activeStrategy().insertLeast;
    const float u = uniformDraw();
    if (u < activeStrategy().deleteChance && n > 0) {
        const size_t k = static_cast<uint32_t>(nextRandom()) % n;
        // The next command takes over the deleted one's delay, so every later
        // command keeps its time.
        if (k + 1 < n) {
            WindCommand& next = plan.commands[k + 1];
            next.delay = clampedDelay(static_cast<int64_t>(next.delay) + plan.commands[k].delay);
        }
        plan.commands.erase(plan.commands.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (u < pInsert + activeStrategy().deleteChance) {
        plan.commands.push_back(randomCommand(activeStrategy().laterDelayOffset));
    }
}

void changeCommand(WindCommand& command, bool first) {
    const float u = uniformDraw();
    if (u < activeStrategy().timingBand) {
        // A change of -timingBack to timingMask - timingBack ticks. The
        // first command's delay counts from the present, so it stops at
        // minFirstDelay (not below 0): a command in the past would make the
        // evaluation run time backwards and the control loop send it late.
        const int r = nextRandom();
        command.delay = clampedDelay(static_cast<int64_t>(command.delay) + (r & activeStrategy().timingMask) -
                                     activeStrategy().timingBack);
        const int32_t floor = first ? activeStrategy().minFirstDelay : activeStrategy().minLaterDelay;
        if (command.delay < floor) {
            command.delay = floor;
        }
    } else if (u < activeStrategy().jitterBand) {
        command.wx = command.wx + activeStrategy().jitter * signedDraw();
        command.wy = command.wy + activeStrategy().jitter * signedDraw();
    } else if (u < activeStrategy().rotationBand) {
        const float a = activeStrategy().rotation * signedDraw();  // radians, [-rotation, rotation)
        const float co = static_cast<float>(std::cos(static_cast<double>(a)));
        const float si = static_cast<float>(std::sin(static_cast<double>(a)));
        const float wx = command.wx;
        const float wy = command.wy;
        command.wx = co * wx - si * wy;
        command.wy = si * wx + co * wy;
    } else if (u < activeStrategy().shrinkBand) {
        // f in (shrinkTop - 1, shrinkTop], so the wind keeps f x shrinkScale
        // of its length.
        const float f = activeStrategy().shrinkTop - uniformDraw();
        command.wx = command.wx * f * activeStrategy().shrinkScale;
        command.wy = command.wy * f * activeStrategy().shrinkScale;
    }
}

}  // namespace

WindPlan& mutatePlan(WindPlan& plan) {
    changeLength(plan);
    for (size_t i = 0; i < plan.commands.size(); ++i) {
        changeCommand(plan.commands[i], i == 0);
    }
    if (activeStrategy().windStormShare > 0.0f) {
        // Jitter can lengthen a wind, and the storm may have lost vapor since
        // the plan was made: no wind is left longer than the storm can blow.
        const float limit = stormWindLimit();
        for (WindCommand& command : plan.commands) {
            limitWind(command, limit);
        }
    }
    plan.cost = -1.0f;
    return plan;
}

}  // namespace nimbro
