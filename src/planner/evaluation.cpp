#include "planner/evaluation.h"

#include <algorithm>
#include <cmath>

#include "model/simulation.h"
#include "model/wind.h"
#include "planner/evaluation_testing.h"
#include "planner/opponents.h"
#include "planner/strategy.h"

namespace nimbro {

WorldState predictedWorld;

namespace {

// The evaluation's running state. Step lengths are summed in 64 bits: a
// state with no finite step yields steps of INT32_MAX ticks, so int32 sums
// (and the product m x speedWeight) could overflow. Wherever an int32 sum would not
// overflow the 64-bit one has the same value, so the cost is unchanged.
struct Run {
    FlatWorld& world;  // the working state, in contiguous arrays
    int64_t elapsed;   // E: ticks of all steps taken so far (requested lengths)
    float merit;       // A: own vapor at the start plus, per tick, speed x speedWeight + own vapor
    bool done;         // the plan was decided (won or lost) by the last step
    float cost;        // the decided cost when done
};

// One step of m ticks: simulate, the opponents' step, test the flags,
// accumulate.
void takeStep(Run& run, int32_t m) {
    simulateFlat(run.world, m);
    stepOpponents(run.world, m);
    if (run.world.lost) {
        run.done = true;
        const Strategy& s = activeStrategy();
        run.cost = s.lostCost;
        if (s.lossDelayWeight > 0.0) {
            const double delayed =
                static_cast<double>(s.lostCost) - s.lossDelayWeight * static_cast<double>(run.elapsed);
            run.cost = static_cast<float>(std::max(delayed, 0.0));
        }
        return;
    }
    if (run.world.won) {
        run.done = true;
        run.cost = static_cast<float>(run.elapsed) + activeStrategy().wonBase;
        return;
    }
    run.elapsed += m;
    const float vx = run.world.vx[0];
    const float vy = run.world.vy[0];
    const float speed = std::sqrt(vx * vx + vy * vy);
    // The step's speed weight m x speedWeight, multiplied as integers and then converted.
    const float weightedTicks = static_cast<float>(static_cast<int64_t>(m) * activeStrategy().speedWeight);
    run.merit = run.merit + (speed * weightedTicks + static_cast<float>(m) * run.world.vapor[0]);
}

float finish(WindPlan& plan, float cost) {
    plan.cost = cost;
    return cost;
}

// Applies the wind to the working state's own storm and appends the
// raincloud it yields.
void blow(FlatWorld& world, const WindCommand& command) {
    CloudState own{world.x[0], world.y[0], world.vx[0], world.vy[0], world.vapor[0]};
    const CloudState cloud = applyWind(own, command.wx, command.wy);
    world.x[0] = own.x;
    world.y[0] = own.y;
    world.vx[0] = own.vx;
    world.vy[0] = own.vy;
    world.vapor[0] = own.vapor;
    appendRaincloud(world, cloud);
}

PlanEvaluator evaluatorHook = nullptr;

}  // namespace

void usePlanEvaluator(PlanEvaluator evaluator) {
    evaluatorHook = evaluator;
}

float evaluatePlan(WindPlan& plan) {
    if (evaluatorHook != nullptr) {
        return evaluatorHook(plan);
    }
    // The working state lives on between evaluations so that its arrays keep
    // their storage: an evaluation allocates nothing once they have grown.
    static FlatWorld working;
    flatten(predictedWorld, working);
    startOpponents(working);
    Run run{working, 0, predictedWorld.own.vapor, false, 0.0f};

    int32_t n = 0;
    for (const WindCommand& command : plan.commands) {
        const int32_t d = command.delay;
        n = stepSize(run.world);
        int64_t k = 0;
        while (static_cast<int64_t>(d) - k > n) {
            takeStep(run, n);
            if (run.done) {
                return finish(plan, run.cost);
            }
            k += n;
            n = stepSize(run.world);
        }
        // k < d here, so the rest fits an int32.
        takeStep(run, static_cast<int32_t>(static_cast<int64_t>(d) - k));
        if (run.done) {
            return finish(plan, run.cost);
        }
        blow(run.world, command);
        // n is carried over to the tail as it stands.
    }

    if (plan.commands.empty()) {
        n = stepSize(run.world);
    }
    int64_t computed = 0;  // D: lengths computed after each tail step
    for (;;) {
        takeStep(run, n);
        if (run.done) {
            return finish(plan, run.cost);
        }
        n = stepSize(run.world);
        computed += n;
        if (computed >= activeStrategy().tailTicks) {
            break;
        }
    }

    // The average merit per tick is meaningless when no time has passed.
    // Only negative delays can bring E to 0 or below; the planner makes none,
    // but a plan from elsewhere may hold them. The average then counts as 0,
    // so such a plan gains nothing from it.
    const float average = run.elapsed > 0 ? run.merit / static_cast<float>(run.elapsed) : 0.0f;
    float h = static_cast<float>(static_cast<double>(average) +
                                 activeStrategy().ownVaporWeight * static_cast<double>(run.world.vapor[0]));
    for (size_t i = 1; i <= run.world.storms; ++i) {
        h = static_cast<float>(static_cast<double>(h) -
                               activeStrategy().stormVaporWeight * static_cast<double>(run.world.vapor[i]));
    }
    return finish(plan, activeStrategy().openBase - h);
}

float costOf(WindPlan& plan) {
    if (plan.cost < 0.0f) {
        return evaluatePlan(plan);
    }
    return plan.cost;
}

}  // namespace nimbro
