// The one guard of the process-wide state that the model and the planner
// keep (docs/design.md, Process-wide state): every fixture that calls them
// holds one, so that no test sees what another left behind, also when a
// failed assertion ends a test early. Header-only: a test that includes it
// links the planner, which holds the prediction and the evaluator hook.
#pragma once

#include <cstdint>

#include "model/broad_phase.h"
#include "model/merge_pass.h"
#include "model/world.h"
#include "planner/evaluation.h"
#include "planner/evaluation_testing.h"
#include "planner/opponents.h"
#include "planner/strategy.h"
#include "platform/rng.h"

namespace nimbro {

// On construction: saves the prediction, the horizon, the chosen scan, the
// strategy record and the opponent model, then sets the horizon (far off by default) and seeds
// the generator.
// On destruction: puts the prediction, the horizon, the scan, the strategy
// and the opponent model back, the
// grid's threshold and large-body count to their defaults, the bot's own
// evaluation back in place, and seeds the generator with 1, its seed at
// start-up, which also drops scripted values a test left unused.
struct ProcessStateGuard {
    static constexpr int32_t kFarHorizon = 1000000;  // beyond every tick the tests reach

    explicit ProcessStateGuard(int32_t horizon = kFarHorizon, uint32_t seed = 1)
        : savedWorld(predictedWorld),
          savedHorizon(simulationHorizon),
          savedScan(activePairScan()),
          savedStrategy(activeStrategy()),
          savedOpponents(opponentModel) {
        simulationHorizon = horizon;
        seedRandom(seed);
    }
    ~ProcessStateGuard() {
        predictedWorld = savedWorld;
        simulationHorizon = savedHorizon;
        usePairScan(savedScan);
        useStrategy(savedStrategy);
        opponentModel = savedOpponents;
        useBroadPhaseFrom(kBroadPhaseBodies, kLargeBodies);
        usePlanEvaluator(nullptr);
        seedRandom(1);
    }
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

    WorldState savedWorld;         // predictedWorld on construction
    int32_t savedHorizon;          // simulationHorizon on construction
    PairScan savedScan;            // the scan in use on construction
    Strategy savedStrategy;        // the record played on construction
    OpponentModel savedOpponents;  // opponentModel on construction
};

}  // namespace nimbro
