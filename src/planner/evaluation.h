// Plan evaluation: a plan's cost from a simulated future that starts at the
// bot's prediction of the present.
#pragma once

#include "model/world.h"
#include "planner/plan.h"

namespace nimbro {

// The bot's prediction of the present game state. Written only by the
// control loop; evaluation reads it through a copy.
extern WorldState predictedWorld;

// Plays the plan forward from a copy of predictedWorld and scores it:
// 30000 for a predicted loss (less the strategy's lossDelayWeight x ticks),
// 1000 + ticks for a predicted win, otherwise
// 20000 minus a merit that rewards the own storm's speed and vapor and
// penalises the other storms' vapor. Stores the cost in the plan and returns
// it. Makes no random draws.
float evaluatePlan(WindPlan& plan);

// The plan's cost, evaluating it first when its cost is negative (a NaN cost
// counts as not negative).
float costOf(WindPlan& plan);

}  // namespace nimbro
