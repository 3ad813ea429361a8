#include "planner/mutation.h"

#include <cmath>
#include <limits>

#include "platform/rng.h"

namespace {

constexpr float kDelete = 0.1f;        // chance to delete one command
constexpr float kTimingBand = 0.2f;    // u below: timing change
constexpr float kJitterBand = 0.4f;    // u below: jitter
constexpr float kRotationBand = 0.6f;  // u below: rotation
constexpr float kShrinkBand = 0.8f;    // u below: shrink; above: no change
constexpr int32_t kMinLaterDelay = 16; // floor of every delay but the first after a timing change

// Delays are int32; sums that would leave its range stop at its bounds
// instead of overflowing. Inside the range the value is the plain sum.
int32_t clampedDelay(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void changeLength(WindPlan& plan) {
    const size_t n = plan.commands.size();
    // The insertion weight grows as the plan gets shorter than 8.
    const float pInsert = n < 8 ? static_cast<float>(0.02 * static_cast<double>(8 - n)) : 0.02f;
    const float u = uniformDraw();
    if (u < kDelete && n > 0) {
        const size_t k = static_cast<uint32_t>(nextRandom()) % n;
        // The next command takes over the deleted one's delay, so every later
        // command keeps its time.
        if (k + 1 < n) {
            WindCommand& next = plan.commands[k + 1];
            next.delay = clampedDelay(static_cast<int64_t>(next.delay) + plan.commands[k].delay);
        }
        plan.commands.erase(plan.commands.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (u < pInsert + kDelete) {
        plan.commands.push_back(randomCommand(32));
    }
}

void changeCommand(WindCommand& command, bool first) {
    const float u = uniformDraw();
    if (u < kTimingBand) {
        // -16 to +47 ticks; only the first command may end below the floor.
        const int r = nextRandom();
        command.delay = clampedDelay(static_cast<int64_t>(command.delay) + (r & 63) - 16);
        if (!first && command.delay < kMinLaterDelay) {
            command.delay = kMinLaterDelay;
        }
    } else if (u < kJitterBand) {
        command.wx = command.wx + 20.0f * signedDraw();
        command.wy = command.wy + 20.0f * signedDraw();
    } else if (u < kRotationBand) {
        const float a = 0.5f * signedDraw();  // radians, [-0.5, 0.5)
        const float co = static_cast<float>(std::cos(static_cast<double>(a)));
        const float si = static_cast<float>(std::sin(static_cast<double>(a)));
        const float wx = command.wx;
        const float wy = command.wy;
        command.wx = co * wx - si * wy;
        command.wy = si * wx + co * wy;
    } else if (u < kShrinkBand) {
        // f in (0.5, 1.5], so the wind keeps a quarter to three quarters.
        const float f = 1.5f - uniformDraw();
        command.wx = command.wx * f * 0.5f;
        command.wy = command.wy * f * 0.5f;
    }
}

}  // namespace

WindPlan& mutatePlan(WindPlan& plan) {
    changeLength(plan);
    for (size_t i = 0; i < plan.commands.size(); ++i) {
        changeCommand(plan.commands[i], i == 0);
    }
    plan.cost = -1.0f;
    return plan;
}
