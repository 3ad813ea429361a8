#include "model/simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "bodies.h"
#include "printed.h"
#include "process_state.h"

namespace nimbro {

namespace {

// Every test starts with the horizon far away and leaves it as it found it.
class Simulation : public testing::Test {
private:
    ProcessStateGuard state_;
};

}  // namespace

TEST_F(Simulation, DriftFactorsMatchTheTable) {
    struct Row {
        int n;
        const char *kv, *kp;
    };
    const Row rows[] = {{1, "0.999", "0.1"},
                        {10, "0.990045", "0.995512"},
                        {26, "0.974323", "2.567759"},
                        {500, "0.606383", "39.362213"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        const DriftFactors f = driftFactors(r.n);
        EXPECT_PRINTS(f.kv, r.kv);
        EXPECT_PRINTS(f.kp, r.kp);

        // The same factors move a body: at the origin, with vapor 0, no wall
        // touches it and x becomes kp exactly. The state allows one long step.
        WorldState s;
        s.own = body(0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        s.maxSpeed = 1.0f;
        s.minDistance = 2000.0f;
        const WorldState out = simulate(s, r.n);
        EXPECT_EQ(out.own.x, f.kp);
        EXPECT_EQ(out.own.vx, f.kv);
        EXPECT_EQ(out.tick, r.n);
    }
    const DriftFactors none = driftFactors(-3);
    EXPECT_EQ(none.kv, 1.0f);
    EXPECT_EQ(none.kp, 0.0f);
}

TEST_F(Simulation, StepSize) {
    WorldState s;
    EXPECT_EQ(stepSize(s), 26);
    s.minDistance = 2000.0f;
    EXPECT_EQ(stepSize(s), 1405);
    // No finite step: the whole stretch is one step.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> unbounded[] = {{0.0f, 30.0f},   {0.0f, 0.0f}, {nan, 30.0f},    {10.0f, nan},
                                                 {1e-30f, 30.0f}, {10.0f, inf}, {10.0f, -100.0f}};
    for (auto [speed, distance] : unbounded) {
        s.maxSpeed = speed;
        s.minDistance = distance;
        EXPECT_EQ(stepSize(s), kUnboundedStep) << speed << " " << distance;
    }
}

TEST_F(Simulation, WallBounce) {
    WorldState s;
    s.own = body(5.0f, 360.0f, -100.0f, 0.0f, 100.0f);
    const WorldState out = simulate(s, 1);
    EXPECT_PRINTS(out.own.x, "19");
    EXPECT_EQ(out.own.y, 360.0f);
    EXPECT_PRINTS(out.own.vx, "59.94");
    EXPECT_EQ(out.own.vy, 0.0f);
    EXPECT_PRINTS(out.maxSpeed, "59.94");
}

TEST_F(Simulation, EveryWallReflectsAndTheTestIsStrict) {
    WorldState s;
    s.own = body(640.0f, 360.0f, 0.0f, 0.0f, 100.0f);
    s.rainclouds = {body(1275.0f, 300.0f, 0.0f, 0.0f, 100.0f),  // past x = 1280 - 10
                    body(300.0f, 5.0f, 0.0f, 0.0f, 100.0f),     // past y = 10
                    body(500.0f, 715.0f, 0.0f, 0.0f, 100.0f),   // past y = 720 - 10
                    body(10.0f, 600.0f, 0.0f, 0.0f, 100.0f)};   // exactly one radius: stays
    const WorldState out = simulate(s, 0);
    std::vector<std::pair<float, float>> at;
    for (const CloudState& c : out.rainclouds) at.emplace_back(c.x, c.y);
    EXPECT_EQ(at, (std::vector<std::pair<float, float>>{
                      {1267.0f, 300.0f}, {300.0f, 13.0f}, {500.0f, 707.0f}, {10.0f, 600.0f}}));
}

TEST_F(Simulation, TransferCases) {
    struct Case {
        const char* name;
        CloudState own, other;
        bool otherIsStorm;
        const char* ownVapor;
        size_t othersLeft;
        float minDistance;
        uint8_t won, lost;
    };
    const Case cases[] = {
        // the storm absorbs a cloud whose centre lies inside it
        {"absorb", body(100, 100, 0, 0, 100), body(105, 100, 0, 0, 25), false, "125", 0, 5.0f, 1, 0},
        // partial transfer until the discs touch; the cloud keeps 0.7262 and is removed
        {"partial", body(100, 100, 0, 0, 100), body(112, 100, 0, 0, 25), false, "124.2738", 0, 12.0f, 1, 0},
        // no overlap, nothing moves
        {"apart", body(100, 100, 0, 0, 100), body(116, 100, 0, 0, 25), false, "100", 1, 16.0f, 1, 0},
        // a larger storm absorbs the own storm, which stays listed with vapor 0
        {"own absorbed", body(100, 100, 0, 0, 25), body(105, 100, 0, 0, 100), true, "0", 1, 5.0f, 0, 1},
        // at equal vapor the later body in the order is the greater
        {"equal vapor", body(100, 100, 0, 0, 50), body(103, 100, 0, 0, 50), true, "0", 1, 3.0f, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldState s;
        s.own = c.own;
        (c.otherIsStorm ? s.storms : s.rainclouds).push_back(c.other);
        const WorldState out = simulate(s, 0);
        EXPECT_PRINTS(out.own.vapor, c.ownVapor);
        EXPECT_EQ((c.otherIsStorm ? out.storms : out.rainclouds).size(), c.othersLeft);
        EXPECT_EQ(out.minDistance, c.minDistance);
        EXPECT_EQ(out.won, c.won);
        EXPECT_EQ(out.lost, c.lost);
        EXPECT_EQ(out.tick, 0);
    }
}

TEST_F(Simulation, PartialTransferKeepsThePairsVapor) {
    WorldState s;
    s.own = body(100, 100, 0, 0, 100);
    s.rainclouds = {body(112, 100, 0, 0, 25)};
    s.storms = {body(600, 400, 0, 0, 1.0f)};
    // The far storm keeps the cloud from being removed unseen: its 0.7262 is
    // what the total gains, so the own storm's share shows the split.
    const WorldState out = simulate(s, 0);
    EXPECT_PRINTS(out.own.vapor, "124.2738");
    EXPECT_PRINTS(125.0f - out.own.vapor, "0.7262");
    EXPECT_TRUE(out.rainclouds.empty());
}

TEST_F(Simulation, TotalMissesVaporPassedToAnEarlierBody) {
    // The own storm (10) absorbs a cloud (5) listed after it; the cloud then
    // counts with 0, so the total is 27, not 32, and 15 > 27 - 15 wins
    // although the storm of 17 holds more than the own storm.
    WorldState s;
    s.own = body(100, 100, 0, 0, 10);
    s.storms = {body(600, 400, 0, 0, 17)};
    s.rainclouds = {body(101, 100, 0, 0, 5)};
    const WorldState out = simulate(s, 0);
    EXPECT_EQ(out.own.vapor, 15.0f);
    EXPECT_EQ(out.won, 1);
    EXPECT_EQ(out.lost, 0);
}

TEST_F(Simulation, LoneOwnStorm) {
    WorldState s;
    s.own = body(640, 360, 0, 0, 100);
    WorldState out = simulate(s, 10);
    EXPECT_EQ(out.own.x, 640.0f);
    EXPECT_EQ(out.own.y, 360.0f);
    EXPECT_EQ(out.maxSpeed, 0.0f);
    EXPECT_EQ(out.minDistance, 2000.0f);
    EXPECT_EQ(out.won, 1);
    EXPECT_EQ(out.lost, 0);
    EXPECT_EQ(out.tick, 10);
    // A state at rest has no finite step and still lands exactly n later.
    out = simulate(out, 3000);
    EXPECT_EQ(out.tick, 3010);

    s.own.vapor = 0.0f;
    out = simulate(s, 10);
    EXPECT_EQ(out.won, 0);
    EXPECT_EQ(out.lost, 1);
}

TEST_F(Simulation, RemovalAtOne) {
    WorldState s;
    s.own = body(100, 100, 0, 0, 100);
    s.storms = {body(400, 100, 0, 0, 0.99f), body(500, 100, 0, 0, 1.0f)};
    s.rainclouds = {body(400, 400, 0, 0, 1.0f), body(500, 400, 0, 0, 0.99f), body(600, 400, 0, 0, 0.0f)};
    const WorldState out = simulate(s, 0);
    ASSERT_EQ(out.storms.size(), 1u);
    EXPECT_EQ(out.storms.front().x, 500.0f);
    ASSERT_EQ(out.rainclouds.size(), 1u);
    EXPECT_EQ(out.rainclouds.front().x, 400.0f);
    // removed bodies still count toward minDistance (600,400 to 500,400)
    EXPECT_EQ(out.minDistance, 100.0f);
}

TEST_F(Simulation, TicksAndHorizon) {
    WorldState s;
    s.tick = 100;
    s.own = body(640, 360, 10, 0, 100);
    s.rainclouds = {body(300, 300, 0, 3, 10)};

    // zero and negative n move nothing and step the tick as given
    for (int n : {0, -7}) {
        const WorldState out = simulate(s, n);
        EXPECT_EQ(out.tick, 100 + n);
        EXPECT_EQ(out.own.x, 640.0f);
        EXPECT_EQ(out.own.vx, 10.0f);
    }

    // a new state (step 26) simulated for 60 ticks lands 60 ticks later
    EXPECT_EQ(simulate(s, 60).tick, 160);

    // the horizon cuts the stretch; a state beyond it is moved back to it
    simulationHorizon = 130;
    EXPECT_EQ(simulate(s, 60).tick, 130);
    s.tick = 140;
    EXPECT_EQ(simulate(s, 60).tick, 130);
    EXPECT_EQ(simulate(s, 60).own.x, 640.0f);
}

TEST_F(Simulation, LongRunCrossesManyStepsAndLandsExactly) {
    WorldState s;
    s.tick = 7;
    s.own = body(200, 200, 30, 20, 100);
    s.storms = {body(900, 500, -25, 10, 80)};
    s.rainclouds = {body(640, 100, 5, 40, 9), body(100, 650, 50, -30, 16), body(1100, 300, -40, 0, 4)};
    int steps = 0;
    WorldState cur = s;
    while (cur.tick < 7 + 2000) {
        const int32_t n = std::min(stepSize(cur), 7 + 2000 - cur.tick);
        cur = simulate(cur, n);
        ++steps;
    }
    EXPECT_GT(steps, 5);
    EXPECT_EQ(simulate(s, 2000).tick, 2007);
}

TEST_F(Simulation, GoldenValuesGuardDeterminism) {
    // Any change of rounding (FMA contraction, fast-math, x87) changes these.
    WorldState s;
    s.own = body(200, 200, 30, 20, 100);
    s.storms = {body(900, 500, -25, 10, 80), body(300, 600, 12, -35, 60)};
    s.rainclouds = {body(640, 100, 5, 40, 9), body(100, 650, 50, -30, 16), body(1100, 300, -40, 0, 4),
                    body(212, 205, 30, 20, 30), body(700, 450, -10, -10, 25)};
    const WorldState out = simulate(s, 500);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%d %.9g %.9g %.9g %.9g %.9g | %zu %zu | %.9g %.9g %d %d", out.tick, out.own.x,
                  out.own.y, out.own.vx, out.own.vy, out.own.vapor, out.storms.size(), out.rainclouds.size(),
                  out.maxSpeed, out.minDistance, out.won, out.lost);
    std::string text = buf;
    for (const CloudState& c : out.storms) {
        std::snprintf(buf, sizeof buf, " S%.9g,%.9g,%.9g", c.x, c.y, c.vapor);
        text += buf;
    }
    for (const CloudState& c : out.rainclouds) {
        std::snprintf(buf, sizeof buf, " R%.9g,%.9g,%.9g", c.x, c.y, c.vapor);
        text += buf;
    }
    EXPECT_EQ(
        text,
        "500 1201.44788 541.621216 -10.9149141 -7.27660894 127.006287 | 2 5 | 21.214777 14.6765585 0 0 S64.7447357,601."
        "515625,80 S772.347229,479.001282,60 R836.81134,142.505753,9 R805.285767,320.367249,1.33173752 "
        "R287.894348,300,4 R1209.51111,553.884399,2.99371338 R306.377441,56.3774529,39.6682625");
}

TEST_F(Simulation, RandomWorldsAlwaysEndWithSoundInvariants) {
    std::mt19937 gen(20261222);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -50.0f,
                              0.0f,
                              1e30f,
                              -1e30f,
                              1.0f};
    auto value = [&](float lo, float hi) {
        if (gen() % 20 == 0) return specials[gen() % 8];
        return std::uniform_real_distribution<float>(lo, hi)(gen);
    };
    auto randomBody = [&] {
        return body(value(-50, 1330), value(-50, 770), value(-100, 100), value(-100, 100), value(-5, 120));
    };
    for (int round = 0; round < 3000; ++round) {
        WorldState s;
        s.tick = static_cast<int32_t>(gen() % 2000) - 500;
        s.own = randomBody();
        for (unsigned i = gen() % 4; i > 0; --i) s.storms.push_back(randomBody());
        for (unsigned i = gen() % 8; i > 0; --i) s.rainclouds.push_back(randomBody());
        s.maxSpeed = value(0, 50);
        s.minDistance = value(0, 500);
        s.won = gen() % 2;
        simulationHorizon = static_cast<int32_t>(gen() % 3000) - 500;
        const int32_t n = static_cast<int32_t>(gen() % 1500) - 300;

        const WorldState out = simulate(s, n);
        ASSERT_LE(out.won + out.lost, 1);
        for (const auto* list : {&out.storms, &out.rainclouds}) {
            for (const CloudState& c : *list) ASSERT_GE(c.vapor, 1.0f);
        }
        const int64_t expected =
            std::min<int64_t>(int64_t{s.tick} + n, std::max<int64_t>(simulationHorizon, INT32_MIN));
        ASSERT_EQ(out.tick, expected);
    }
}

TEST_F(Simulation, ExtremeTicksDoNotOverflow) {
    WorldState s;
    s.own = body(640, 360, 1, 1, 100);
    s.tick = INT32_MIN + 5;
    simulationHorizon = INT32_MAX;
    EXPECT_EQ(simulate(s, -10).tick, INT32_MAX - 4);  // wraps instead of overflowing
    s.tick = INT32_MAX - 5;
    EXPECT_EQ(simulate(s, 100).tick, INT32_MAX);
    simulationHorizon = INT32_MIN;
    s.tick = INT32_MAX;
    EXPECT_EQ(simulate(s, 0).tick, -1);  // cut at INT32_MIN ticks, wrapping
}

namespace {

// A plain transcription of the merge pass with no shortcuts, as an oracle
// for the optimised pass: every pair computes its distance.
struct Reference {
    std::vector<CloudState> bodies;  // body order: own, storms, rainclouds
    float maxSpeed = 0.0f, minDistance = 2000.0f;
    uint8_t won = 0, lost = 1;
};

Reference referencePass(const WorldState& s) {
    Reference r;
    r.bodies.push_back(s.own);
    r.bodies.insert(r.bodies.end(), s.storms.begin(), s.storms.end());
    r.bodies.insert(r.bodies.end(), s.rainclouds.begin(), s.rainclouds.end());
    float total = 0.0f;
    for (size_t i = 0; i < r.bodies.size(); ++i) {
        CloudState& a = r.bodies[i];
        total += a.vapor;
        if (a.vapor > 1.0f && r.bodies[0].vapor > a.vapor) r.lost = 0;
        r.maxSpeed = std::max(r.maxSpeed, std::sqrt(a.vx * a.vx + a.vy * a.vy));
        for (size_t j = i + 1; j < r.bodies.size(); ++j) {
            CloudState& b = r.bodies[j];
            CloudState& g = a.vapor > b.vapor ? a : b;
            CloudState& f = a.vapor > b.vapor ? b : a;
            const float d = std::sqrt((g.x - f.x) * (g.x - f.x) + (g.y - f.y) * (g.y - f.y));
            if (d < r.minDistance) r.minDistance = d;
            const float rG = std::sqrt(g.vapor), rF = std::sqrt(f.vapor), sum = f.vapor + g.vapor;
            if (d < rG || (d < rF + rG && d * d > 2.0f * sum)) {
                g.vapor = sum;
                f.vapor = 0.0f;
            } else if (d < rF + rG) {
                const float q = (d + std::sqrt(2.0f * sum - d * d)) * 0.5f;
                g.vapor = q * q;
                f.vapor = sum - q * q;
            }
        }
    }
    for (const CloudState& b : r.bodies) {
        if (2.0f * b.vapor > total) r.lost = 1;
    }
    if (r.bodies[0].vapor > total - r.bodies[0].vapor) {
        r.won = 1;
        r.lost = 0;
    }
    return r;
}

}  // namespace

TEST_F(Simulation, MergePassAgreesWithAPlainTranscription) {
    std::mt19937 gen(7);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
    for (int round = 0; round < 2000; ++round) {
        // Crowded clusters away from the walls, so that many pairs overlap,
        // touch or nearly touch; n = 0 moves nothing.
        WorldState s;
        const float cx = uniform(200, 1080), cy = uniform(200, 520), spread = uniform(5, 120);
        auto near = [&] {
            const float special = gen() % 25 == 0 ? 0.0f : uniform(0, 60);
            return body(cx + uniform(-spread, spread), cy + uniform(-spread, spread), uniform(-5, 5), uniform(-5, 5),
                        special);
        };
        s.own = near();
        for (unsigned i = gen() % 4; i > 0; --i) s.storms.push_back(near());
        for (unsigned i = gen() % 30; i > 0; --i) s.rainclouds.push_back(near());

        const Reference expected = referencePass(s);
        const WorldState out = simulate(s, 0);
        ASSERT_EQ(out.own.vapor, expected.bodies[0].vapor) << round;
        size_t k = 1;
        auto expectSurvivors = [&](const std::list<CloudState>& list, size_t from, size_t count) {
            std::vector<float> want, got;
            for (size_t i = from; i < from + count; ++i) {
                if (expected.bodies[i].vapor >= 1.0f) want.push_back(expected.bodies[i].vapor);
            }
            for (const CloudState& c : list) got.push_back(c.vapor);
            EXPECT_EQ(got, want) << round;
        };
        expectSurvivors(out.storms, k, s.storms.size());
        k += s.storms.size();
        expectSurvivors(out.rainclouds, k, s.rainclouds.size());
        ASSERT_EQ(out.minDistance, expected.minDistance) << round;
        ASSERT_EQ(out.maxSpeed, expected.maxSpeed) << round;
        ASSERT_EQ(out.won, expected.won) << round;
        ASSERT_EQ(out.lost, expected.lost) << round;
    }
}

}  // namespace nimbro
