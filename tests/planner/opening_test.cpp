/*
 * Checks openingMove, which aims one wind from the own storm at the vapor-weighted centre of the
 * rainclouds, with a strength of a tenth of the own vapor. The move changes the state it is given
 * and passes the wind to a sender callback. The helper's sender records the wind together with the
 * state at that moment, so the tests can check the order of the two steps as well as the result.
 * The later tests cover winds too weak to work and states that give no direction.
 */
#include "planner/opening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/wind.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

// One call of the sender: the wind handed over and the state at that moment.
struct SentWind {
    float wx = 0.0f;
    float wy = 0.0f;
    float ownVapor = 0.0f;  // target.own.vapor when the wind was sent
    size_t rainclouds = 0;  // target.rainclouds.size() when the wind was sent
};

// Makes the move with a sender that records every call.
std::vector<SentWind> move(WorldState& target) {
    std::vector<SentWind> sent;
    // The lambda holds target by reference and copies two of its values during the call, so the
    // record shows what was already done when the wind went out, not the final state.
    openingMove(target, [&](float wx, float wy) {
        sent.push_back({wx, wy, target.own.vapor, target.rainclouds.size()});
    });
    return sent;
}

using Opening = PlannerTest;

}  // namespace

TEST_F(Opening, BlowsTowardTheWeightedCentreOfTheRainclouds) {
    WorldState target;
    target.tick = 17;
    target.own = body(400.0f, 400.0f, 1.0f, 2.0f, 50.0f);
    target.storms.push_back(body(900.0f, 600.0f, 0.0f, 0.0f, 500.0f));  // storms do not count
    // The centre is x = (1 x 100 + 3 x 500) / 4 = 400 and y = 100, straight above the own storm at
    // (400, 400). With 50 vapor the strength is 5, which gives the wind (0, -5).
    target.rainclouds.push_back(body(100.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    target.rainclouds.push_back(body(500.0f, 100.0f, 0.0f, 0.0f, 3.0f));
    target.maxSpeed = 3.0f;
    target.minDistance = 44.0f;

    // applyWind changes its argument, so the expected result is worked out on a copy and target is
    // still untouched when the move starts.
    CloudState expectedOwn = target.own;
    const CloudState expectedCloud = applyWind(expectedOwn, 0.0f, -5.0f);

    const std::vector<SentWind> sent = move(target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wx, 0.0f);
    EXPECT_EQ(sent[0].wy, -5.0f);
    // The wind is applied and its raincloud appended before it is sent.
    EXPECT_EQ(sent[0].ownVapor, 45.0f);
    EXPECT_EQ(sent[0].rainclouds, 3u);

    EXPECT_EQ(target.own.vapor, 45.0f);
    EXPECT_EQ(target.own.vx, expectedOwn.vx);
    EXPECT_EQ(target.own.vy, expectedOwn.vy);
    ASSERT_EQ(target.rainclouds.size(), 3u);
    EXPECT_EQ(target.rainclouds.back().x, expectedCloud.x);
    EXPECT_EQ(target.rainclouds.back().y, expectedCloud.y);
    EXPECT_EQ(target.rainclouds.back().vapor, 5.0f);
    // Nothing else of the state changes.
    EXPECT_EQ(target.tick, 17);
    EXPECT_EQ(target.storms.size(), 1u);
    EXPECT_EQ(target.storms.front().vapor, 500.0f);
    EXPECT_EQ(target.rainclouds.front().vapor, 1.0f);
    EXPECT_EQ(target.maxSpeed, 3.0f);
    EXPECT_EQ(target.minDistance, 44.0f);
}

TEST_F(Opening, SingleRaincloudIsAimedAtExactly) {
    for (float vapor : {1.0f, 7.0f, 300.0f}) {
        SCOPED_TRACE(vapor);
        WorldState target;
        target.own = body(640.0f, 360.0f, 0.0f, 0.0f, 80.0f);
        // With a single raincloud its vapor cancels out of the weighted mean, so the aim must be
        // the same for 1, 7 and 300.
        target.rainclouds.push_back(body(100.0f, 700.0f, 0.0f, 0.0f, vapor));
        const std::vector<SentWind> sent = move(target);
        ASSERT_EQ(sent.size(), 1u);
        const float wx = sent[0].wx;
        const float wy = sent[0].wy;
        EXPECT_NEAR(std::sqrt(wx * wx + wy * wy), 8.0f, 1e-4f);
        const float dx = 100.0f - 640.0f;
        const float dy = 700.0f - 360.0f;
        // The cross product is also zero for a wind blowing directly away, so the positive dot
        // product below is needed to settle the direction.
        EXPECT_NEAR(wx * dy - wy * dx, 0.0f, 1e-2f);  // parallel
        EXPECT_GT(wx * dx + wy * dy, 0.0f);           // toward it
        EXPECT_EQ(target.own.vapor, 72.0f);
    }
}

TEST_F(Opening, ShortWindHasNoEffectButIsStillSent) {
    WorldState target;
    // A tenth of 5 vapor is 0.5, below the strength of 1 at which a wind starts to work. The storm
    // pays nothing, yet the all-zero cloud is still appended, so the list grows from 1 to 2.
    target.own = body(400.0f, 400.0f, 0.0f, 0.0f, 5.0f);
    target.rainclouds.push_back(body(400.0f, 100.0f, 0.0f, 0.0f, 9.0f));
    const std::vector<SentWind> sent = move(target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wx, 0.0f);
    EXPECT_EQ(sent[0].wy, -0.5f);
    EXPECT_EQ(target.own.vapor, 5.0f);
    EXPECT_EQ(target.own.vx, 0.0f);
    EXPECT_EQ(target.own.vy, 0.0f);
    ASSERT_EQ(target.rainclouds.size(), 2u);
    const CloudState& zero = target.rainclouds.back();
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.vx, 0.0f);
    EXPECT_EQ(zero.vy, 0.0f);
    EXPECT_EQ(zero.vapor, 0.0f);
}

TEST_F(Opening, WithoutADirectionNoWindIsBlownButOneIsSent) {
    // Without rainclouds the total weight is 0 and there is no centre to divide out; the wind must
    // be exactly zero, and a NaN would fail these comparisons.
    WorldState none;
    none.own = body(400.0f, 400.0f, 0.0f, 0.0f, 50.0f);
    std::vector<SentWind> sent = move(none);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wx, 0.0f);
    EXPECT_EQ(sent[0].wy, 0.0f);
    EXPECT_EQ(none.own.vapor, 50.0f);
    ASSERT_EQ(none.rainclouds.size(), 1u);
    EXPECT_EQ(none.rainclouds.back().vapor, 0.0f);

    // Equal weights at x = 100 and x = 500 put the centre at (300, 100), right on the own storm,
    // so the direction has length 0 and cannot be scaled to a strength.
    WorldState centred;
    centred.own = body(300.0f, 100.0f, 0.0f, 0.0f, 50.0f);
    centred.rainclouds.push_back(body(100.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    centred.rainclouds.push_back(body(500.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    sent = move(centred);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wx, 0.0f);
    EXPECT_EQ(sent[0].wy, 0.0f);
    EXPECT_EQ(centred.own.vapor, 50.0f);
    EXPECT_EQ(centred.rainclouds.size(), 3u);
}

}  // namespace nimbro
