/*
 * Checks applyWind, which changes the storm it is given and returns the raincloud that storm
 * expels. One test compares the results of a working wind with fixed figures, the other steps
 * across the limits of wind strength and expects a wind outside them to return an all-zero cloud.
 * Each case builds a fresh storm, because the call alters its argument.
 */
#include "model/wind.h"

#include <gtest/gtest.h>

#include <cmath>

#include "printed.h"

namespace nimbro {

namespace {

CloudState storm(float vapor) {
    CloudState s;
    s.x = 100.0f;
    s.y = 100.0f;
    s.vapor = vapor;
    return s;
}

bool allZero(const CloudState& c) {
    return c.x == 0.0f && c.y == 0.0f && c.vx == 0.0f && c.vy == 0.0f && c.vapor == 0.0f;
}

}  // namespace

TEST(ApplyWind, PrintedExamples) {
    struct Case {
        float vapor;
        const char *stormVapor, *svx, *svy, *cx, *cy, *cvx, *cvy;
    };
    // In the first row the wind (3, 4) has strength 5, so 95 vapor is left and the radius is
    // sqrt(95) = 9.747. The storm gains 5 x 3 / 9.747 = 1.53897 in x, and the cloud leaves at
    // 1.53897 - 4 x 3 = -10.461.
    const Case cases[] = {
        {100.0f, "95", "1.53897", "2.05196", "92.0913", "89.4551", "-10.4610", "-13.9480"},
        // exactly half of the vapor still takes effect
        {10.0f, "5", "6.70820", "8.94427", "97.0484", "96.0645", "-5.29180", "-7.05573"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vapor);
        CloudState s = storm(c.vapor);
        const CloudState cloud = applyWind(s, 3.0f, 4.0f);
        EXPECT_PRINTS(s.vapor, c.stormVapor);
        EXPECT_PRINTS(s.vx, c.svx);
        EXPECT_PRINTS(s.vy, c.svy);
        EXPECT_EQ(s.x, 100.0f);
        EXPECT_EQ(s.y, 100.0f);
        EXPECT_PRINTS(cloud.x, c.cx);
        EXPECT_PRINTS(cloud.y, c.cy);
        EXPECT_PRINTS(cloud.vx, c.cvx);
        EXPECT_PRINTS(cloud.vy, c.cvy);
        EXPECT_EQ(cloud.vapor, 5.0f);
    }
}

TEST(ApplyWind, StrengthBoundaries) {
    struct Case {
        float vapor, wx, wy;
        bool takesEffect;
    };
    // A wind works from strength 1 up to half the storm's vapor, both limits included.
    const float justBelowOne = std::nextafter(1.0f, 0.0f);
    const Case cases[] = {
        {100.0f, 1.0f, 0.0f, true},           // exactly 1
        {100.0f, justBelowOne, 0.0f, false},  // slightly weaker than 1
        {100.0f, 0.5f, 0.5f, false},          // about 0.707
        {100.0f, 0.0f, 50.0f, true},          // exactly half the vapor
        {100.0f, 0.0f, std::nextafter(50.0f, 100.0f), false},
        {9.9f, 3.0f, 4.0f, false},  // 5 > 4.95
        {0.0f, 3.0f, 4.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vapor << " " << c.wx << " " << c.wy);
        CloudState s = storm(c.vapor);
        // A nonzero speed shows that a wind without effect keeps the old velocity instead of
        // clearing it.
        s.vx = 0.25f;
        const CloudState cloud = applyWind(s, c.wx, c.wy);
        if (c.takesEffect) {
            EXPECT_FALSE(allZero(cloud));
            EXPECT_LT(s.vapor, c.vapor);
        } else {
            EXPECT_TRUE(allZero(cloud));
            EXPECT_EQ(s.vapor, c.vapor);
            EXPECT_EQ(s.vx, 0.25f);
            EXPECT_EQ(s.vy, 0.0f);
        }
    }
}

}  // namespace nimbro
