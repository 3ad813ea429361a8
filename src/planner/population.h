// Population and evolution: the planner's steady-state genetic algorithm.
#pragma once

#include <cstdint>
#include <list>

#include "planner/plan.h"
#include "planner/strategy.h"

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

// Takes the first `sent` commands, which the control loop has just sent, out
// of the first plan of plans (the one it executed) and out of best, so that
// no command is ever sent twice. Their delays, which the control loop counts
// in consumedTicks, are added to the next command's delay: the next
// generation's time shift by those ticks takes them off again, so the next
// command keeps its own time. The changed plan is unevaluated (cost -1).
// Nothing happens when sent is 0; sent beyond the plan's length empties it.
void removeSentCommands(Population& population, size_t sent);
