// Plan evaluation: a plan's cost from a simulated future that starts at the
// bot's prediction of the present.
#pragma once

#include "model/world.h"
#include "planner/plan.h"

namespace nimbro {

// The bot's prediction of the present game state. Written only by the
// control loop; evaluation reads it through a copy.
extern WorldState predictedWorld;

// Plays the plan forward from a copy of predictedWorld and scores it with
// the strategy's constants: lostCost for a predicted loss (less
// lossDelayWeight x ticks), wonBase + ticks for a predicted win, otherwise
// openBase minus a merit that rewards the own storm's speed and vapor and
// penalises the other storms' vapor (planner/strategy.h has the merit).
// Stores the cost in the plan and returns it. Makes no random draws.
float evaluatePlan(WindPlan& plan);

// The plan's cost, evaluating it first when its cost is negative (a NaN cost
// counts as not negative).
float costOf(WindPlan& plan);

}  // namespace nimbro
