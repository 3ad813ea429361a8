// Plan mutation: one small random change of length and of each command.
#pragma once

#include "planner/plan.h"

namespace nimbro {

// Changes the plan in place and returns it, unevaluated (cost -1), with the
// strategy's mutation constants: at most one command deleted (deleteChance)
// or one random command appended (insertPerMissing, insertLeast), then each
// command independently retimed, jittered, rotated or shrunk as one draw
// falls into timingBand, jitterBand, rotationBand or shrinkBand. A retimed
// first command ends at minFirstDelay or more ticks, every other retimed
// command at minLaterDelay or more, so delays of 0 or more stay so. Callers
// mutate a copy when the source must stay intact. With the strategy's
// windStormShare set, every wind is then at most stormWindLimit() long.
WindPlan& mutatePlan(WindPlan& plan);

}  // namespace nimbro
