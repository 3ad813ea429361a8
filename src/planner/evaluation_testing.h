// Test hook of plan evaluation, for tests and benchmarks only: the bot never
// includes it. Kept out of planner/evaluation.h so that no program code can
// replace the evaluation by accident.
#pragma once

#include "planner/plan.h"

namespace nimbro {

// While set, evaluatePlan (and so costOf and every generation) hands each
// plan to this function instead, so that whole generations can run on
// another evaluation with the same generator state. nullptr restores the
// bot's own evaluation.
using PlanEvaluator = float (*)(WindPlan& plan);
void usePlanEvaluator(PlanEvaluator evaluator);

}  // namespace nimbro
