// The behavioural reference of the world model and of plan evaluation.
//
// This is the straightforward form of the simulation and the evaluation,
// working on the linked lists of WorldState exactly as the model is
// described: one step at a time, every pair of bodies in body order. The
// evaluation reads every constant and rule from the strategy record played
// (activeStrategy()) and moves the other storms after each step in its own
// plain form, reading the opponent model (opponentModel) as the bot's does,
// so that every shipped strategy can be checked. The bot never runs it. The
// tests compare the bot's fast simulation and evaluation against it bit for
// bit, and the benchmarks measure both side by side. Keep it simple and
// change it only with the model: any change here changes what "correct"
// means for the fast path.
#pragma once

#include <cstdint>

#include "model/world.h"
#include "planner/plan.h"

namespace nimbro {

// Ticks one step may cover: trunc(minDistance * 7 / maxSpeed + 5) in single
// precision, or INT32_MAX when that is not a finite value in 1..INT32_MAX.
int32_t referenceStepSize(const WorldState& state);

// The state n ticks later, cut at simulationHorizon. The input is unchanged.
WorldState referenceSimulate(const WorldState& state, int32_t n);

// The plan's cost from a copy of predictedWorld under the active strategy
// and opponentModel, stored in the plan.
float referenceEvaluatePlan(WindPlan& plan);

}  // namespace nimbro
