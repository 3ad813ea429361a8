/*
 * Turns elapsed time into a count of due ticks and hands the front plan's commands that fall
 * within it to a callback. In a planning pass, withinBudget gates the work, dueTicks gives the
 * allowance, oneWindDueTicks may lower it, and executeBestPlan spends it. The delays spent add up
 * in the caller's consumedTicks, which the caller passes on to evolvePopulation and then clears.
 * Tick sums are formed in 64 bits and saturate at the int32 limits.
 */
#include "control/timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "planner/strategy.h"

namespace nimbro {

namespace {

constexpr float kMillisToSeconds = 0.001f;
constexpr int32_t kHorizonMargin = 500;  // ticks a simulation may look ahead

constexpr int64_t kTickMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kTickMax = std::numeric_limits<int32_t>::max();

int32_t clampTicks(int64_t ticks) {
    if (ticks < kTickMin) return static_cast<int32_t>(kTickMin);
    if (ticks > kTickMax) return static_cast<int32_t>(kTickMax);
    return static_cast<int32_t>(ticks);
}

// Truncation toward zero of a float tick count; the conversion itself would
// be undefined for a NaN or for values outside the int32 range.
int32_t truncateTicks(float ticks) {
    if (std::isnan(ticks)) return 0;
    // 2^31 is tested with >= because INT32_MAX has no exact float; -2^31 is exact and fits, so the
    // lower test is strict.
    if (ticks >= 2147483648.0f) return static_cast<int32_t>(kTickMax);
    if (ticks < -2147483648.0f) return static_cast<int32_t>(kTickMin);
    return static_cast<int32_t>(ticks);
}

}  // namespace

float elapsedSeconds(int32_t reading, int32_t syncClock) {
    // Unsigned subtraction survives a wrapped clock: reading -2147483647 after syncClock
    // 2147483647 gives 2 ms.
    const auto millis = static_cast<int32_t>(static_cast<uint32_t>(reading) - static_cast<uint32_t>(syncClock));
    return static_cast<float>(millis) * kMillisToSeconds;
}

bool withinBudget(float elapsed) {
    return static_cast<double>(elapsed) < activeStrategy().planningBudget;
}

int32_t dueTicks(float elapsed, float ticksPerSecond, int32_t predictedTick, int32_t receivedTick) {
    // The prediction's lead is already simulated, so it is deducted: 0.5 s at 70 ticks per second
    // with a lead of 10 leaves 25. A larger lead makes the result negative.
    const float lead = static_cast<float>(static_cast<int64_t>(predictedTick) - receivedTick);
    return truncateTicks(elapsed * ticksPerSecond - lead);
}

void executeDueCommands(std::vector<WindCommand>& currentPlan, int32_t dueTicks, int32_t& consumedTicks,
                        const std::function<void(const WindCommand&)>& execute) {
    // Strictly below dueTicks (deliberate; docs/design.md, Deliberate oddities).
    while (!currentPlan.empty() && currentPlan.front().delay < dueTicks) {
        const WindCommand command = currentPlan.front();
        execute(command);
        // Each delay counts from the command before it: with 10 due and delays 4, 5, 3, two are
        // sent, leaving 1 due and 9 consumed.
        consumedTicks = addConsumed(consumedTicks, command.delay);
        // The planner makes no negative delay; one would raise dueTicks.
        dueTicks = clampTicks(static_cast<int64_t>(dueTicks) - command.delay);
        currentPlan.erase(currentPlan.begin());
    }
}

size_t executeBestPlan(Population& population, int32_t dueTicks, int32_t& consumedTicks,
                       const std::function<void(const WindCommand&)>& execute) {
    if (population.plans.empty()) {
        return 0;
    }
    // A copy is drained, so the population stays unchanged until the number sent is known.
    std::vector<WindCommand> currentPlan = population.plans.front().commands;
    const size_t planned = currentPlan.size();
    executeDueCommands(currentPlan, dueTicks, consumedTicks, execute);
    const size_t sent = planned - currentPlan.size();
    removeSentCommands(population, sent);
    return sent;
}

int32_t horizonAfter(int32_t tick) {
    return clampTicks(static_cast<int64_t>(tick) + kHorizonMargin);
}

int32_t tickGap(int32_t to, int32_t from) {
    return clampTicks(static_cast<int64_t>(to) - from);
}

int32_t addConsumed(int32_t consumedTicks, int64_t ticks) {
    // Compared before adding, so the sum itself cannot overflow.
    if (ticks > kTickMax - consumedTicks) return static_cast<int32_t>(kTickMax);
    if (ticks < kTickMin - consumedTicks) return static_cast<int32_t>(kTickMin);
    return static_cast<int32_t>(consumedTicks + ticks);
}

int32_t oneWindDueTicks(int32_t dueTicks, const Population& population, int64_t serverTick, int64_t lastWindTick) {
    if (serverTick <= lastWindTick) return std::min(dueTicks, int32_t{1});
    if (population.plans.empty() || population.plans.front().commands.empty()) return dueTicks;
    const int64_t first = population.plans.front().commands.front().delay;
    // One above the first delay is the least that passes the strict test: delay 4 with 10 due
    // gives 5, and 1 remains after sending.
    return static_cast<int32_t>(std::min<int64_t>(dueTicks, first + 1));
}

}  // namespace nimbro
