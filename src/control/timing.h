// The control loop's timing rules: the planning budget, when a planned
// command falls due, and the saturating tick arithmetic the loop and the
// resynchronisation (control/resync.h) share. Kept apart from the loop so
// that each rule can be exercised on its own.
//
// Ticks come from the server and may be anything: every tick difference is
// formed in 64 bits and every tick sum saturates at the int32 range, so no
// input can overflow. Inside the int32 range the results are those of plain
// int32 arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "model/world.h"
#include "planner/plan.h"
#include "planner/population.h"

namespace nimbro {

// Seconds from syncClock to reading (both clockMillis values), in single
// precision: the millisecond difference as float times 0.001. The difference
// is taken modulo 2^32, so it stays right across a wrap of the clock.
float elapsedSeconds(int32_t reading, int32_t syncClock);

// True while the elapsed time lies below the strategy's planningBudget
// (compared in double precision: of a budget of 0.105 s, 104 ms are
// within, 105 ms are not).
bool withinBudget(float elapsed);

// Ticks the server is estimated to be ahead of the prediction:
// elapsed * ticksPerSecond - (predictedTick - receivedTick), in single
// precision, truncated toward zero. A value that is not a number counts as 0
// (nothing falls due); values beyond the int32 range saturate.
int32_t dueTicks(float elapsed, float ticksPerSecond, int32_t predictedTick, int32_t receivedTick);

// Runs execute on each command at the front of currentPlan whose delay is
// below dueTicks (strictly), removing it from the plan; after each command
// its delay is added to consumedTicks and taken off dueTicks, so a later
// command falls due only if the time left covers it too.
void executeDueCommands(std::vector<WindCommand>& currentPlan, int32_t dueTicks, int32_t& consumedTicks,
                        const std::function<void(const WindCommand&)>& execute);

// The sending half of a planning pass, after the generation: runs the due
// commands of the population's first (best) plan through executeDueCommands
// on a copy of its commands, then takes the commands sent out of every plan
// that holds them, wherever they stand in it (removeSentCommands), so that
// no command is sent twice, also when a copy of the plan becomes the best,
// while each plan's next command keeps its time. Returns the number of
// commands sent.
size_t executeBestPlan(Population& population, int32_t dueTicks, int32_t& consumedTicks,
                       const std::function<void(const WindCommand&)>& execute);

// The due ticks a pass may use under the one-wind-per-tick rule, from the
// pass's dueTicks: while the server's estimated tick (serverTick: the
// prediction's tick + dueTicks) has not moved on since the last command
// sent (lastWindTick), only a command of delay 0 may go (at most 1);
// otherwise the best plan's first command and the commands of delay 0 right
// behind it (at most its delay + 1). Never more than dueTicks.
int32_t oneWindDueTicks(int32_t dueTicks, const Population& population, int64_t serverTick, int64_t lastWindTick);

// The latest tick a simulation may reach from a prediction at tick:
// tick + 500, saturating at INT32_MAX.
int32_t horizonAfter(int32_t tick);

// to - from, clamped to the int32 range: the tick count to simulate a state at
// tick from up to tick to.
int32_t tickGap(int32_t to, int32_t from);

// consumedTicks + ticks, saturating at the int32 range.
int32_t addConsumed(int32_t consumedTicks, int64_t ticks);

}  // namespace nimbro
