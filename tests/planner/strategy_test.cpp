// The standard planner's behaviour where its strategy differs from the
// tuned one: it plays under its own name, and its winds keep their full
// length whatever the storm can blow. The constants themselves are pinned by
// the golden values of the simulation, planner and differential tests.
#include "planner/strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "planner/mutation.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

using StandardPlanner = PlannerTest;

}  // namespace

TEST_F(StandardPlanner, PlaysTheStandardStrategyUnderItsOwnName) {
    EXPECT_EQ(&kStrategy, &kStandardStrategy);
    EXPECT_STREQ(kStrategy.playerName, "NIMBRO");
    // Results tell the two variants apart by the name sent in NAME.
    EXPECT_STRNE(kStandardStrategy.playerName, kTunedStrategy.playerName);
}

TEST_F(StandardPlanner, RandomWindsKeepTheirLengthWhateverTheStormCanBlow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float vapor : {0.5f, 10.0f, 60.0f, 1000.0f, nan}) {
        SCOPED_TRACE(vapor);
        predictedWorld = restingWorld();
        predictedWorld.own.vapor = vapor;
        for (int i = 0; i < 100; ++i) {
            for (const WindCommand& c : randomPlan().commands) EXPECT_NEAR(lengthOf(c), 100.0f, 1e-4f);
        }
    }
}

TEST_F(StandardPlanner, MutationDoesNotCutLongWindsToTheStorm) {
    // A storm of 60 can blow at most 30; the tuned planner would cut the
    // winds to 6. Kept, timed or rotated, a wind of 100 stays 100 long.
    predictedWorld = restingWorld();
    predictedWorld.own.vapor = 60.0f;
    int fullLength = 0;
    for (int i = 0; i < 300; ++i) {
        WindPlan plan = planOf({command(10, 100.0f, 0.0f), command(40, -60.0f, 80.0f)});
        mutatePlan(plan);
        for (const WindCommand& c : plan.commands) fullLength += std::fabs(lengthOf(c) - 100.0f) < 1e-3f;
    }
    EXPECT_GT(fullLength, 100);  // most of them, where the tuned planner leaves none
}

// The first tuning round's strategy, kept for A/B matches, is the standard
// one with its three changes and nothing else.
TEST(FirstTunedStrategy, IsTheStandardOneWithTheFirstRoundsChanges) {
    const Strategy& first = kFirstTunedStrategy;
    EXPECT_EQ(std::string(first.playerName), "NIMBRO-TUNED-1");
    EXPECT_EQ(first.speedWeight, 1);
    EXPECT_EQ(first.windStormShare, 0.1f);
    Strategy rest = first;
    rest.playerName = kStandardStrategy.playerName;
    rest.speedWeight = kStandardStrategy.speedWeight;
    rest.windStormShare = kStandardStrategy.windStormShare;
    EXPECT_TRUE(rest == kStandardStrategy);
}

}  // namespace nimbro
