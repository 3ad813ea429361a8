// The opponents' step of the evaluation and the model of the other storms'
// steering it reads: what observeStorms learns from the server's states,
// what stepOpponents may change, and that the evaluation sees a chaser.
#include "planner/opponents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/field.h"
#include "model/simulation.h"
#include "model/wind.h"
#include "planner/strategy.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

using Opponents = PlannerTest;

// A server state of the given tick: the own storm in a corner (observeStorms
// does not read it) and the other storms in the given order.
WorldState stateAt(int32_t tick, const std::vector<CloudState>& storms) {
    WorldState w;
    w.tick = tick;
    w.own = body(60.0f, 60.0f, 0.0f, 0.0f, 100.0f);
    for (const CloudState& s : storms) w.storms.push_back(s);
    return w;
}

// The storm after gap ticks of free drift, by the model's drift factors.
CloudState driftedBy(const CloudState& s, int32_t gap) {
    const DriftFactors f = driftFactors(gap);
    return body(s.x + s.vx * f.kp, s.y + s.vy * f.kp, s.vx * f.kv, s.vy * f.kv, s.vapor);
}

// The same with a change of velocity on top, as the storm's own winds give.
CloudState kicked(const CloudState& s, int32_t gap, float dvx, float dvy) {
    CloudState d = driftedBy(s, gap);
    d.vx += dvx;
    d.vy += dvy;
    return d;
}

// Plays the standard record with another memory of the observed steering.
void useMemory(int32_t ticks) {
    Strategy s = kStandardStrategy;
    s.steerMemoryTicks = ticks;
    ASSERT_TRUE(useStrategy(s));
}

void expectSameModel(const OpponentModel& a, const OpponentModel& b) {
    EXPECT_EQ(a.seen, b.seen);
    EXPECT_EQ(a.tick, b.tick);
    EXPECT_EQ(a.largestRate, b.largestRate);
    ASSERT_EQ(a.storms.size(), b.storms.size());
    for (size_t i = 0; i < a.storms.size(); ++i) {
        SCOPED_TRACE(i);
        expectBody(a.storms[i].last, b.storms[i].last);
        EXPECT_EQ(a.storms[i].change, b.storms[i].change);
        EXPECT_EQ(a.storms[i].span, b.storms[i].span);
        EXPECT_EQ(a.storms[i].steerRate, b.storms[i].steerRate);
    }
}

// A track that nothing has been measured on yet.
void expectFresh(const StormTrack& t, const CloudState& storm) {
    expectBody(t.last, storm);
    EXPECT_EQ(t.change, 0.0f);
    EXPECT_EQ(t.span, 0.0f);
    EXPECT_EQ(t.steerRate, 0.0f);
}

}  // namespace

TEST_F(Opponents, AFreelyDriftingStormSteersAtRateZero) {
    // Two storms drift across the open field, one state 40 ticks after the
    // other, simulated by the model (a step of 15 ticks, then one of 25):
    // their winds did nothing.
    WorldState first =
        stateAt(100, {body(400.0f, 300.0f, 12.0f, -7.0f, 100.0f), body(900.0f, 400.0f, -5.0f, 9.0f, 60.0f)});
    first.maxSpeed = 14.0f;
    first.minDistance = 20.0f;
    ASSERT_EQ(stepSize(first), 15);
    OpponentModel model;
    observeStorms(model, first);
    EXPECT_TRUE(model.seen);
    EXPECT_EQ(model.tick, 100);
    ASSERT_EQ(model.storms.size(), 2u);
    for (size_t i = 0; i < 2; ++i) expectFresh(model.storms[i], *std::next(first.storms.begin(), i));

    const WorldState later = simulate(first, 40);
    ASSERT_EQ(later.tick, 140);
    ASSERT_EQ(later.storms.size(), 2u);
    observeStorms(model, later);
    EXPECT_EQ(model.tick, 140);
    ASSERT_EQ(model.storms.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const StormTrack& t = model.storms[i];
        expectBody(t.last, *std::next(later.storms.begin(), i));
        EXPECT_EQ(t.span, 40.0f);  // measured
        EXPECT_LT(t.steerRate, 1e-5f);
        EXPECT_GE(t.steerRate, 0.0f);
    }
    EXPECT_LT(model.largestRate, 1e-5f);

    // By the drift factors of the whole gap the rest is nothing at all.
    OpponentModel exact;
    const CloudState storm = body(640.0f, 360.0f, 20.0f, 10.0f, 400.0f);
    observeStorms(exact, stateAt(0, {storm}));
    observeStorms(exact, stateAt(25, {driftedBy(storm, 25)}));
    ASSERT_EQ(exact.storms.size(), 1u);
    EXPECT_EQ(exact.storms[0].span, 25.0f);
    EXPECT_EQ(exact.storms[0].steerRate, 0.0f);
}

TEST_F(Opponents, AKickBetweenTwoStatesIsMeasuredAsKickPerTick) {
    struct Case {
        int32_t gap;
        float wx, wy;  // the wind the storm blew in between
    };
    for (const Case c :
         {Case{1, 30.0f, 40.0f}, Case{10, -20.0f, 5.0f}, Case{40, 0.0f, -100.0f}, Case{300, 7.0f, 7.0f}}) {
        SCOPED_TRACE(c.gap);
        const CloudState storm = body(640.0f, 360.0f, 3.0f, -2.0f, 400.0f);
        CloudState after = driftedBy(storm, c.gap);
        const CloudState drifted = after;
        ASSERT_GT(applyWind(after, c.wx, c.wy).vapor, 0.0f);
        const float kick = std::hypot(after.vx - drifted.vx, after.vy - drifted.vy);
        ASSERT_GT(kick, 0.5f);

        OpponentModel model;
        observeStorms(model, stateAt(1000, {storm}));
        observeStorms(model, stateAt(1000 + c.gap, {after}));
        ASSERT_EQ(model.storms.size(), 1u);
        const StormTrack& t = model.storms[0];
        EXPECT_NEAR(t.change, kick, 1e-5f * kick);
        EXPECT_EQ(t.span, static_cast<float>(c.gap));
        EXPECT_NEAR(t.steerRate, kick / static_cast<float>(c.gap), 1e-5f * kick / static_cast<float>(c.gap));
        EXPECT_EQ(model.largestRate, t.steerRate);
    }
}

TEST_F(Opponents, ObservedSteeringFadesBySteerMemoryTicks) {
    // A kick of 4 over 20 ticks, then one of 1 over 10: the first sums lose
    // (1 - 1/memory) of their weight per tick of the second gap.
    const CloudState storm = body(500.0f, 300.0f, 6.0f, 4.0f, 200.0f);
    const CloudState second = kicked(storm, 20, 4.0f, 0.0f);
    const CloudState third = kicked(second, 10, 0.0f, 1.0f);
    for (int32_t memory : {1, 10, 300, 100000}) {
        SCOPED_TRACE(memory);
        useMemory(memory);
        OpponentModel model;
        observeStorms(model, stateAt(0, {storm}));
        observeStorms(model, stateAt(20, {second}));
        observeStorms(model, stateAt(30, {third}));
        ASSERT_EQ(model.storms.size(), 1u);
        const double decay = std::pow(1.0 - 1.0 / memory, 10.0);
        const double change = 4.0 * decay + 1.0;
        const double span = 20.0 * decay + 10.0;
        const StormTrack& t = model.storms[0];
        EXPECT_NEAR(t.change, change, 1e-5 * change);
        EXPECT_NEAR(t.span, span, 1e-5 * span);
        EXPECT_NEAR(t.steerRate, change / span, 1e-5 * change / span);
    }
}

TEST_F(Opponents, AStormThatMayHaveMetAWallIsNotMeasured) {
    // Vapor 100 (radius 10): a centre within 11 of a wall may have bounced.
    // Each storm has its winds change its velocity by (3, 4) over 10 ticks;
    // only the last case is far enough from every wall to be measured.
    struct Case {
        const char* name;
        CloudState before;
        float shiftX, shiftY;  // the current state's position off the drifted one
        bool measured;
    };
    const Case cases[] = {
        {"left wall before", body(10.5f, 300.0f, 20.0f, 0.0f, 100.0f), 0.0f, 0.0f, false},
        {"top wall before", body(600.0f, 10.5f, 0.0f, 20.0f, 100.0f), 0.0f, 0.0f, false},
        {"drifted into the right wall", body(kFieldWidth - 30.0f, 300.0f, 19.5f, 0.0f, 100.0f), -3.0f, 0.0f, false},
        {"seen at the bottom wall", body(600.0f, kFieldHeight - 30.0f, 0.0f, 10.0f, 100.0f), 0.0f, 10.0f, false},
        {"clear of the walls", body(40.0f, 40.0f, -10.0f, -10.0f, 100.0f), 0.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudState now = kicked(c.before, 10, 3.0f, 4.0f);
        now.x += c.shiftX;
        now.y += c.shiftY;
        OpponentModel model;
        observeStorms(model, stateAt(50, {c.before}));
        observeStorms(model, stateAt(60, {now}));
        ASSERT_EQ(model.storms.size(), 1u);
        const StormTrack& t = model.storms[0];
        expectBody(t.last, now);
        if (c.measured) {
            EXPECT_EQ(t.span, 10.0f);
            EXPECT_NEAR(t.steerRate, 0.5f, 1e-5f);
        } else {
            EXPECT_EQ(t.span, 0.0f);
            EXPECT_EQ(t.change, 0.0f);
            EXPECT_EQ(t.steerRate, 0.0f);
        }
    }
}

TEST_F(Opponents, StormsAreMatchedByPositionWhenTheirCountChanges) {
    const CloudState a = body(300.0f, 300.0f, 10.0f, 0.0f, 100.0f);
    const CloudState b = body(600.0f, 300.0f, 0.0f, 10.0f, 150.0f);
    const CloudState c = body(900.0f, 500.0f, -5.0f, -5.0f, 200.0f);
    OpponentModel model;
    observeStorms(model, stateAt(100, {a, b, c}));
    // Twenty ticks on: b has gone (merged or out), a and c steered, and a new
    // storm far from every drifted one comes first in the server's order.
    const CloudState a2 = kicked(a, 20, 2.0f, 0.0f);
    const CloudState c2 = kicked(c, 20, 0.0f, -6.0f);
    const CloudState fresh = body(600.0f, 600.0f, 1.0f, 1.0f, 80.0f);
    observeStorms(model, stateAt(120, {fresh, c2, a2}));
    ASSERT_EQ(model.storms.size(), 3u);
    expectFresh(model.storms[0], fresh);
    EXPECT_EQ(model.storms[1].span, 20.0f);
    EXPECT_NEAR(model.storms[1].steerRate, 0.3f, 1e-5f);
    expectBody(model.storms[1].last, c2);
    EXPECT_EQ(model.storms[2].span, 20.0f);
    EXPECT_NEAR(model.storms[2].steerRate, 0.1f, 1e-5f);
    expectBody(model.storms[2].last, a2);
    EXPECT_EQ(model.largestRate, model.storms[1].steerRate);

    // The tracks carry on: the next state measures the new storm, and the
    // others add to what they had.
    const CloudState fresh3 = kicked(fresh, 10, 0.0f, 5.0f);
    observeStorms(model, stateAt(130, {driftedBy(a2, 10), fresh3, driftedBy(c2, 10)}));
    ASSERT_EQ(model.storms.size(), 3u);
    const double decay = std::pow(1.0 - 1.0 / kStandardStrategy.steerMemoryTicks, 10.0);
    EXPECT_NEAR(model.storms[0].steerRate, 2.0 * decay / (20.0 * decay + 10.0), 1e-5);
    EXPECT_NEAR(model.storms[1].steerRate, 0.5f, 1e-5f);
    EXPECT_NEAR(model.storms[2].steerRate, 6.0 * decay / (20.0 * decay + 10.0), 1e-5);
    EXPECT_EQ(model.largestRate, model.storms[1].steerRate);

    // Every storm gone: no tracks, no rate.
    observeStorms(model, stateAt(140, {}));
    EXPECT_TRUE(model.storms.empty());
    EXPECT_EQ(model.largestRate, 0.0f);
}

TEST_F(Opponents, TheSameTickTwiceChangesNothing) {
    const CloudState storm = body(500.0f, 400.0f, 5.0f, 5.0f, 300.0f);
    OpponentModel model;
    observeStorms(model, stateAt(10, {storm}));
    const WorldState second = stateAt(30, {kicked(storm, 20, 3.0f, -4.0f)});
    observeStorms(model, second);
    ASSERT_GT(model.largestRate, 0.0f);
    const OpponentModel before = model;
    observeStorms(model, second);
    expectSameModel(model, before);
    // Another picture of the same tick is not a new gap either.
    observeStorms(model, stateAt(30, {kicked(storm, 20, -30.0f, 10.0f), body(100.0f, 600.0f, 0.0f, 0.0f, 50.0f)}));
    expectSameModel(model, before);
}

TEST_F(Opponents, ATickGoingBackOrTooFarForwardStartsEveryTrackAfresh) {
    const CloudState storm = body(500.0f, 400.0f, 5.0f, 5.0f, 300.0f);
    for (int32_t next : {19, 5, 20 + 100001}) {
        SCOPED_TRACE(next);
        OpponentModel model;
        observeStorms(model, stateAt(10, {storm}));
        observeStorms(model, stateAt(20, {kicked(storm, 10, 3.0f, 4.0f)}));
        ASSERT_NEAR(model.largestRate, 0.5f, 1e-5f);
        // The storm where the drift puts it, kicked again: not measured.
        const CloudState there = kicked(storm, 10, 6.0f, 8.0f);
        observeStorms(model, stateAt(next, {there}));
        EXPECT_EQ(model.tick, next);
        ASSERT_EQ(model.storms.size(), 1u);
        expectFresh(model.storms[0], there);
        EXPECT_EQ(model.largestRate, 0.0f);
        // Measuring resumes from the state that restarted it.
        observeStorms(model, stateAt(next + 10, {kicked(there, 10, 0.0f, 2.0f)}));
        EXPECT_NEAR(model.storms[0].steerRate, 0.2f, 1e-5f);
    }
}

namespace {

float speedOf(float vx, float vy) {
    return std::sqrt(vx * vx + vy * vy);
}

// The largest speed of the state's bodies.
float fastest(const FlatWorld& w) {
    float top = 0.0f;
    for (size_t i = 0; i < w.vx.size(); ++i) top = std::max(top, speedOf(w.vx[i], w.vy[i]));
    return top;
}

// The top speed every track of modelOf was seen at (velocity units).
constexpr float kTopSpeed = 6.0f;

// The model with these tracks' rates, each seen at kTopSpeed (positions do
// not matter to the step).
OpponentModel modelOf(const std::vector<float>& rates, float largest) {
    OpponentModel m;
    m.seen = true;
    for (float r : rates) {
        StormTrack t;
        t.steerRate = r;
        t.topSpeed = kTopSpeed;
        m.storms.push_back(t);
    }
    m.largestRate = largest;
    m.largestSpeed = rates.empty() ? 0.0f : kTopSpeed;
    return m;
}

// A storm of the step's table: its vapor grows, then it pushes itself
// towards the body `target` (-1: no push).
struct Push {
    float rate;  // the rate it steers at, before steerScale
    int target;  // body index, -1 when it does not move
};

struct StepCase {
    const char* name;
    WorldState world;
    OpponentModel model;
    bool steering;
    float scale;
    int32_t m;
    std::vector<Push> pushes;  // per other storm
};

// Own storm of 100 at (600, 360) and a storm of 400 (radius 20) 100 to its
// left, a small raincloud far off: the own storm pays the storm best.
WorldState chaseWorld() {
    WorldState w;
    w.tick = 777;
    w.own = body(600.0f, 360.0f, 0.0f, 0.0f, 100.0f);
    w.storms.push_back(body(500.0f, 360.0f, 1.0f, 0.0f, 400.0f));
    w.rainclouds.push_back(body(100.0f, 100.0f, 2.0f, -1.0f, 4.0f));
    return w;
}

// As chaseWorld, with a raincloud of 50 nearly touching the storm on its
// other side: 50 / (2.9 + 10) pays more than 100 / (70 + 10).
WorldState raincloudWorld() {
    WorldState w = chaseWorld();
    w.rainclouds.push_back(body(470.0f, 360.0f, -1.0f, 0.5f, 50.0f));
    return w;
}

// A storm of 900 with one of 400 beside it, the own storm far off: the large
// one goes for the other storm, that one for the own storm.
WorldState twoStormsWorld() {
    WorldState w;
    w.own = body(1100.0f, 600.0f, -2.0f, 1.0f, 100.0f);
    w.storms.push_back(body(400.0f, 360.0f, 0.0f, 3.0f, 900.0f));
    w.storms.push_back(body(470.0f, 360.0f, 0.0f, -3.0f, 400.0f));
    w.rainclouds.push_back(body(1200.0f, 100.0f, 0.0f, 0.0f, 20.0f));
    return w;
}

// Eight storms of uneven vapor spread over the field, and two rainclouds.
WorldState manyStormsWorld() {
    WorldState w = twoStormsWorld();
    w.storms.clear();
    for (int k = 0; k < 8; ++k) {
        const float f = static_cast<float>(k);
        w.storms.push_back(body(150.0f + 130.0f * f, 100.0f + 70.0f * f, 3.0f - f, f - 2.5f, 37.31f + 191.7f * f * f));
    }
    w.rainclouds.push_back(body(640.0f, 650.0f, 0.0f, 1.0f, 9.5f));
    return w;
}

// As chaseWorld, the storm already heading for the own storm at the top speed.
WorldState cruisingWorld() {
    WorldState w = chaseWorld();
    w.storms.front().vx = kTopSpeed;
    return w;
}

// As chaseWorld, the storm moving across at twice the top speed.
WorldState turningWorld() {
    WorldState w = chaseWorld();
    w.storms.front().vx = 0.0f;
    w.storms.front().vy = 2.0f * kTopSpeed;
    return w;
}

// A storm smaller than every other body.
WorldState smallestWorld() {
    WorldState w = chaseWorld();
    w.storms.front().vapor = 3.0f;
    return w;
}

// Every body at rest: before the step nothing bounds its length.
WorldState restWorld() {
    WorldState w = chaseWorld();
    w.storms.front().vx = 0.0f;
    w.rainclouds.front().vx = 0.0f;
    w.rainclouds.front().vy = 0.0f;
    return w;
}

// The contract of the opponents' start and step: never touched are the
// count, the tick, the flags, minDistance, every position, the own storm and
// the rainclouds.
void expectOnlyOtherStormsChanged(const FlatWorld& before, const FlatWorld& after) {
    ASSERT_EQ(after.storms, before.storms);
    ASSERT_EQ(after.vapor.size(), before.vapor.size());
    EXPECT_EQ(after.tick, before.tick);
    EXPECT_EQ(after.won, before.won);
    EXPECT_EQ(after.lost, before.lost);
    EXPECT_EQ(after.minDistance, before.minDistance);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    for (size_t i = 0; i < before.vapor.size(); ++i) {
        if (i >= 1 && i <= before.storms) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(after.vx[i], before.vx[i]);
        EXPECT_EQ(after.vy[i], before.vy[i]);
        EXPECT_EQ(after.vapor[i], before.vapor[i]);
    }
}

// Checks one case of the table on a flat copy of its world.
void checkStep(const StepCase& c) {
    SCOPED_TRACE(c.name);
    Strategy s = kStandardStrategy;
    s.steeringStorms = c.steering;
    s.steerScale = c.scale;
    ASSERT_TRUE(useStrategy(s));
    opponentModel = c.model;

    FlatWorld before;
    flatten(c.world, before);
    before.maxSpeed = fastest(before);  // as the simulation step leaves it
    before.minDistance = 37.5f;
    FlatWorld after = before;
    stepOpponents(after, c.m);

    expectOnlyOtherStormsChanged(before, after);
    ASSERT_EQ(c.pushes.size(), before.storms);

    // The other storms grow by (1 + stormGrowth m) in double precision, then
    // each that steers pushes itself along the line to its target.
    const double growth = 1.0 + kStandardStrategy.stormGrowth * static_cast<double>(c.m);
    for (size_t i = 1; i <= before.storms; ++i) {
        SCOPED_TRACE(i);
        const Push& p = c.pushes[i - 1];
        const float grown = static_cast<float>(static_cast<double>(before.vapor[i]) * growth);
        if (p.target < 0) {
            EXPECT_EQ(after.vx[i], before.vx[i]);
            EXPECT_EQ(after.vy[i], before.vy[i]);
            EXPECT_EQ(after.vapor[i], grown);
            continue;
        }
        const double radius = std::sqrt(static_cast<double>(grown));
        const size_t t = static_cast<size_t>(p.target);
        const double dx = static_cast<double>(before.x[t]) - before.x[i];
        const double dy = static_cast<double>(before.y[t]) - before.y[i];
        const double distance = std::hypot(dx, dy);
        // It wants to head for the target at its cruising speed, the larger
        // of the top speed it was seen at and its own speed.
        const double cruise =
            std::max(static_cast<double>(kTopSpeed), static_cast<double>(speedOf(before.vx[i], before.vy[i])));
        const double wantX = dx / distance * cruise - before.vx[i];
        const double wantY = dy / distance * cruise - before.vy[i];
        const double wanted = std::hypot(wantX, wantY);
        const double change = std::min(std::min(static_cast<double>(p.rate) * c.scale * c.m, 2.5 * radius), wanted);
        const double vx = before.vx[i] + wantX / wanted * change;
        const double vy = before.vy[i] + wantY / wanted * change;
        const double vapor = grown - change * radius / 5.0;
        const double tolerance = 1e-5 * (1.0 + change + speedOf(before.vx[i], before.vy[i]));
        EXPECT_NEAR(after.vx[i], vx, tolerance);
        EXPECT_NEAR(after.vy[i], vy, tolerance);
        EXPECT_NEAR(after.vapor[i], vapor, 2e-6 * grown);
        EXPECT_GT(after.vapor[i], 0.0f);
    }

    // The step bounds stay valid: maxSpeed only rises, is at least every
    // speed, and so the next step is no longer than the speeds allow.
    for (size_t i = 0; i < after.vapor.size(); ++i) {
        EXPECT_TRUE(std::isfinite(after.vx[i]) && std::isfinite(after.vy[i]) && std::isfinite(after.vapor[i])) << i;
    }
    EXPECT_TRUE(std::isfinite(after.maxSpeed));
    EXPECT_GE(after.maxSpeed, before.maxSpeed);
    EXPECT_GE(after.maxSpeed, fastest(after));
    FlatWorld bound = after;
    bound.maxSpeed = fastest(after);
    EXPECT_LE(stepSize(after), stepSize(bound));
}

}  // namespace

TEST_F(Opponents, TheOpponentsStepChangesOnlyTheOtherStormsVelocityAndVapor) {
    const OpponentModel one = modelOf({0.03f}, 0.03f);
    const std::vector<Push> still8(8, Push{0.0f, -1});
    const StepCase cases[] = {
        // Without the rule the storms only grow, whatever the model holds.
        {"steering off", manyStormsWorld(), modelOf(std::vector<float>(8, 0.5f), 0.5f), false, 1.0f, 26, still8},
        {"steering off, a longer step", manyStormsWorld(), modelOf(std::vector<float>(8, 0.5f), 0.5f), false, 1.0f, 974,
         still8},
        {"steering off, an unbounded step", manyStormsWorld(), modelOf(std::vector<float>(8, 0.5f), 0.5f), false, 1.0f,
         kUnboundedStep, still8},
        {"the own storm pays best", chaseWorld(), one, true, 1.0f, 26, {{0.03f, 0}}},
        {"a raincloud pays better", raincloudWorld(), one, true, 1.0f, 26, {{0.03f, 3}}},
        {"another storm pays best",
         twoStormsWorld(),
         modelOf({0.04f, 0.02f}, 0.04f),
         true,
         1.0f,
         50,
         {{0.04f, 2}, {0.02f, 0}}},
        {"no smaller body", smallestWorld(), modelOf({0.5f}, 0.5f), true, 1.0f, 26, {{0, -1}}},
        {"a storm seen not to steer",
         twoStormsWorld(),
         modelOf({0.0f, 0.02f}, 0.02f),
         true,
         1.0f,
         26,
         {{0, -1}, {0.02f, 0}}},
        {"no time passes", chaseWorld(), one, true, 1.0f, 0, {{0, -1}}},
        {"heading for the target at its top speed already", cruisingWorld(), one, true, 1.0f, 26, {{0, -1}}},
        {"faster than its top speed, it keeps its speed and turns", turningWorld(), one, true, 1.0f, 26, {{0.03f, 0}}},
        {"the push is capped at one wind", chaseWorld(), modelOf({5.0f}, 5.0f), true, 1.0f, 26, {{5.0f, 0}}},
        {"steerScale scales the rate", chaseWorld(), one, true, 2.5f, 26, {{0.03f, 0}}},
        {"another count of storms takes the largest rate",
         twoStormsWorld(),
         modelOf({0.01f}, 0.04f),
         true,
         1.0f,
         30,
         {{0.04f, 2}, {0.04f, 0}}},
        {"an empty model with storms in the world", chaseWorld(), OpponentModel{}, true, 1.0f, 26, {{0, -1}}},
        {"an unbounded step stays finite",
         twoStormsWorld(),
         modelOf({0.03f, 0.03f}, 0.03f),
         true,
         1.0f,
         kUnboundedStep,
         {{0.03f, 2}, {0.03f, 0}}},
    };
    for (const StepCase& c : cases) checkStep(c);
}

TEST_F(Opponents, TheStartTakesOnlyTheOtherStormsLargerByTheMargin) {
    for (const double margin : {0.0, 0.2, 1.5}) {
        SCOPED_TRACE(margin);
        Strategy s = kStandardStrategy;
        s.stormVaporMargin = margin;
        ASSERT_TRUE(useStrategy(s));
        FlatWorld before;
        flatten(twoStormsWorld(), before);
        FlatWorld after = before;
        startOpponents(after);
        expectOnlyOtherStormsChanged(before, after);
        // The other storms keep their velocities; only their vapor grows by the margin.
        EXPECT_EQ(after.vx, before.vx);
        EXPECT_EQ(after.vy, before.vy);
        EXPECT_EQ(after.maxSpeed, before.maxSpeed);
        for (size_t i = 1; i <= before.storms; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(after.vapor[i], static_cast<float>(static_cast<double>(before.vapor[i]) * (1.0 + margin)));
        }
    }
}

TEST_F(Opponents, TheSpeedMarginGrowsWithEachStormsSpeedTowardsTheOwnStorm) {
    // The own storm at (100, 100); four storms of 50: closing in at speed 4
    // (diagonally), moving away, passing across, and on top of the own storm.
    WorldState w;
    w.own = {100, 100, 0, 0, 100};
    w.storms.push_back({400, 500, -2.4f, -3.2f, 50});  // 4 straight at the own storm
    w.storms.push_back({100, 400, 0, 3, 50});          // away
    w.storms.push_back({400, 100, 0, -5, 50});         // across the line between them
    w.storms.push_back({100, 100, 7, 0, 50});          // no line to speak of
    struct Case {
        double margin, speedMargin;
        double closing[4];  // the speed each storm counts with
    };
    const Case cases[] = {
        {0.2, 0.0, {0, 0, 0, 0}},  // off: the plain margin, as before
        {0.0, 0.0, {0, 0, 0, 0}},
        {0.2, 0.05, {4, 0, 0, 0}},
        {0.0, 0.5, {4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speedMargin);
        Strategy s = kStandardStrategy;
        s.stormVaporMargin = c.margin;
        s.stormSpeedMargin = c.speedMargin;
        ASSERT_TRUE(useStrategy(s));
        FlatWorld before;
        flatten(w, before);
        FlatWorld after = before;
        startOpponents(after);
        expectOnlyOtherStormsChanged(before, after);
        EXPECT_EQ(after.vx, before.vx);
        EXPECT_EQ(after.vy, before.vy);
        for (size_t i = 1; i <= before.storms; ++i) {
            SCOPED_TRACE(i);
            const double share = 1.0 + c.margin + c.speedMargin * c.closing[i - 1];
            EXPECT_NEAR(after.vapor[i], 50.0 * share, 1e-4);
        }
        // Off, the vapor is bit for bit the plain margin's.
        if (c.speedMargin == 0.0) {
            EXPECT_EQ(after.vapor[1], static_cast<float>(50.0 * (1.0 + c.margin)));
        }
    }
    // Hostile velocities count as no speed at all.
    EXPECT_EQ(closingSpeed(0, 0, 10, 0, -std::numeric_limits<float>::infinity(), 0), 0.0);
    EXPECT_EQ(closingSpeed(0, 0, 10, 0, std::numeric_limits<float>::quiet_NaN(), 0), 0.0);
    EXPECT_EQ(closingSpeed(0, 0, 10, 0, -3, 0), 3.0);
}

TEST_F(Opponents, APushFromRestBoundsTheNextStep) {
    // Nothing moves before the step, so nothing bounds its length; the
    // storm's push must bound the next one as the simulation would.
    Strategy s = kStandardStrategy;
    s.steeringStorms = true;
    ASSERT_TRUE(useStrategy(s));
    opponentModel = modelOf({0.05f}, 0.05f);
    FlatWorld w;
    flatten(restWorld(), w);
    w.maxSpeed = 0.0f;
    w.minDistance = 100.0f;
    ASSERT_EQ(stepSize(w), kUnboundedStep);
    stepOpponents(w, 100);
    EXPECT_NEAR(w.maxSpeed, 5.0f, 1e-5f);
    EXPECT_EQ(stepSize(w), static_cast<int32_t>(100.0f * 7.0f / w.maxSpeed + 5.0f));
    EXPECT_LT(stepSize(w), 200);
}

namespace {

// The own storm of 100 at rest, a storm of 900 slowly drifting towards it
// from 200 to the right: without steering it never arrives; heading for it
// at the top speed of 6 it arrives within the tail. Three resting
// rainclouds of 2000 in the far corners keep every body below half the
// vapor and a small one far off is smaller than the own storm, so that the
// game stays open.
WorldState chasedWorld() {
    WorldState w;
    w.own = body(300.0f, 360.0f, 0.0f, 0.0f, 100.0f);
    w.storms.push_back(body(500.0f, 360.0f, -1.0f, 0.0f, 900.0f));
    for (const float x : {100.0f, 1150.0f}) w.rainclouds.push_back(body(x, 650.0f, 0.0f, 0.0f, 2000.0f));
    w.rainclouds.push_back(body(1150.0f, 70.0f, 0.0f, 0.0f, 2000.0f));
    w.rainclouds.push_back(body(640.0f, 700.0f, 0.0f, 0.0f, 4.0f));
    w.maxSpeed = 1.0f;
    w.minDistance = 200.0f;
    return w;
}

float costWith(bool steering, const OpponentModel& model, const WindPlan& plan) {
    Strategy s = kStandardStrategy;
    s.steeringStorms = steering;
    EXPECT_TRUE(useStrategy(s));
    opponentModel = model;
    predictedWorld = chasedWorld();
    WindPlan copy = plan;
    return evaluatePlan(copy);
}

}  // namespace

TEST_F(Opponents, TheEvaluationSeesALargerStormChasing) {
    const OpponentModel chaser = modelOf({0.03f}, 0.03f);
    const OpponentModel idle = modelOf({0.0f}, 0.0f);
    // Staying put, and waiting before a small wind that keeps the storm in
    // the larger one's path.
    for (const WindPlan& plan : {WindPlan{}, planOf({command(200, 1.0f, 1.0f)})}) {
        SCOPED_TRACE(plan.commands.size());
        const float drifting = costWith(false, chaser, plan);
        ASSERT_LT(drifting, kStandardStrategy.lostCost);
        // A model that saw no steering predicts what the drift does.
        EXPECT_EQ(costWith(true, idle, plan), drifting);
        // A chaser that steers at 0.03 per tick catches the own storm.
        EXPECT_EQ(costWith(true, chaser, plan), kStandardStrategy.lostCost);
    }
}

}  // namespace nimbro
