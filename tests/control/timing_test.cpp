// The control loop's timing rules, called exactly as the loop calls them.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "control/resync.h"
#include "control/timing.h"
#include "model/simulation.h"
#include "model/wind.h"
#include "planner/evaluation.h"
#include "planner/population.h"
#include "platform/rng.h"
#include "process_state.h"

namespace nimbro {

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct DueCase {
    std::vector<int32_t> delays;  // the plan's command delays
    int32_t due;                  // dueTicks at the start of the pass
    size_t sent;                  // commands expected to be executed
    int32_t consumed;             // consumedTicks afterwards (from 0)
};

TEST(DueCommands, AreSentWhileTheirDelayIsBelowTheTicksLeft) {
    const DueCase cases[] = {
        {{3, 4}, 10, 2, 7},    // after the first, 7 ticks are left and 4 < 7
        {{3, 7}, 10, 1, 3},    // 7 is not below the 7 left
        {{10}, 10, 0, 0},      // equality is not due
        {{0}, 0, 0, 0},        // nothing is due at 0 ticks, not even a delay of 0
        {{0, 0}, -3, 0, 0},    // nor when the prediction is ahead
        {{0, 0, 0}, 1, 3, 0},  // zero delays leave the ticks as they were
        {{0, 4}, 5, 2, 4},     // a first delay at its floor of 0 is due at once and leaves the ticks as they were
        {{0, 5}, 5, 1, 0},    {{}, 100, 0, 0},
    };
    for (const DueCase& c : cases) {
        std::vector<WindCommand> plan;
        for (size_t i = 0; i < c.delays.size(); ++i) {
            plan.push_back({c.delays[i], static_cast<float>(i), -static_cast<float>(i)});
        }
        const std::vector<WindCommand> original = plan;
        std::vector<WindCommand> executed;
        int32_t consumed = 0;
        executeDueCommands(plan, c.due, consumed, [&executed](const WindCommand& w) { executed.push_back(w); });
        SCOPED_TRACE(testing::Message() << "case with dueTicks " << c.due << " and " << c.delays.size() << " commands");
        ASSERT_EQ(executed.size(), c.sent);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(plan.size(), original.size() - c.sent);  // sent commands leave the front
        for (size_t i = 0; i < executed.size(); ++i) {
            EXPECT_EQ(executed[i].delay, original[i].delay);
            EXPECT_EQ(executed[i].wx, original[i].wx);
        }
    }
}

TEST(DueCommands, HostileDelaysSaturateInsteadOfOverflowing) {
    std::vector<WindCommand> plan = {{kMin, 1, 1}, {kMax - 1, 2, 2}, {kMax, 3, 3}};
    int32_t consumed = -5;
    size_t executed = 0;
    executeDueCommands(plan, kMax, consumed, [&executed](const WindCommand&) { ++executed; });
    // kMin is due and lifts the ticks left to the int32 limit, where the
    // second command is due too; the third is not below the 1 tick left then.
    // consumedTicks saturates at kMin after the first command (-5 + kMin
    // does not fit), then takes kMax - 1.
    EXPECT_EQ(executed, 2u);
    EXPECT_EQ(consumed, kMin + (kMax - 1));
}

// The sending half of the control loop, run pass after pass as the loop runs
// it: a generation, then the best plan's due commands executed as the loop
// executes them (the prediction advanced by the delay, the wind applied, its
// raincloud appended). The server's tick advances by serverStep per pass;
// dueTicks is its lead over the prediction.
class PlanningPasses : public testing::Test {
protected:
    struct Sent {
        WindCommand command;  // as executed
        int32_t tick;         // predictedWorld.tick after it
        int pass;             // the pass that sent it
    };

    // Runs passes; every few passes (rejectEvery > 0) a resynchronisation
    // rejects the prediction, and the server's tick it copies is jump ticks
    // off the loop's estimate (behind it when negative).
    std::vector<Sent> run(Population& population, int passes, int32_t serverTick, int32_t serverStep,
                          int rejectEvery = 0, int32_t jump = 0) {
        std::vector<Sent> sent;
        int32_t consumed = 0;
        for (int pass = 0; pass < passes; ++pass) {
            evolvePopulation(population, consumed);
            consumed = 0;
            for (const WindPlan& plan : population.plans) {
                for (const WindCommand& c : plan.commands) EXPECT_GE(c.delay, 0) << "pass " << pass;
            }
            executeBestPlan(population, serverTick - predictedWorld.tick, consumed, [&](const WindCommand& c) {
                simulateInPlace(predictedWorld, c.delay);
                predictedWorld.rainclouds.push_back(applyWind(predictedWorld.own, c.wx, c.wy));
                sent.push_back({c, predictedWorld.tick, pass});
            });
            serverTick += serverStep;
            if (rejectEvery > 0 && pass % rejectEvery == rejectEvery - 1) {
                serverTick += jump;
                WorldState server = predictedWorld;
                server.tick = serverTick;
                acceptServerState(predictedWorld, server, consumed);
            }
        }
        return sent;
    }

private:
    ProcessStateGuard state_{ProcessStateGuard::kFarHorizon, 5};
};

// An own storm of 100 and two storms of 60, at rest and far apart.
WorldState restingState() {
    WorldState w;
    w.own = {100, 100, 0, 0, 100};
    w.storms.push_back({1000, 600, 0, 0, 60});
    w.storms.push_back({1000, 100, 0, 0, 60});
    return w;
}

TEST_F(PlanningPasses, EachPlannedCommandIsSentOnceAtItsOwnTime) {
    // Winds weaker than 1 have no effect, so the state never changes but for
    // its tick. A lone plan is never replaced, so whatever is sent comes
    // from it; each wind tells its command apart.
    predictedWorld = restingState();
    Population population;
    std::vector<WindCommand> commands;
    const int32_t delays[] = {3, 4, 20, 0, 30};
    for (int i = 0; i < 5; ++i) commands.push_back({delays[i], 0.1f * static_cast<float>(i + 1), 0.0f});
    population.plans.push_back({});
    population.plans.front().commands = commands;

    StdoutCapture quiet;  // a lone plan left unscored reports OOPS
    const std::vector<Sent> sent = run(population, 15, 10, 7);
    quiet.text();
    ASSERT_EQ(sent.size(), 5u);
    const int32_t ticks[] = {3, 7, 27, 27, 57};  // each at its planned time
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].command.wx, commands[i].wx);
        EXPECT_EQ(sent[i].tick, ticks[i]);
    }
    // 3 and 4 with dueTicks 10 go out in the first pass; 20 is not below the
    // 3 ticks left.
    EXPECT_EQ(sent[0].pass, 0);
    EXPECT_EQ(sent[1].pass, 0);
    EXPECT_GT(sent[2].pass, 0);
    EXPECT_TRUE(population.plans.front().commands.empty());
}

TEST_F(PlanningPasses, ASentCommandIsNotSentAgainFromACopyThatBecomesBest) {
    // The best plan and two copies of it (one with a retimed first command)
    // share its first wind; a fourth plan holds it behind another. After the
    // first wind is sent, whichever plan is best next sends its own commands
    // only: each plan in turn is made the best and its due commands sent.
    predictedWorld = restingState();
    const std::vector<std::vector<WindCommand>> plans = {
        {{3, 0.1f, 0.0f}, {200, 0.2f, 0.0f}},
        {{3, 0.1f, 0.0f}, {5, 0.3f, 0.0f}},
        {{6, 0.1f, 0.0f}},
        {{4, 0.4f, 0.0f}, {3, 0.1f, 0.0f}},
    };
    Population population;
    for (const std::vector<WindCommand>& commands : plans) {
        population.plans.push_back({});
        population.plans.back().commands = commands;
    }
    std::vector<float> sent;
    const auto execute = [&sent](const WindCommand& c) { sent.push_back(c.wx); };
    int32_t consumed = 0;
    ASSERT_EQ(executeBestPlan(population, 4, consumed, execute), 1u);
    for (size_t turn = 0; turn < plans.size(); ++turn) {  // the last plan to the front, each in turn
        population.plans.splice(population.plans.begin(), population.plans, std::next(population.plans.begin(), 3));
        executeBestPlan(population, 1000, consumed, execute);
    }
    // 0.1 once; then the others' own commands (the third has none left; the
    // fourth lost its later 0.1 as well).
    EXPECT_EQ(sent, (std::vector<float>{0.1f, 0.4f, 0.3f, 0.2f}));
}

TEST_F(PlanningPasses, ASentCommandIsNotSentAgainFromBehindACommandWhoseTimeHasPassed) {
    // A copy of the best plan whose first wind was jittered: when the best
    // plan sends its first and second wind, the copy's own first command is
    // past, and the generation's time shift drops it. The sent second wind
    // must not come to the copy's head then. Two plans: a generation keeps
    // both, unchanged but for the shift, and their tie keeps the order.
    predictedWorld = restingState();
    Population population;
    population.plans.push_back({});
    population.plans.back().commands = {{5, 0.1f, 0.0f}, {5, 0.2f, 0.0f}};
    population.plans.push_back({});
    population.plans.back().commands = {{5, 0.15f, 0.0f}, {5, 0.2f, 0.0f}};
    std::vector<float> sent;
    const auto execute = [&sent](const WindCommand& c) { sent.push_back(c.wx); };
    int32_t consumed = 0;
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 2; ++pass) {  // one command due per pass
        evolvePopulation(population, consumed);
        consumed = 0;
        executeBestPlan(population, 6, consumed, execute);
    }
    evolvePopulation(population, consumed);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent, (std::vector<float>{0.1f, 0.2f}));
    // The copy is the best plan now: nothing of it is left to send.
    population.plans.splice(population.plans.begin(), population.plans, std::next(population.plans.begin()));
    executeBestPlan(population, 1000, consumed, execute);
    EXPECT_EQ(sent, (std::vector<float>{0.1f, 0.2f}));
}

TEST_F(PlanningPasses, PlannerHandsTheLoopNoNegativeDelay) {
    // A full population in a world where winds take effect, with rejected
    // resynchronisations that move the prediction ahead and behind the
    // server. run() checks every plan after each generation.
    WorldState w = restingState();
    w.own = {200, 300, 4, -2, 300};
    for (int i = 0; i < 12; ++i) {
        const float f = static_cast<float>(i);
        w.rainclouds.push_back({90.0f * f + 60.0f, 40.0f * f + 80.0f, 2.0f - f * 0.3f, 0.4f * f, 3.0f + f});
    }
    predictedWorld = w;
    for (int32_t jump : {25, -40}) {
        SCOPED_TRACE(jump);
        Population population;
        StdoutCapture quiet;
        seedPopulation(population);
        const std::vector<Sent> sent = run(population, 40, predictedWorld.tick + 30, 20, 6, jump);
        quiet.text();
        ASSERT_FALSE(sent.empty());
        for (const Sent& s : sent) EXPECT_GE(s.command.delay, 0) << "pass " << s.pass;
    }
}

TEST(OneWindPerTick, ABehindLoopSendsOneWindATickAndNothingChangesWithoutTheRule) {
    struct Case {
        const char* what;
        std::vector<int32_t> delays;
        int32_t due;
        bool tickMoved;  // the server's estimated tick moved on since the last command sent
        size_t withRule, without;
    };
    const Case cases[] = {
        {"a burst of two due commands", {3, 4}, 10, true, 1, 2},
        {"a burst of five", {1, 1, 1, 1, 1}, 10, true, 1, 5},
        {"a command of delay 0 follows the one before", {3, 0, 5}, 10, true, 2, 3},
        {"nothing more in the tick of the last command", {3, 4}, 10, false, 0, 2},
        {"but a command of delay 0", {0, 4}, 10, false, 1, 2},
        {"a command not yet due", {12}, 10, true, 0, 0},
        {"a prediction ahead of the server", {0}, -5, true, 0, 0},
        {"a delay at the end of the range", {kMax}, kMax, true, 0, 0},
        {"an empty plan", {}, 10, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool rule : {true, false}) {
            Population population;
            population.plans.push_back({});
            for (const int32_t d : c.delays) population.plans.front().commands.push_back({d, 1.0f, 0.0f});
            const int64_t serverTick = 1000;
            const int64_t lastWindTick = c.tickMoved ? serverTick - 1 : serverTick;
            const int32_t due = rule ? oneWindDueTicks(c.due, population, serverTick, lastWindTick) : c.due;
            EXPECT_LE(due, c.due);
            int32_t consumed = 0;
            const size_t sent = executeBestPlan(population, due, consumed, [](const WindCommand&) {});
            EXPECT_EQ(sent, rule ? c.withRule : c.without) << (rule ? "with the rule" : "without it");
        }
    }
}

TEST(PlanningBudget, EndsAt105Milliseconds) {
    EXPECT_TRUE(withinBudget(elapsedSeconds(1000, 1000)));
    EXPECT_TRUE(withinBudget(elapsedSeconds(1104, 1000)));
    EXPECT_FALSE(withinBudget(elapsedSeconds(1105, 1000)));
    EXPECT_FALSE(withinBudget(elapsedSeconds(5000, 1000)));
    EXPECT_FLOAT_EQ(elapsedSeconds(1500, 1000), 0.5f);
    // Across a wrap of the int32 millisecond clock.
    EXPECT_FLOAT_EQ(elapsedSeconds(kMin + 5, kMax - 4), 0.01f);
}

TEST(DueTicks, EstimatesTheServersLeadAndTruncatesTowardZero) {
    EXPECT_EQ(dueTicks(0.1f, 70.0f, 500, 500), 7);
    EXPECT_EQ(dueTicks(0.1f, 70.0f, 497, 500), 10);   // the prediction lags by 3
    EXPECT_EQ(dueTicks(0.05f, 70.0f, 505, 500), -1);  // 3.5 - 5 = -1.5 truncates to -1, not -2
    EXPECT_EQ(dueTicks(0.05f, 70.0f, 500, 500), 3);
    EXPECT_EQ(dueTicks(0.0f, 70.0f, 520, 500), -20);
}

TEST(DueTicks, NoTickDifferenceOrEstimateLeadsToAnUndefinedConversion) {
    EXPECT_EQ(dueTicks(0.1f, 70.0f, kMax, kMin), kMin);
    EXPECT_EQ(dueTicks(0.1f, 70.0f, kMin, kMax), kMax);
    EXPECT_EQ(dueTicks(0.1f, 1e30f, 0, 0), kMax);
    EXPECT_EQ(dueTicks(0.1f, -1e30f, 0, 0), kMin);
    EXPECT_EQ(dueTicks(0.1f, std::nanf(""), 0, 0), 0);
    EXPECT_EQ(dueTicks(0.1f, INFINITY, 0, 0), kMax);
    EXPECT_EQ(dueTicks(0.0f, INFINITY, 0, 0), 0);  // 0 * inf is not a number
}

TEST(TickRate, SmoothsWithWeightPointEightOnTheOldEstimate) {
    // First resynchronisation: the sample is the first tick minus 0.
    EXPECT_NEAR(smoothTickRate(70.0f, 10, 0, 0.105f), 10 * 0.2 / 0.105 + 56.0, 1e-4);
    // A server at 70 ticks per second keeps the estimate at 70.
    EXPECT_NEAR(smoothTickRate(70.0f, 1007, 1000, 0.1f), 70.0, 1e-4);
    // A server whose tick jumps across the whole int32 range: finite, no overflow.
    EXPECT_TRUE(std::isfinite(smoothTickRate(70.0f, kMin, kMax, 0.105f)));
    EXPECT_LT(smoothTickRate(70.0f, kMin, kMax, 0.105f), -1e9f);
}

WorldState stateAt(int32_t tick, float ownX, std::vector<CloudState> storms) {
    WorldState s;
    s.tick = tick;
    s.own = {ownX, 100, 0, 0, 50};
    for (const CloudState& c : storms) s.storms.push_back(c);
    return s;
}

WorldState withOwn(WorldState s, CloudState own) {
    s.own = own;
    return s;
}

struct DriftCase {
    const char* what;
    WorldState expected;
    WorldState received;
    int32_t predictedTick;
    bool rejected;
};

TEST(DriftTest, RejectsThePredictionOnlyBeyondItsLimits) {
    const CloudState a{200, 200, 0, 0, 30};
    const CloudState b{600, 300, 0, 0, 40};
    const CloudState bMoved5{603, 304, 0, 0, 40};  // exactly 5.0 away
    const CloudState bMovedMore{603, 304.001f, 0, 0, 40};
    const DriftCase cases[] = {
        {"same state", stateAt(100, 10, {a, b}), stateAt(100, 10, {a, b}), 100, false},
        {"own 5.0 off", stateAt(100, 13, {a}), stateAt(100, 10, {a}), 100, false},
        // Velocity and vapor are not compared.
        {"own 5.0 off diagonally", withOwn(stateAt(100, 0, {}), {3, 4, 0, 0, 1}),
         withOwn(stateAt(100, 0, {}), {0, 0, 9, 9, 99}), 100, false},
        {"own beyond 5.0", stateAt(100, 15.001f, {a}), stateAt(100, 10, {a}), 100, true},
        {"storm 5.0 off", stateAt(100, 10, {a, b}), stateAt(100, 10, {a, bMoved5}), 100, false},
        {"storm beyond 5.0", stateAt(100, 10, {a, b}), stateAt(100, 10, {a, bMovedMore}), 100, true},
        {"storms in another order", stateAt(100, 10, {a, b}), stateAt(100, 10, {b, a}), 100, true},
        {"one storm fewer", stateAt(100, 10, {a, b}), stateAt(100, 10, {a}), 100, true},
        {"one storm more, none moved", stateAt(100, 10, {}), stateAt(100, 10, {a}), 100, true},
        // 105 ticks at 70 ticks per second are exactly 1.5 s.
        {"lag of 1.5 s", stateAt(205, 10, {a}), stateAt(205, 10, {a}), 100, false},
        {"lag beyond 1.5 s", stateAt(206, 10, {a}), stateAt(206, 10, {a}), 100, true},
        {"prediction far ahead", stateAt(100, 10, {a}), stateAt(100, 10, {a}), 100000, false},
        {"hostile ticks", stateAt(kMax, 10, {a}), stateAt(kMax, 10, {a}), kMin, true},
    };
    for (const DriftCase& c : cases) {
        EXPECT_EQ(predictionRejected(c.expected, c.received, c.predictedTick, 70.0f), c.rejected) << c.what;
    }
}

TEST(DriftTest, LagIsMeasuredFromThePredictionsOwnTick) {
    // expectedWorld may stop short at the horizon; the lag counts from
    // predictedWorld's tick, which the caller passes.
    const WorldState expected = stateAt(600, 10, {});
    const WorldState received = stateAt(700, 10, {});
    EXPECT_FALSE(predictionRejected(expected, received, 600, 70.0f));
    EXPECT_TRUE(predictionRejected(expected, received, 500, 70.0f));
}

TEST(Resynchronisation, RejectedPredictionAheadOfTheServerMakesConsumedTicksNegative) {
    WorldState predicted = stateAt(120, 50, {{1, 2, 3, 4, 5}});
    predicted.rainclouds.push_back({7, 7, 0, 0, 2});
    predicted.won = 1;
    WorldState received = stateAt(100, 10, {{6, 6, 0, 0, 6}, {8, 8, 0, 0, 8}});
    int32_t consumed = 0;
    simulationHorizon = 500;
    acceptServerState(predicted, received, consumed);
    EXPECT_EQ(consumed, -20);
    EXPECT_EQ(predicted.tick, 100);
    EXPECT_EQ(predicted.own.x, 10.0f);
    EXPECT_EQ(predicted.storms.size(), 2u);
    EXPECT_TRUE(predicted.rainclouds.empty());
    EXPECT_EQ(predicted.won, 0);  // the server's state carries no flag
    EXPECT_EQ(simulationHorizon, 600);

    // A prediction behind the server adds the jump.
    predicted.tick = 40;
    acceptServerState(predicted, received, consumed);
    EXPECT_EQ(consumed, 40);
}

TEST(Resynchronisation, TickSumsAndGapsSaturateAtTheInt32Range) {
    EXPECT_EQ(horizonAfter(100), 600);
    EXPECT_EQ(horizonAfter(kMax - 100), kMax);
    EXPECT_EQ(horizonAfter(kMin), kMin + 500);
    EXPECT_EQ(tickGap(700, 600), 100);
    EXPECT_EQ(tickGap(kMax, kMin), kMax);
    EXPECT_EQ(tickGap(kMin, kMax), kMin);
    EXPECT_EQ(addConsumed(5, -20), -15);
    EXPECT_EQ(addConsumed(kMax, 1), kMax);
    EXPECT_EQ(addConsumed(kMin, -1), kMin);
    EXPECT_EQ(addConsumed(-10, static_cast<int64_t>(kMax) - kMin), kMax);

    WorldState predicted = stateAt(kMin, 0, {});
    const WorldState received = stateAt(kMax, 0, {});
    int32_t consumed = 10;
    acceptServerState(predicted, received, consumed);
    EXPECT_EQ(consumed, kMax);
    EXPECT_EQ(simulationHorizon, kMax);
}

}  // namespace

}  // namespace nimbro
