// Wind plans: timed sequences of wind commands, and their random generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbro {

// One timed wind command.
struct WindCommand {
    int32_t delay = 0;  // ticks to wait: the first command from the plan's start tick, the others from the last one
    float wx = 0.0f;    // wind, horizontal component (vapor units; its length is what the storm pays)
    float wy = 0.0f;    // wind, vertical component
};

// One individual of the planner's population.
//
// Copying a plan (construction or assignment from another plan) copies the
// commands only and leaves the copy unevaluated (cost -1): a copy is a new
// candidate whose score must be earned again. Moving keeps the cost, since
// nothing is duplicated. The population's record of its best plan is the one
// place that carries the cost along, explicitly.
struct WindPlan {
    float cost = -1.0f;                 // lower is better; any negative value: not evaluated
    std::vector<WindCommand> commands;  // in the order they are sent

    WindPlan();
    WindPlan(const WindPlan& other);
    WindPlan& operator=(const WindPlan& other);
    WindPlan(WindPlan&& other) noexcept = default;
    WindPlan& operator=(WindPlan&& other) noexcept = default;
    ~WindPlan() = default;
};

// Commands a new plan has room for before it grows.
inline constexpr size_t kPlanReserve = 8;

// u = (r AND 32767) / 32768 from the next generator value r: exact, in [0, 1).
float uniformDraw();

// 2u - 1 from one uniformDraw: exact, in [-1, 1).
float signedDraw();

// windStormShare x the own storm's vapor in predictedWorld, not below 0 (0
// also when that is not a number): the longest wind the planner makes when
// the strategy's windStormShare is set (above 0).
float stormWindLimit();

// Shortens the command's wind to length limit (0 or more; its direction kept) when it
// is longer, or not a number (then it becomes (0, 0)).
void limitWind(WindCommand& command, float limit);

// A command of the strategy's windLength (with windStormShare set, at most
// stormWindLimit()) in a random direction, with
// delay = (r + offset) AND delayMask for a third, raw generator value r.
WindCommand randomCommand(int32_t offset);

// A new, unevaluated plan of the strategy's minRandomCommands commands plus
// a run of further ones, each added with probability continueChance; every
// command but the first with the offset laterDelayOffset.
WindPlan randomPlan();

}  // namespace nimbro
