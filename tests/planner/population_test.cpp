#include "planner/population.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "planner/mutation.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

using Populations = PlannerTest;

bool sameCommands(const WindPlan& a, const WindPlan& b) {
    if (a.commands.size() != b.commands.size()) return false;
    for (size_t i = 0; i < a.commands.size(); ++i) {
        const WindCommand& x = a.commands[i];
        const WindCommand& y = b.commands[i];
        if (x.delay != y.delay || x.wx != y.wx || x.wy != y.wy) return false;
    }
    return true;
}

// Plans told apart by their first delay, each with the given cost.
Population numbered(int count, float cost) {
    Population population;
    for (int i = 0; i < count; ++i) {
        WindPlan plan = planOf({command(1000 + i, 30.0f, 40.0f), command(20 + i, -3.0f, 4.0f)});
        population.plans.push_back(plan);
        population.plans.back().cost = cost;
    }
    return population;
}

void expectAscending(const std::list<WindPlan>& plans) {
    float previous = -1.0f;
    for (const WindPlan& plan : plans) {
        EXPECT_GE(plan.cost, 0.0f);
        EXPECT_GE(plan.cost, previous);
        previous = plan.cost;
    }
}

}  // namespace

TEST_F(Populations, GenerationReplacesTheWorstQuarterWithCopiesAndFreshPlans) {
    // Every plan wins at once in this world, so all costs tie at 1000 and the
    // stable order shows where each plan went: the mutated copies first (the
    // copy of the last source first), then the survivors in their order, then
    // the fresh plans, and the list is cut back to its size on entry.
    predictedWorld = lonelyWorld();
    for (int size : {35, 4, 3, 2, 1}) {
        SCOPED_TRACE(size);
        const int removed = size / 4;
        const int parents = size / 3;
        Population population = numbered(size, 1000.0f);
        const std::vector<WindPlan> sources(population.plans.begin(), population.plans.end());

        // The draws: mutations of plans 0..T-1 in that order, then Q plans.
        seedRandom(77);
        std::vector<WindPlan> expected;
        for (int i = parents - 1; i >= 0; --i) expected.push_back(sources[i]);
        for (int i = 0; i < parents; ++i) {
            WindPlan copy = sources[i];
            expected[parents - 1 - i] = mutatePlan(copy);
        }
        for (int i = 0; i < size - removed; ++i) expected.push_back(sources[i]);
        for (int i = 0; i < removed; ++i) expected.push_back(randomPlan());
        const int after = nextRandom();
        expected.resize(size);

        seedRandom(77);
        EXPECT_EQ(printedBy([&] { evolvePopulation(population, 0); }), "");
        EXPECT_EQ(nextRandom(), after);

        ASSERT_EQ(population.plans.size(), static_cast<size_t>(size));
        size_t i = 0;
        for (const WindPlan& plan : population.plans) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(sameCommands(plan, expected[i]));
            EXPECT_EQ(plan.cost, 1000.0f);
            ++i;
        }
        EXPECT_EQ(population.best.cost, 1000.0f);
        EXPECT_TRUE(sameCommands(population.best, population.plans.front()));
    }
}

TEST_F(Populations, ShiftMovesEveryPlanForwardInTime) {
    predictedWorld = lonelyWorld();
    struct Case {
        std::vector<int32_t> delays;
        int32_t consumed;
        std::vector<int32_t> shifted;
    };
    const Case cases[] = {
        {{100, 50, 70}, 100, {0, 50, 70}},  // equal: stays, with delay 0
        {{100, 50, 70}, 120, {30, 70}},
        {{100, 50, 70}, 200, {0, 70}},  // the second is shortened, never removed
        {{100}, 150, {}},
        {{0, 50}, 5, {45}},  // a first command at 0 is due: dropped, the rest shortens the next
        {{}, 5, {}},
        {{100, 50, 70}, -30, {100, 50, 70}},  // scored again, not shifted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consumed);
        Population population;
        std::vector<WindCommand> commands;
        for (int32_t d : c.delays) commands.push_back(command(d, 30.0f, 40.0f));
        population.plans.push_back(planOf(commands));
        population.plans.front().cost = 5.0f;
        evolvePopulation(population, c.consumed);
        EXPECT_EQ(delaysOf(population.plans.front()), c.shifted);
        EXPECT_EQ(population.plans.front().cost, 1000.0f);
        EXPECT_EQ(population.best.cost, 1000.0f);
        EXPECT_EQ(delaysOf(population.best), c.shifted);
    }

    // Without a shift a plan keeps the cost it had, whatever the world.
    Population kept;
    kept.plans.push_back(planOf({command(100)}));
    kept.plans.front().cost = 5.0f;
    evolvePopulation(kept, 0);
    EXPECT_EQ(kept.plans.front().cost, 5.0f);
    EXPECT_EQ(kept.best.cost, 5.0f);
}

TEST_F(Populations, ShiftedGenerationScoresAndSortsEveryPlan) {
    predictedWorld = busyWorld();
    seedRandom(2026);
    Population population;
    printedBy([&] { seedPopulation(population); });
    for (int32_t consumed : {12, 0, -4}) {
        SCOPED_TRACE(consumed);
        evolvePopulation(population, consumed);
        ASSERT_EQ(population.plans.size(), 35u);
        expectAscending(population.plans);
        for (WindPlan& plan : population.plans) {
            WindPlan copy = plan;
            EXPECT_EQ(evaluatePlan(copy), plan.cost);
        }
        EXPECT_EQ(population.best.cost, population.plans.front().cost);
        EXPECT_TRUE(sameCommands(population.best, population.plans.front()));
    }
}

TEST_F(Populations, SeedingFillsSortsAndReportsBestAndWorst) {
    predictedWorld = busyWorld();
    seedRandom(4242);
    std::vector<WindPlan> expected;
    for (int i = 0; i < activeStrategy().populationSize; ++i) {
        expected.push_back(randomPlan());
        evaluatePlan(expected.back());
    }
    const int after = nextRandom();
    std::stable_sort(expected.begin(), expected.end(),
                     [](const WindPlan& a, const WindPlan& b) { return a.cost < b.cost; });

    seedRandom(4242);
    Population population;
    const std::string printed = printedBy([&] { seedPopulation(population); });
    EXPECT_EQ(nextRandom(), after);

    ASSERT_EQ(population.plans.size(), 35u);
    size_t i = 0;
    for (const WindPlan& plan : population.plans) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameCommands(plan, expected[i]));
        EXPECT_EQ(plan.cost, expected[i].cost);
        ++i;
    }
    ASSERT_LT(expected.front().cost, expected.back().cost);
    char line[200];
    std::snprintf(line, sizeof line, "random generation with %d individuals,\n best: %g / worst: %g\n", 35,
                  static_cast<double>(expected.front().cost), static_cast<double>(expected.back().cost));
    EXPECT_EQ(printed, line);
    EXPECT_EQ(population.best.cost, -1.0f);
    EXPECT_TRUE(population.best.commands.empty());
}

TEST_F(Populations, BestWithoutAValidCostPrintsOops) {
    // A lone plan is not compared, so without a shift it stays unscored.
    predictedWorld = lonelyWorld();
    Population unscored;
    unscored.plans.push_back(planOf({command(10)}));
    EXPECT_EQ(printedBy([&] { evolvePopulation(unscored, 0); }), "OOPS ");
    EXPECT_EQ(unscored.best.cost, -1.0f);

    // A huge own storm in an open game scores below zero.
    predictedWorld = hugeOwnStormWorld();
    Population negative = numbered(4, -1.0f);
    EXPECT_EQ(printedBy([&] { evolvePopulation(negative, 3); }), "OOPS ");
    EXPECT_LT(negative.best.cost, 0.0f);
    EXPECT_EQ(negative.plans.size(), 4u);
}

TEST_F(Populations, SentCommandsLeaveTheBestPlanAndTheNextKeepsItsTime) {
    // A lone plan is never mutated or replaced, so the generation after the
    // removal shows the plan the control loop will execute next: the sent
    // commands are gone, and the shift by their delays (consumedTicks) puts
    // the next command back at its own delay.
    predictedWorld = lonelyWorld();
    struct Case {
        size_t sent;
        std::vector<int32_t> removed;  // delays right after the removal
        int32_t consumed;              // the sent delays, as the control loop counts them
        std::vector<int32_t> next;     // delays after the next generation
    };
    const Case cases[] = {
        {1, {150, 70}, 100, {50, 70}},
        {2, {220}, 150, {70}},
        {3, {}, 220, {}},
        {5, {}, 220, {}},  // more than the plan holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Population population;
        population.plans.push_back(planOf({command(100, 1.0f), command(50, 2.0f), command(70, 3.0f)}));
        population.plans.front().cost = 5.0f;
        removeSentCommands(population, c.sent);
        EXPECT_EQ(delaysOf(population.plans.front()), c.removed);
        EXPECT_EQ(population.plans.front().cost, -1.0f);  // changed, so scored again
        EXPECT_EQ(delaysOf(population.best), c.removed);
        evolvePopulation(population, c.consumed);
        EXPECT_EQ(delaysOf(population.plans.front()), c.next);
        if (!c.next.empty()) {
            EXPECT_EQ(population.plans.front().commands.back().wx, 3.0f);
        }
    }

    // Commands of delay 0 move no time: without a shift the next command
    // keeps its delay, and the changed plan is scored again while the other
    // plan keeps its old cost.
    Population zero;
    zero.plans.push_back(planOf({command(0, 1.0f), command(40, 2.0f)}));
    zero.plans.front().cost = 5.0f;
    zero.plans.push_back(planOf({command(90)}));
    zero.plans.back().cost = 3000.0f;
    removeSentCommands(zero, 1);
    evolvePopulation(zero, 0);
    EXPECT_EQ(delaysOf(zero.plans.front()), (std::vector<int32_t>{40}));
    EXPECT_EQ(zero.plans.front().cost, 1000.0f);
    EXPECT_EQ(zero.plans.back().cost, 3000.0f);

    // Nothing sent: the plan and its cost stay.
    Population none;
    none.plans.push_back(planOf({command(100)}));
    none.plans.front().cost = 5.0f;
    removeSentCommands(none, 0);
    EXPECT_EQ(delaysOf(none.plans.front()), (std::vector<int32_t>{100}));
    EXPECT_EQ(none.plans.front().cost, 5.0f);

    // Delays that would leave the int32 range saturate.
    Population huge;
    huge.plans.push_back(planOf(
        {command(std::numeric_limits<int32_t>::max(), 1.0f), command(std::numeric_limits<int32_t>::max(), 2.0f)}));
    removeSentCommands(huge, 1);
    EXPECT_EQ(delaysOf(huge.plans.front()), (std::vector<int32_t>{std::numeric_limits<int32_t>::max()}));
}

TEST_F(Populations, SentCommandsLeaveEveryPlanThatHoldsThem) {
    // Two commands sent from the first plan. Copies and mutated copies of it
    // hold them too and may be the best plan of a later generation, also
    // behind a command of their own whose time has passed (the next shift
    // drops that one and brings the sent command to the head). Each sent wind
    // leaves every plan, whatever its delay there, and each plan's next
    // command takes on the delay dropped, so it keeps its own time.
    const WindCommand s0 = command(10, 1.0f, 1.0f);
    const WindCommand s1 = command(20, 2.0f, 2.0f);
    struct Case {
        const char* what;
        std::vector<WindCommand> commands;
        std::vector<int32_t> left;  // delays after the removal
        float nextWind;             // wx of the first command left (when any)
        bool changed;               // unevaluated afterwards; otherwise its cost stays
    };
    const Case cases[] = {
        {"the plan sent from", {s0, s1, command(30, 3.0f)}, {60}, 3.0f, true},
        {"a copy with a new last command", {s0, s1, command(40, 9.0f)}, {70}, 9.0f, true},
        {"a copy whose first command was retimed", {command(25, 1.0f, 1.0f), command(30, 8.0f)}, {55}, 8.0f, true},
        {"a copy that lost its first command", {command(30, 2.0f, 2.0f), command(5, 7.0f)}, {35}, 7.0f, true},
        {"a copy that holds the first only", {s0}, {}, 0.0f, true},
        {"a copy with a command of its own first",
         {command(4, 4.0f), command(6, 1.0f, 1.0f), s1, command(5, 6.0f)},
         {4, 31},
         4.0f,
         true},
        {"a copy whose sent winds were both jittered",
         {command(10, 1.0f, 1.5f), command(20, 2.5f, 2.0f)},
         {10, 20},
         1.0f,
         false},
        {"an empty plan", {}, {}, 0.0f, false},
    };
    Population population;
    float cost = 5.0f;
    for (const Case& c : cases) {
        population.plans.push_back(planOf(c.commands));
        population.plans.back().cost = cost++;
    }
    removeSentCommands(population, 2);
    auto plan = population.plans.begin();
    cost = 5.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(delaysOf(*plan), c.left);
        if (!c.left.empty()) {
            EXPECT_EQ(plan->commands.front().wx, c.nextWind);
        }
        EXPECT_EQ(plan->cost, c.changed ? -1.0f : cost);
        ++plan;
        ++cost;
    }
    EXPECT_EQ(delaysOf(population.best), cases[0].left);

    // Each plan keeps its own timing through the next generation's shift by
    // the 30 ticks sent (two plans: nothing is mutated or replaced). The
    // sent plan's third command was planned 60 ticks on, the retimed copy's
    // second 55 ticks on.
    predictedWorld = lonelyWorld();
    Population pair;
    pair.plans.push_back(planOf(cases[0].commands));
    pair.plans.push_back(planOf(cases[2].commands));
    removeSentCommands(pair, 2);
    evolvePopulation(pair, 30);
    ASSERT_EQ(pair.plans.size(), 2u);
    EXPECT_EQ(delaysOf(pair.plans.front()), (std::vector<int32_t>{30}));
    EXPECT_EQ(delaysOf(pair.plans.back()), (std::vector<int32_t>{25}));
}

// A resynchronisation can replace the prediction at the same tick: the
// generation then shifts nothing, and without forgetCosts the surviving plans
// would keep scores of the old prediction.
TEST_F(Populations, ForgottenCostsAreScoredAgainOnTheNewPrediction) {
    predictedWorld = restingWorld();
    seedRandom(7);
    Population population;
    printedBy([&] { seedPopulation(population); });

    predictedWorld = busyWorld();
    forgetCosts(population);
    for (const WindPlan& plan : population.plans) EXPECT_LT(plan.cost, 0.0f);
    evolvePopulation(population, 0);
    ASSERT_EQ(population.plans.size(), 35u);
    expectAscending(population.plans);
    for (WindPlan& plan : population.plans) {
        WindPlan copy = plan;
        EXPECT_EQ(evaluatePlan(copy), plan.cost);
    }
}

}  // namespace nimbro
