// Population and evolution: the planner's steady-state genetic algorithm.
#pragma once

#include <cstdint>
#include <list>

#include "planner/plan.h"
#include "planner/strategy.h"

namespace nimbro {

// The candidate plans, kept in ascending order of cost.
struct Population {
    WindPlan best;              // copy of the first plan with its cost, taken after every generation
    std::list<WindPlan> plans;  // ascending cost after seeding and after every generation
};

// Fills the empty plans list with random plans, sorts it and prints the
// best and worst cost. Leaves best untouched.
void seedPopulation(Population& population);

// One generation: drops the worst quarter, adds mutated copies of the best
// third and a quarter of fresh random plans, shifts every plan by the ticks
// the prediction advanced (and rescores them) when consumedTicks is not 0,
// sorts, trims back to the size on entry and records the best plan.
// The population must hold at least one plan (checked where invariant checks run; else an empty one is left alone).
void evolvePopulation(Population& population, int32_t consumedTicks);

// Marks every plan unevaluated (cost -1), so that the next generation, whose
// sort scores unevaluated plans, rescores them all; best keeps its cost.
void forgetCosts(Population& population);

// The first `sent` commands of the first plan of plans, which the control
// loop has just sent from it, leave every plan that holds them, so that no
// command is sent twice: copies and mutated copies of the sent plan carry the
// same commands and may become the best plan later. A copy may hold one at
// its head, or behind commands of its own that the next generation's time
// shift drops as past, which brings it to the head. Every command that blows
// a sent wind (wx and wy equal bit for bit; fresh winds come from continuous
// draws, so equal ones are copies) is taken out, whatever its delay, and its
// delay is added to the plan's next command, so that the later commands keep
// their times: the next generation's shift by the ticks sent
// (consumedTicks) then puts each plan's next command back at its own time.
// Changed plans are unevaluated (cost -1), the others keep their costs; best
// becomes a copy of the first plan. Nothing happens when sent is 0; sent
// beyond the first plan's length means all of its commands.
void removeSentCommands(Population& population, size_t sent);

}  // namespace nimbro
