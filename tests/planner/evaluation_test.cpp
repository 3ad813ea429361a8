#include "planner/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/simulation.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

using Evaluation = PlannerTest;

// The other storms grow by (1 + 0.000125 m) per step of m ticks.
double grown(double vapor, std::initializer_list<double> steps) {
    for (double m : steps) vapor *= 1.0 + 0.000125 * m;
    return vapor;
}

}  // namespace

TEST_F(Evaluation, WinInTheFirstStepCosts1000AndALaterWinAddsTheTicks) {
    predictedWorld = lonelyWorld();
    WindPlan empty;
    EXPECT_EQ(evaluatePlan(empty), 1000.0f);
    EXPECT_EQ(empty.cost, 1000.0f);
    WindPlan delayed = planOf({command(300, 30.0f, 40.0f)});
    EXPECT_EQ(evaluatePlan(delayed), 1000.0f);

    // A small raincloud flies into the own storm during the second step
    // (9 ticks, then 12); the win counts the 9 ticks before that step.
    WorldState w;
    w.own = body(100.0f, 360.0f, 0.0f, 0.0f, 100.0f);
    w.rainclouds.push_back(body(1000.0f, 360.0f, 0.0f, 0.0f, 99.0f));
    w.rainclouds.push_back(body(200.0f, 360.0f, -50.0f, 0.0f, 2.0f));
    w.maxSpeed = 50.0f;
    w.minDistance = 30.0f;
    ASSERT_EQ(stepSize(w), 9);
    predictedWorld = w;
    WindPlan plan;
    EXPECT_EQ(evaluatePlan(plan), 1009.0f);
}

TEST_F(Evaluation, LossCosts30000) {
    WorldState w;
    w.own = body(100.0f, 100.0f, 0.0f, 0.0f, 25.0f);
    w.storms.push_back(body(105.0f, 100.0f, 0.0f, 0.0f, 100.0f));
    predictedWorld = w;
    WindPlan plan = planOf({command(0, 3.0f, 4.0f)});
    EXPECT_EQ(evaluatePlan(plan), 30000.0f);
    EXPECT_EQ(plan.cost, 30000.0f);
}

TEST_F(Evaluation, EmptyPlanIsScoredOnTheTailFromTheStartingStepSize) {
    // One tail step of 26 ticks (the starting state's step); after it
    // nothing moves, the next step is unbounded and ends the tail at once.
    predictedWorld = restingWorld();
    WindPlan plan;
    const double average = (100.0 + 26 * 100.0) / 26;  // A / E
    const double h = average + 1.2 * 100.0 - 1.4 * 2 * grown(60.0, {26});
    EXPECT_NEAR(evaluatePlan(plan), 20000.0 - h, 2e-3);
}

TEST_F(Evaluation, TailCarriesTheStepLengthComputedBeforeTheLastCommand) {
    // Delay 20 fits one step (26). The tail then takes the 26 computed
    // before that step, not the unbounded length of the state after it.
    predictedWorld = restingWorld();
    WindPlan plan = planOf({command(20)});
    const double average = (100.0 + 46 * 100.0) / 46;
    const double h = average + 1.2 * 100.0 - 1.4 * 2 * grown(60.0, {20, 26});
    EXPECT_NEAR(evaluatePlan(plan), 20000.0 - h, 2e-3);

    // The wind is applied to the working copy: the storm pays 5 vapor and
    // gains speed, which changes the score.
    WindPlan windy = planOf({command(20, 3.0f, 4.0f)});
    const float windyCost = evaluatePlan(windy);
    EXPECT_NE(windyCost, evaluatePlan(plan));
    EXPECT_LT(windyCost, 30000.0f);
}

TEST_F(Evaluation, NegativeDelayStepsBackAndTheAverageIsGuardedAtZeroTicks) {
    predictedWorld = restingWorld();
    // A step of -5 ticks counts as it comes: E = -5 + 26, A = 100 - 500 + 2600.
    WindPlan back = planOf({command(-5)});
    const double h = 2200.0 / 21 + 1.2 * 100.0 - 1.4 * 2 * grown(60.0, {-5, 26});
    EXPECT_NEAR(evaluatePlan(back), 20000.0 - h, 2e-3);

    // -26 then 26: no time has passed at the score; the average counts 0.
    WindPlan none = planOf({command(-26)});
    const double h0 = 1.2 * 100.0 - 1.4 * 2 * grown(60.0, {-26, 26});
    const float cost = evaluatePlan(none);
    EXPECT_TRUE(std::isfinite(cost));
    EXPECT_NEAR(cost, 20000.0 - h0, 2e-3);
}

TEST_F(Evaluation, UnboundedStepsDoNotOverflowTheTickSums) {
    // Delay 1000 is split into 26 and 974; after the first step nothing
    // moves, so the tail step is INT32_MAX ticks, far beyond the horizon. Its length still counts in E and A and grows
    // the other storms.
    predictedWorld = restingWorld();
    simulationHorizon = 1000;
    WindPlan plan = planOf({command(1000)});
    const double m = std::numeric_limits<int32_t>::max();
    const double e = 1000.0 + m;
    const double a = 100.0 + 1000.0 * 100.0 + m * 100.0;
    const double h = a / e + 1.2 * 100.0 - 1.4 * 2 * grown(60.0, {26, 974, m});
    EXPECT_NEAR(evaluatePlan(plan), 20000.0 - h, std::abs(20000.0 - h) * 1e-6);
}

TEST_F(Evaluation, SameWorldSamePlanSameCostAndThePredictionStaysIntact) {
    const WorldState w = busyWorld();
    predictedWorld = w;
    seedRandom(99);
    for (int p = 0; p < 10; ++p) {
        WindPlan plan = randomPlan();
        const float first = evaluatePlan(plan);
        EXPECT_EQ(evaluatePlan(plan), first);
    }
    EXPECT_EQ(predictedWorld.tick, w.tick);
    EXPECT_EQ(predictedWorld.own.x, w.own.x);
    EXPECT_EQ(predictedWorld.own.vapor, w.own.vapor);
    EXPECT_EQ(predictedWorld.rainclouds.size(), w.rainclouds.size());
    EXPECT_EQ(predictedWorld.storms.front().vapor, 60.0f);
}

TEST_F(Evaluation, CostOfEvaluatesOnlyPlansWithoutACost) {
    predictedWorld = lonelyWorld();
    WindPlan unscored;
    unscored.cost = -3.0f;
    EXPECT_EQ(costOf(unscored), 1000.0f);
    EXPECT_EQ(unscored.cost, 1000.0f);

    WindPlan scored;
    scored.cost = 7.0f;
    EXPECT_EQ(costOf(scored), 7.0f);
    WindPlan zero;
    zero.cost = 0.0f;
    EXPECT_EQ(costOf(zero), 0.0f);
    WindPlan notANumber;
    notANumber.cost = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(costOf(notANumber)));
}

TEST_F(Evaluation, NegativeCostIsStoredAndEvaluatedAgainByCostOf) {
    // A huge own storm in an open game: h far above 20000.
    predictedWorld = hugeOwnStormWorld();
    WindPlan plan;
    const float cost = evaluatePlan(plan);
    EXPECT_LT(cost, 0.0f);
    EXPECT_EQ(plan.cost, cost);

    // Still unevaluated for costOf: a changed prediction gives a new cost.
    predictedWorld = lonelyWorld();
    EXPECT_EQ(costOf(plan), 1000.0f);
}

}  // namespace nimbro
