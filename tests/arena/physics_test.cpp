/*
 * Checks the arena's physics in memory, with no process or socket: bodies are built, a step is
 * applied and the result is compared with worked numbers. Walls, vapor transfer and wind are each
 * tried through their own function, while advanceWorld is checked for what must hold over a whole
 * tick, such as constant total vapor and the removal of absorbed bodies. The bot's simulate serves
 * as a second source for plain motion. Throughout, a body's radius is the square root of its
 * vapor, so vapor 100 means radius 10.
 */
#include "arena/physics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/simulation.h"
#include "process_state.h"

using namespace arena;

namespace {

// The default owner -1 is what a raincloud carries, as on the cloud blowWind emits; tests that
// look at a storm's owner pass 0.
Body body(double x, double y, double vx, double vy, double vapor, int owner = -1) {
    Body b;
    b.x = x;
    b.y = y;
    b.vx = vx;
    b.vy = vy;
    b.vapor = vapor;
    b.owner = owner;
    return b;
}

}  // namespace

// In a quiet world the arena's tick-by-tick drift and the bot's closed-form
// steps describe the same motion. The bot's single precision drifts by more
// than 1e-3 only over longer stretches (about 3.5e-3 after 1000 ticks at
// speed 10), so the cases stay within a few hundred ticks at such speeds.
TEST(ArenaPhysics, QuietDriftAgreesWithTheBotsModel) {
    const nimbro::ProcessStateGuard state(1 << 30);
    struct Case {
        Body start;
        int ticks;
    };
    // No path reaches a wall, so only drift and friction are compared. The third case travels
    // furthest: about 259 to the right, ending near x 559.
    const Case cases[] = {
        {body(640, 360, 3.0, -2.0, 50), 1},    {body(640, 360, 3.0, -2.0, 50), 26},
        {body(300, 200, 10.0, 7.5, 100), 300}, {body(900, 500, -6.25, 1.5, 20), 277},
        {body(640, 360, 0.5, 0.25, 9), 1000},
    };
    for (const Case& c : cases) {
        World w;
        w.bodies.push_back(c.start);
        for (int i = 0; i < c.ticks; ++i) advanceWorld(w);

        nimbro::WorldState s;
        // Only the bot's own cloud is filled in, matching the single body in the arena's world.
        s.own = nimbro::CloudState{static_cast<float>(c.start.x), static_cast<float>(c.start.y),
                                   static_cast<float>(c.start.vx), static_cast<float>(c.start.vy),
                                   static_cast<float>(c.start.vapor)};
        const nimbro::WorldState out = nimbro::simulate(s, c.ticks);
        ASSERT_EQ(w.bodies.size(), 1u);
        const Body& b = w.bodies[0];
        EXPECT_NEAR(b.x, out.own.x, 1e-3) << c.ticks << " ticks";
        EXPECT_NEAR(b.y, out.own.y, 1e-3) << c.ticks << " ticks";
        EXPECT_NEAR(b.vx, out.own.vx, 1e-3) << c.ticks << " ticks";
        EXPECT_NEAR(b.vy, out.own.vy, 1e-3) << c.ticks << " ticks";
        EXPECT_EQ(w.tick, c.ticks);
    }
}

TEST(ArenaPhysics, WallsReflectWithRestitution) {
    struct Case {
        Body start;
        double x, y, vx, vy;  // after one tick
    };
    // A tick moves a body by a tenth of its speed and then keeps 0.999 of that speed. A bounce
    // turns the component across the wall and keeps 0.6 of it: 100 * 0.999 * 0.6 = 59.94. The
    // overshoot shrinks by the same factor: at the left wall 10 + 15 * 0.6 = 19.
    const Case cases[] = {
        // left: x 5 - 10 = -5, overshoot 15 past r = 10, mirrored at 0.6
        {body(5, 360, -100, 0, 100), 19, 360, 59.94, 0},
        // top
        {body(640, 5, 0, -100, 100), 640, 19, 0, 59.94},
        // right: R = 1270, x 1275 + 10 = 1285
        {body(1275, 360, 100, 0, 100), 1261, 360, -59.94, 0},
        // bottom: B = 710
        {body(640, 715, 0, 100, 100), 640, 701, 0, -59.94},
        // a corner: both components
        {body(5, 5, -100, -100, 100), 19, 19, 59.94, 59.94},
        // exactly one radius from the wall after the move: no bounce
        {body(20, 360, -100, 0, 100), 10, 360, -99.9, 0},
    };
    for (const Case& c : cases) {
        Body b = c.start;
        // The drift comes first, since the reflection works on the position after the move.
        driftOneTick(b);
        reflectWalls(b);
        EXPECT_NEAR(b.x, c.x, 1e-9);
        EXPECT_NEAR(b.y, c.y, 1e-9);
        EXPECT_NEAR(b.vx, c.vx, 1e-9);
        EXPECT_NEAR(b.vy, c.vy, 1e-9);
    }
}

TEST(ArenaPhysics, AFastBodyStaysInsideTheField) {
    World w;
    // One tick carries this body 100,000 to the right, and a single mirroring would not do: the
    // overshoot of 99,365 times 0.6 would put it 59,619 back from the right limit, far past the
    // left one. The reflection has to go on until the body is inside.
    w.bodies.push_back(body(640, 360, 1e6, -3e5, 25));
    advanceWorld(w);
    const Body& b = w.bodies[0];
    // The limits lie one radius, sqrt(25) = 5, inside a field of 1280 by 720.
    EXPECT_GE(b.x, 5.0);
    EXPECT_LE(b.x, 1275.0);
    EXPECT_GE(b.y, 5.0);
    EXPECT_LE(b.y, 715.0);
    EXPECT_LT(std::abs(b.vx), 1e6);  // every bounce keeps 0.6 of the speed
    EXPECT_LT(std::abs(b.vy), 3e5);
}

TEST(ArenaPhysics, TransferRule) {
    struct Case {
        const char* what;
        double gx, fVapor, gVapor;  // the smaller body sits at (100,100); the larger at (gx,100)
        double gAfter, fAfter;
    };
    // The radii are 5 and 10, so the discs overlap below a distance of 15. At 14 the new radii
    // must add up to 14 while the vapor stays 125, which gives 3.3257 and 10.6743. At 12 the
    // smaller radius would be about 0.852, hence vapor 0.73, and the body is absorbed whole.
    const Case cases[] = {
        {"centre inside the larger radius: absorbed", 105, 25, 100, 125, 0},
        {"overlap: vapor moves until the discs touch", 114, 25, 100, 113.9393, 11.0607},
        {"apart: nothing moves", 115.5, 25, 100, 100, 25},
        {"touch leaves less than 1: the rest goes to the larger", 112, 25, 100, 125, 0},
    };
    for (const Case& c : cases) {
        Body f = body(100, 100, 0, 0, c.fVapor);
        Body g = body(c.gx, 100, 0, 0, c.gVapor);
        transferVapor(f, g);
        EXPECT_NEAR(g.vapor, c.gAfter, 1e-4) << c.what;
        EXPECT_NEAR(f.vapor, c.fAfter, 1e-4) << c.what;
        EXPECT_DOUBLE_EQ(f.vapor + g.vapor, c.fVapor + c.gVapor) << c.what;
        // The discs end up just touching only after a partial transfer; an absorbed or untouched
        // body is left out.
        if (c.fAfter > 0 && c.fAfter < c.fVapor) {
            EXPECT_NEAR(std::sqrt(f.vapor) + std::sqrt(g.vapor), c.gx - 100, 1e-9) << c.what;
        }
    }
    // At equal vapor the second body counts as the larger one.
    Body a = body(100, 100, 0, 0, 50);
    // The distance of 3 is below the radius of 7.07, so one body takes all, and the order of the
    // arguments decides which.
    Body b = body(103, 100, 0, 0, 50);
    transferVapor(a, b);
    EXPECT_EQ(a.vapor, 0.0);
    EXPECT_EQ(b.vapor, 100.0);
}

TEST(ArenaPhysics, AWorldTickConservesVaporAndRemovesAbsorbedBodies) {
    World w;
    w.bodies.push_back(body(100, 100, 0, 0, 100, 0));
    w.bodies.push_back(body(104, 100, 0, 0, 25));  // absorbed by the storm
    w.bodies.push_back(body(400, 300, 0, 0, 30));
    w.bodies.push_back(body(409, 300, 0, 0, 20));  // overlaps the previous one
    w.bodies.push_back(body(900, 600, 2, -1, 7));
    const double before = totalVapor(w);
    advanceWorld(w);
    EXPECT_NEAR(totalVapor(w), before, 1e-9);
    // Only the second body goes. The pair at distance 9 has radii of about 5.48 and 4.47, so it
    // overlaps, but the smaller keeps about 5.4 vapor and stays.
    ASSERT_EQ(w.bodies.size(), 4u);
    EXPECT_EQ(w.bodies[0].owner, 0);
    EXPECT_DOUBLE_EQ(w.bodies[0].vapor, 125.0);
    for (const Body& b : w.bodies) EXPECT_GE(b.vapor, kMinVapor);
}

TEST(ArenaPhysics, WindMatchesTheWorkedExamples) {
    Body storm = body(100, 100, 0, 0, 100, 0);
    Body cloud;
    ASSERT_TRUE(blowWind(storm, 3, 4, cloud));
    EXPECT_NEAR(storm.vapor, 95, 1e-9);
    // The wind has strength 5 and costs 5 vapor. The push is divided by the radius of what is
    // left, sqrt(95) = 9.7468: 3 * 5 / 9.7468 = 1.53897.
    EXPECT_NEAR(storm.vx, 1.53897, 1e-4);
    EXPECT_NEAR(storm.vy, 2.05196, 1e-4);
    // The cloud appears against the wind at 1.1 times the sum of the radii, 1.1 * (9.7468 +
    // 2.2361) = 13.181, so the two do not overlap at once. Of that, 0.6 goes to x: 100 - 7.9087.
    EXPECT_NEAR(cloud.x, 92.0913, 1e-4);
    EXPECT_NEAR(cloud.y, 89.4551, 1e-4);
    // This is the storm's new velocity less (12, 16), so the cloud flies off backwards.
    EXPECT_NEAR(cloud.vx, -10.4610, 1e-4);
    EXPECT_NEAR(cloud.vy, -13.9480, 1e-4);
    EXPECT_NEAR(cloud.vapor, 5, 1e-12);
    EXPECT_EQ(cloud.owner, -1);

    Body small = body(100, 100, 0, 0, 10, 0);
    ASSERT_TRUE(blowWind(small, 3, 4, cloud));  // exactly half the vapor
    EXPECT_NEAR(small.vapor, 5, 1e-12);
    // Here too the radius after the loss counts: 15 / sqrt(5) = 6.7082.
    EXPECT_NEAR(small.vx, 6.70820, 1e-4);
    EXPECT_NEAR(small.vy, 8.94427, 1e-4);
    EXPECT_NEAR(cloud.x, 97.0484, 1e-4);
    EXPECT_NEAR(cloud.y, 96.0645, 1e-4);
}

TEST(ArenaPhysics, WindBoundaries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double vapor, wx, wy;
        bool accepted;
    };
    // The strength is the length of the wind vector and must lie between 1 and half the storm's
    // vapor, both ends included.
    const Case cases[] = {
        {100, 1, 0, true},         // strength exactly 1
        {100, 0, -0.9999, false},  // just below 1
        {100, 0.5, 0.5, false},    // about 0.707
        {10, 3, 4, true},          // exactly half the vapor
        {9.9, 3, 4, false},        // just above half
        {100, 30, 40, true},       // 50 of 100
        {100, 30, 40.001, false}, {100, nan, 1, false}, {100, 1, inf, false}, {100, -inf, 0, false},
    };
    for (const Case& c : cases) {
        Body storm = body(640, 360, 1, 2, c.vapor, 0);
        const Body before = storm;
        // The -1 values stand out, so a refused wind that still wrote to the cloud would show.
        Body cloud = body(-1, -1, -1, -1, -1);
        EXPECT_EQ(blowWind(storm, c.wx, c.wy, cloud), c.accepted) << c.vapor << " " << c.wx << " " << c.wy;
        if (c.accepted) {
            EXPECT_NEAR(storm.vapor + cloud.vapor, c.vapor, 1e-12);
        } else {
            EXPECT_EQ(storm.vapor, before.vapor);
            EXPECT_EQ(storm.vx, before.vx);
            EXPECT_EQ(storm.vy, before.vy);
            EXPECT_EQ(cloud.vapor, -1);  // untouched
        }
    }
}
