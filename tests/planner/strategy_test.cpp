// The standard strategy's record holds the bot's constants, and the standard
// planner plays it. Most values are also pinned by the golden-value tests of
// the simulation and planner; this table catches an edit of any of them.
#include "planner/strategy.h"

#include <gtest/gtest.h>

#include <string>

TEST(StandardStrategy, IsTheOnePlayedAndHoldsTheBotsConstants) {
    EXPECT_EQ(&kStrategy, &kStandardStrategy);
    const Strategy& s = kStandardStrategy;
    EXPECT_EQ(std::string(s.playerName), "NIMBRO");
    EXPECT_EQ(s.populationSize, 35);
    EXPECT_EQ(s.planningBudget, 0.105);
    EXPECT_EQ(s.windLength, 100.0f);
    EXPECT_EQ(s.delayMask, 511u);
    EXPECT_EQ(s.laterDelayOffset, 32);
    EXPECT_EQ(s.continueChance, 0.6f);
    EXPECT_EQ(s.minRandomCommands, 4u);
    EXPECT_EQ(s.windStormShare, 0.0f);
    EXPECT_EQ(s.lostCost, 30000.0f);
    EXPECT_EQ(s.wonBase, 1000.0f);
    EXPECT_EQ(s.openBase, 20000.0f);
    EXPECT_EQ(s.speedWeight, 100);
    EXPECT_EQ(s.ownVaporWeight, 1.2);
    EXPECT_EQ(s.stormVaporWeight, 1.4);
    EXPECT_EQ(s.stormGrowth, 0.000125);
    EXPECT_EQ(s.tailTicks, 300);
    EXPECT_FALSE(s.rescoreOnResync);
    EXPECT_FALSE(s.playUntilClosed);
    EXPECT_EQ(s.deleteChance, 0.1f);
    EXPECT_EQ(s.insertPerMissing, 0.02);
    EXPECT_EQ(s.insertLeast, 0.02f);
    EXPECT_EQ(s.insertFullLength, 8u);
    EXPECT_EQ(s.timingBand, 0.2f);
    EXPECT_EQ(s.jitterBand, 0.4f);
    EXPECT_EQ(s.rotationBand, 0.6f);
    EXPECT_EQ(s.shrinkBand, 0.8f);
    EXPECT_EQ(s.timingMask, 63);
    EXPECT_EQ(s.timingBack, 16);
    EXPECT_EQ(s.minFirstDelay, 0);
    EXPECT_EQ(s.minLaterDelay, 16);
    EXPECT_EQ(s.jitter, 20.0f);
    EXPECT_EQ(s.rotation, 0.5f);
    EXPECT_EQ(s.shrinkTop, 1.5f);
    EXPECT_EQ(s.shrinkScale, 0.5f);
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
