// Plan mutation: one small random change of length and of each command.
#pragma once

#include "planner/plan.h"

namespace nimbro {

// Changes the plan in place and returns it, unevaluated (cost -1): at most
// one command deleted or one random command appended, then each command
// independently retimed, jittered, rotated or shrunk with probability 0.2
// each. A retimed first command ends at 0 or more ticks, every other
// retimed command at 16 or more, so delays of 0 or more stay so. Callers
// mutate a copy when the source must stay intact. With the strategy's
// windStormShare set, every wind is then at most stormWindLimit() long.
WindPlan& mutatePlan(WindPlan& plan);

}  // namespace nimbro
