// The tuned planner's rules, on the planner playing the tuned strategy:
// random and mutated winds stay within what the own storm can blow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/wind.h"
#include "planner/mutation.h"
#include "planner/strategy.h"
#include "planner_fixture.h"
#include "record_fields.h"

namespace nimbro {

namespace {

// The planner playing the tuned record; the guard puts the standard one back.
class TunedPlanner : public PlannerTest {
protected:
    void SetUp() override { ASSERT_TRUE(useStrategy(kTunedStrategy)); }
};

// The wind takes effect on a storm of this vapor (the model refuses winds
// shorter than 1 or longer than half the vapor).
bool blowable(const WindCommand& c, float vapor) {
    CloudState storm{640.0f, 360.0f, 0.0f, 0.0f, vapor};
    return applyWind(storm, c.wx, c.wy).vapor > 0.0f;
}

}  // namespace

TEST_F(TunedPlanner, PlaysTheTunedStrategyWithBoundedWinds) {
    const Strategy& tuned = activeStrategy();
    EXPECT_TRUE(tuned == kTunedStrategy);
    // The third round changed the second round's strategy by a vapor margin
    // on the other storms only.
    EXPECT_EQ(differingFields(kSecondTunedStrategy, tuned), (FieldNames{"playerName", "stormVaporMargin"}));
    EXPECT_GT(tuned.stormVaporMargin, 0.0);
    // The second round changed the first round's by two rules only, both on.
    EXPECT_EQ(differingFields(kFirstTunedStrategy, kSecondTunedStrategy),
              (FieldNames{"playerName", "playUntilClosed", "holdUnblowableWinds"}));
    EXPECT_TRUE(kSecondTunedStrategy.playUntilClosed);
    EXPECT_TRUE(kSecondTunedStrategy.holdUnblowableWinds);
    ASSERT_GT(tuned.windStormShare, 0.0f);
    ASSERT_LT(tuned.windStormShare, 0.5f);  // below the model's limit, with room for rounding
}

TEST_F(TunedPlanner, RandomWindsAreNoLongerThanTheStormCanBlow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float vapor : {0.5f, 1.5f, 10.0f, 100.0f, 150.0f, 199.0f, 250.0f, 1000.0f, 2500.0f, nan, -5.0f}) {
        SCOPED_TRACE(vapor);
        predictedWorld = restingWorld();
        predictedWorld.own.vapor = vapor;
        const float limit = std::isfinite(vapor) && vapor > 0.0f ? activeStrategy().windStormShare * vapor : 0.0f;
        const float expected = std::min(activeStrategy().windLength, limit);
        for (int i = 0; i < 200; ++i) {
            const WindPlan plan = randomPlan();
            for (const WindCommand& c : plan.commands) {
                ASSERT_TRUE(std::isfinite(c.wx) && std::isfinite(c.wy));
                EXPECT_NEAR(lengthOf(c), expected, 1e-5f * std::max(expected, 1.0f));
                // Clearly long enough to count at all (a wind of about 1 may round
                // below it): then the storm can blow it.
                if (expected > 1.001f) {
                    EXPECT_TRUE(blowable(c, vapor)) << c.wx << " " << c.wy;
                }
            }
        }
    }
}

TEST_F(TunedPlanner, MutationLeavesNoWindLongerThanTheStormCanBlow) {
    // Plans made while the storm was large, mutated after it shrank to 60.
    predictedWorld = restingWorld();
    predictedWorld.own.vapor = 60.0f;
    const float limit = activeStrategy().windStormShare * 60.0f;
    seedRandom(99);
    int shortened = 0;
    for (int i = 0; i < 300; ++i) {
        WindPlan plan = planOf({command(10, 100.0f, 0.0f), command(40, -60.0f, 80.0f), command(40, 3.0f, 4.0f)});
        mutatePlan(plan);
        for (const WindCommand& c : plan.commands) {
            ASSERT_TRUE(std::isfinite(c.wx) && std::isfinite(c.wy));
            EXPECT_LE(lengthOf(c), limit * (1.0f + 1e-6f));
            if (lengthOf(c) > 1.001f) {
                EXPECT_TRUE(blowable(c, 60.0f)) << c.wx << " " << c.wy;
            }
        }
        shortened += plan.commands.size() >= 2 && std::fabs(lengthOf(plan.commands[0]) - limit) < 1e-3f;
    }
    EXPECT_GT(shortened, 0);  // the long winds were cut to the limit, not dropped
}

TEST(LimitWind, ShortensLongWindsAndClearsWindsThatAreNoNumber) {
    struct Case {
        float wx, wy, limit, ex, ey;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& k :
         {Case{30.0f, 40.0f, 10.0f, 6.0f, 8.0f}, Case{3.0f, 4.0f, 10.0f, 3.0f, 4.0f},
          Case{3.0f, 4.0f, 0.0f, 0.0f, 0.0f}, Case{inf, 1.0f, 10.0f, 0.0f, 0.0f}, Case{nan, 1.0f, 10.0f, 0.0f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << k.wx << " " << k.wy << " limit " << k.limit);
        WindCommand c{5, k.wx, k.wy};
        limitWind(c, k.limit);
        EXPECT_NEAR(c.wx, k.ex, 1e-5f);
        EXPECT_NEAR(c.wy, k.ey, 1e-5f);
        EXPECT_EQ(c.delay, 5);
    }
}

}  // namespace nimbro
