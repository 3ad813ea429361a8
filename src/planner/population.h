// Population and evolution: the planner's steady-state genetic algorithm.
#pragma once

#include <cstdint>
#include <list>

#include "planner/plan.h"

// The candidate plans, kept in ascending order of cost.
struct Population {
    WindPlan best;               // copy of the first plan with its cost, taken after every generation
    std::list<WindPlan> plans;   // ascending cost after seeding and after every generation
};

// Plans a population is seeded with.
inline constexpr int kPopulationSize = 35;

// Fills the empty plans list with random plans, sorts it and prints the
// best and worst cost. Leaves best untouched.
void seedPopulation(Population& population);

// One generation: drops the worst quarter, adds mutated copies of the best
// third and a quarter of fresh random plans, shifts every plan by the ticks
// the prediction advanced (and rescores them) when consumedTicks is not 0,
// sorts, trims back to the size on entry and records the best plan.
// The population must hold at least one plan.
void evolvePopulation(Population& population, int32_t consumedTicks);
