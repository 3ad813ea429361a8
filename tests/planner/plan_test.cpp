/*
 * Pins down how random wind plans are built from raw generator values, and what copying a plan
 * does to its cost. Most tests script the raw values and check the exact winds and delays that
 * result, so they depend on the order of the draws: vertical, horizontal, then delay for each
 * command. One test instead seeds the generator and checks bounds and the average length over many
 * plans. The fixture restores the generator state that the tests change.
 */
#include "planner/plan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "planner_fixture.h"
#include "printed.h"

namespace nimbro {

namespace {

using Plans = PlannerTest;

}  // namespace

TEST_F(Plans, DrawsAreExactAndMaskTheRawValue) {
    // Only the low 15 bits count: 32768 + 5 becomes 5, and -1 becomes 32767. The last three values
    // feed signedDraw, which maps u to 2u - 1, so 32767 gives 32766 / 32768 and never quite 1.
    scriptRandom({0, 32767, 16384, 32768 + 5, -1, 0, 16384, 32767});
    EXPECT_EQ(uniformDraw(), 0.0f);
    EXPECT_EQ(uniformDraw(), 32767.0f / 32768.0f);
    EXPECT_EQ(uniformDraw(), 0.5f);
    EXPECT_EQ(uniformDraw(), 5.0f / 32768.0f);
    EXPECT_EQ(uniformDraw(), 32767.0f / 32768.0f);
    EXPECT_EQ(signedDraw(), -1.0f);
    EXPECT_EQ(signedDraw(), 0.0f);
    EXPECT_EQ(signedDraw(), 32766.0f / 32768.0f);
}

TEST_F(Plans, RandomPlanSpendsGeneratorValuesInOrder) {
    // Four commands (vertical, horizontal, delay each), then a continuation
    // draw just below 0.6 adds a fifth, and one just above it stops.
    scriptRandom({0, 32767, 100,         // first: delay taken as it comes, masked
                  16384, 32767, 490,     // later: (490 + 32) AND 511 = 10
                  32767, 16384, 512,     // wind (0, 100); (512 + 32) AND 511 = 32
                  0, 16384, 600,         // wind (0, -100); 632 AND 511 = 120
                  19660, 16384, 0, 479,  // continue (u < 0.6); wind (-100, 0); 511
                  19661});               // stop
    const WindPlan plan = randomPlan();
    // All 17 values are used: three for each of four commands, four for the continued fifth, one
    // to stop. 19660 / 32768 is about 0.59998 and 19661 / 32768 about 0.60001.
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    ASSERT_EQ(plan.commands.size(), 5u);
    EXPECT_EQ(plan.cost, -1.0f);

    // The draws are -1 and just under 1, so after scaling to length 100 the vertical part stays
    // slightly larger.
    EXPECT_PRINTS(plan.commands[0].wy, "-70.7128");
    EXPECT_PRINTS(plan.commands[0].wx, "70.7085");
    EXPECT_EQ(plan.commands[0].delay, 100);
    EXPECT_EQ(plan.commands[1].wx, 100.0f);
    EXPECT_EQ(plan.commands[1].wy, 0.0f);
    EXPECT_EQ(plan.commands[1].delay, 10);
    EXPECT_EQ(plan.commands[2].wx, 0.0f);
    EXPECT_EQ(plan.commands[2].wy, 100.0f);
    EXPECT_EQ(plan.commands[2].delay, 32);
    EXPECT_EQ(plan.commands[3].wy, -100.0f);
    EXPECT_EQ(plan.commands[3].delay, 120);
    EXPECT_EQ(plan.commands[4].wx, -100.0f);
    EXPECT_EQ(plan.commands[4].delay, 511);
}

TEST_F(Plans, FirstCommandCanHaveDelayZero) {
    // The first delay has no offset, so 512 AND 511 is 0; a later raw 0 becomes 32.
    scriptRandom({0, 32767, 512, 0, 32767, 0, 0, 32767, 0, 0, 32767, 0, 32767});
    const WindPlan plan = randomPlan();
    ASSERT_EQ(plan.commands.size(), 4u);
    EXPECT_EQ(plan.commands[0].delay, 0);
    EXPECT_EQ(plan.commands[1].delay, 32);
}

TEST_F(Plans, RandomCommandAddsTheOffsetBeforeTheMask) {
    scriptRandom({0, 32767, 490, 0, 32767, 5, 0, 32767, 2147483647});
    EXPECT_EQ(randomCommand(32).delay, 10);
    EXPECT_EQ(randomCommand(32).delay, 37);
    // A scripted value at the int limit wraps instead of overflowing.
    EXPECT_EQ(randomCommand(32).delay, 31);
}

TEST_F(Plans, DirectionWithoutLengthIsDrawnAgain) {
    // The pair 16384, 16384 gives the vector (0, 0), which cannot be scaled to 100. Both parts are
    // drawn again before any delay is taken, so 100 is still the delay.
    scriptRandom({16384, 16384, 0, 32767, 100});
    const WindCommand c = randomCommand(0);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    EXPECT_PRINTS(c.wy, "-70.7128");
    EXPECT_PRINTS(c.wx, "70.7085");
    EXPECT_EQ(c.delay, 100);
}

TEST_F(Plans, GeneratedPlansHaveWindOfLength100AndBoundedDelays) {
    seedRandom(12345);
    size_t commands = 0;
    // With this many plans the average's standard error is about 0.04, well inside the 0.15
    // allowed below.
    const int plans = 2000;
    for (int p = 0; p < plans; ++p) {
        const WindPlan plan = randomPlan();
        ASSERT_GE(plan.commands.size(), 4u);
        EXPECT_EQ(plan.cost, -1.0f);
        for (const WindCommand& c : plan.commands) {
            EXPECT_NEAR(lengthOf(c), 100.0f, 1e-4f);
            EXPECT_GE(c.delay, 0);
            EXPECT_LE(c.delay, 511);
        }
        commands += plan.commands.size();
    }
    // 4 plus a geometric run with continuation 0.6: 5.5 on average.
    EXPECT_NEAR(static_cast<double>(commands) / plans, 5.5, 0.15);
}

TEST_F(Plans, CopiesAreUnevaluatedAndKeepTheCommands) {
    WindPlan source = planOf({command(7, 1.0f, 2.0f), command(9, 3.0f, 4.0f)});
    source.cost = 1234.0f;

    const WindPlan copy = source;
    EXPECT_EQ(copy.cost, -1.0f);
    ASSERT_EQ(copy.commands.size(), 2u);
    EXPECT_EQ(copy.commands[1].delay, 9);
    EXPECT_EQ(copy.commands[1].wy, 4.0f);
    // Copying a vector need not keep its spare capacity, so the plan's copy has to reserve again.
    EXPECT_GE(copy.commands.capacity(), kPlanReserve);

    WindPlan assigned;
    // A cost unlike both -1 and 1234 shows that assignment resets it, rather than keeping or
    // copying one.
    assigned.cost = 55.0f;
    assigned = source;
    EXPECT_EQ(assigned.cost, -1.0f);
    EXPECT_EQ(delaysOf(assigned), delaysOf(source));
    EXPECT_EQ(source.cost, 1234.0f);

    const WindPlan fresh;
    EXPECT_EQ(fresh.cost, -1.0f);
    EXPECT_TRUE(fresh.commands.empty());
    EXPECT_GE(fresh.commands.capacity(), kPlanReserve);
}

}  // namespace nimbro
