#include "planner/mutation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "planner_fixture.h"

namespace nimbro {

namespace {

using Mutation = PlannerTest;

// Raw generator values that put a uniform draw in each band.
constexpr int kTiming = 0;        // u = 0
constexpr int kJitter = 8000;     // u = 0.244
constexpr int kRotation = 16000;  // u = 0.488
constexpr int kShrink = 22000;    // u = 0.671
constexpr int kKeep = 30000;      // u = 0.916: no change of length or command

}  // namespace

TEST_F(Mutation, DeletionHandsItsDelayToTheNextCommand) {
    struct Case {
        int r;
        std::vector<int32_t> delays;
        std::vector<float> winds;  // wx of the commands left
    };
    const Case cases[] = {
        {1, {10, 50}, {1.0f, 3.0f}},  // middle: the next command keeps its time
        {2, {10, 20}, {1.0f, 2.0f}},  // last: its delay goes with it
        {3, {30, 30}, {2.0f, 3.0f}},  // r mod 3 = 0: the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        WindPlan plan = planOf({command(10, 1.0f), command(20, 2.0f), command(30, 3.0f)});
        plan.cost = 500.0f;
        scriptRandom({0, c.r, kKeep, kKeep});
        WindPlan& result = mutatePlan(plan);
        EXPECT_EQ(&result, &plan);
        EXPECT_EQ(scriptedRandomLeft(), 0u);
        EXPECT_EQ(delaysOf(plan), c.delays);
        ASSERT_EQ(plan.commands.size(), c.winds.size());
        for (size_t i = 0; i < c.winds.size(); ++i) EXPECT_EQ(plan.commands[i].wx, c.winds[i]);
        EXPECT_EQ(plan.cost, -1.0f);
    }

    // A one-command plan becomes empty; nothing is left to change.
    WindPlan single = planOf({command(7, 1.0f)});
    scriptRandom({3276, 0});  // u just below 0.1
    mutatePlan(single);
    EXPECT_TRUE(single.commands.empty());
    EXPECT_EQ(scriptedRandomLeft(), 0u);
}

TEST_F(Mutation, InsertionAppendsARandomCommandThatCanChangeAtOnce) {
    // Empty plan: insertion for u < 0.26. The new command (delay
    // (490 + 32) AND 511 = 10) is the first one, so a timing change of -16
    // stops at its floor of 0, not at 16.
    WindPlan empty;
    scriptRandom({8519, 0, 32767, 490, kTiming, 0});
    mutatePlan(empty);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    ASSERT_EQ(empty.commands.size(), 1u);
    EXPECT_EQ(empty.commands[0].delay, 0);
    EXPECT_NEAR(lengthOf(empty.commands[0]), 100.0f, 1e-4f);

    WindPlan stays;
    scriptRandom({8520});
    mutatePlan(stays);
    EXPECT_TRUE(stays.commands.empty());
    EXPECT_EQ(scriptedRandomLeft(), 0u);

    // Seven commands: no deletion from u = 0.1 on, insertion below 0.12.
    const std::vector<WindCommand> seven(7, command(50, 10.0f));
    WindPlan grows = planOf(seven);
    scriptRandom({3277, 0, 32767, 100});
    scriptRandom(std::vector<int>(8, kKeep));
    mutatePlan(grows);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    ASSERT_EQ(grows.commands.size(), 8u);
    EXPECT_EQ(grows.commands[7].delay, 132);

    WindPlan same = planOf(seven);
    scriptRandom({3933});
    scriptRandom(std::vector<int>(7, kKeep));
    mutatePlan(same);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    EXPECT_EQ(same.commands.size(), 7u);
}

TEST_F(Mutation, TimingNeverSchedulesACommandInThePast) {
    // One generator value per timing change, in command order; the floors
    // change results only, never which values are spent.
    WindPlan plan = planOf({command(5), command(5), command(5), command(std::numeric_limits<int32_t>::max())});
    scriptRandom({kKeep, kTiming, 0, kTiming, 0, kTiming, 127, kTiming, 63});
    mutatePlan(plan);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    // -16 (first: floored to 0), -16 (floored to 16), +47, and +47 stopped
    // at the int32 limit.
    EXPECT_EQ(delaysOf(plan), (std::vector<int32_t>{0, 16, 52, std::numeric_limits<int32_t>::max()}));

    // Above its floor the first command moves by the full -16.
    WindPlan later = planOf({command(20), command(40)});
    scriptRandom({kKeep, kTiming, 0, kTiming, 0});
    mutatePlan(later);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    EXPECT_EQ(delaysOf(later), (std::vector<int32_t>{4, 24}));
}

TEST_F(Mutation, ManyMutationsKeepEveryDelayAtZeroOrMore) {
    // Mutation chains as the population makes them, with the generator
    // running free: deletions hand delays on, insertions add random ones,
    // timing changes go down by up to 16 at a time.
    seedRandom(31337);
    for (int chain = 0; chain < 50; ++chain) {
        WindPlan plan = randomPlan();
        for (int step = 0; step < 200; ++step) {
            mutatePlan(plan);
            for (const WindCommand& c : plan.commands) ASSERT_GE(c.delay, 0) << "chain " << chain;
        }
    }
}

TEST_F(Mutation, EachCommandDrawsItsBandThenTheBandsValues) {
    const std::vector<WindCommand> five(5, command(100, 30.0f, 40.0f));
    WindPlan plan = planOf(five);
    scriptRandom({kKeep, kTiming, 20,  // +4
                  kJitter, 0, 32767,   // wx - 20, wy + 20 x (32766 / 32768)
                  kRotation, 0,        // a = -0.5
                  kShrink, 0,          // f = 1.5: three quarters
                  kKeep});
    mutatePlan(plan);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    const std::vector<WindCommand>& c = plan.commands;
    ASSERT_EQ(c.size(), 5u);

    EXPECT_EQ(c[0].delay, 104);
    EXPECT_EQ(c[0].wx, 30.0f);

    EXPECT_EQ(c[1].wx, 10.0f);
    EXPECT_FLOAT_EQ(c[1].wy, 40.0f + 20.0f * (32766.0f / 32768.0f));

    const double a = -0.5;
    EXPECT_NEAR(c[2].wx, std::cos(a) * 30.0 - std::sin(a) * 40.0, 1e-4);
    EXPECT_NEAR(c[2].wy, std::sin(a) * 30.0 + std::cos(a) * 40.0, 1e-4);
    EXPECT_NEAR(lengthOf(c[2]), 50.0f, 1e-4f);
    EXPECT_EQ(c[2].delay, 100);

    EXPECT_EQ(c[3].wx, 22.5f);
    EXPECT_EQ(c[3].wy, 30.0f);

    EXPECT_EQ(c[4].wx, 30.0f);
    EXPECT_EQ(c[4].wy, 40.0f);
    EXPECT_EQ(c[4].delay, 100);
}

TEST_F(Mutation, ShrinkKeepsAQuarterToThreeQuartersAndRotationTheLength) {
    for (int r : {0, 16384, 32767}) {
        SCOPED_TRACE(r);
        WindPlan shrunk = planOf({command(10, 30.0f, 40.0f)});
        scriptRandom({kKeep, kShrink, r});
        mutatePlan(shrunk);
        const float ratio = lengthOf(shrunk.commands[0]) / 50.0f;
        EXPECT_GT(ratio, 0.25f);
        EXPECT_LE(ratio, 0.75f + 1e-6f);

        WindPlan rotated = planOf({command(10, 30.0f, 40.0f)});
        scriptRandom({kKeep, kRotation, r});
        mutatePlan(rotated);
        EXPECT_NEAR(lengthOf(rotated.commands[0]), 50.0f, 1e-4f);
    }
    // The smallest factor: f = 1.5 - 32767/32768.
    WindPlan least = planOf({command(10, 30.0f, 40.0f)});
    scriptRandom({kKeep, kShrink, 32767});
    mutatePlan(least);
    EXPECT_NEAR(lengthOf(least.commands[0]), 50.0f * 0.25f, 1e-3f);
}

}  // namespace nimbro
