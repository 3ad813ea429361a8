/*
 * Checks that WorldState behaves as a plain value: it starts with fixed defaults, copies its body
 * lists deeply and in order, and survives assignment to itself. The helpers build one filled state
 * whose bodies differ in x, so a list of x values is enough to tell which bodies are present and
 * in what order. The last test covers code that holds pointers to bodies while rainclouds are
 * added and removed.
 */
#include "model/world.h"

#include <gtest/gtest.h>

#include <vector>

#include "bodies.h"

namespace nimbro {

namespace {

// A body whose other fields follow from x, so that copies can be told apart.
CloudState sampleBody(float x, float vapor) {
    return body(x, 2.0f * x, -x, 0.5f, vapor);
}

std::vector<float> xs(const std::list<CloudState>& bodies) {
    std::vector<float> out;
    for (const CloudState& b : bodies) out.push_back(b.x);
    return out;
}

// The tick, limits and won flag differ from the defaults, so a copy that skips one of them fails
// the comparison.
WorldState sample() {
    WorldState s;
    s.tick = 42;
    s.own = sampleBody(1.0f, 50.0f);
    s.storms = {sampleBody(2.0f, 10.0f), sampleBody(3.0f, 20.0f)};
    s.rainclouds = {sampleBody(4.0f, 5.0f), sampleBody(5.0f, 6.0f), sampleBody(6.0f, 7.0f)};
    s.maxSpeed = 3.5f;
    s.minDistance = 12.0f;
    s.won = 1;
    return s;
}

}  // namespace

TEST(WorldState, NewStateHasTheListedDefaults) {
    const WorldState s;
    EXPECT_EQ(s.tick, 0);
    EXPECT_EQ(s.own.vapor, 0.0f);
    EXPECT_EQ(s.own.x, 0.0f);
    EXPECT_TRUE(s.storms.empty());
    EXPECT_TRUE(s.rainclouds.empty());
    EXPECT_EQ(s.maxSpeed, 10.0f);
    EXPECT_EQ(s.minDistance, 30.0f);
    EXPECT_EQ(s.won, 0);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(simulationHorizon, 500);
}

TEST(WorldState, CopiesAreDeepAndKeepOrder) {
    WorldState source = sample();
    WorldState copy(source);
    WorldState assigned;
    // Assignment must replace the old list, not add to it: the body at x = 99 may not show up
    // among 4, 5, 6.
    assigned.rainclouds = {sampleBody(99.0f, 1.0f)};
    assigned = source;

    for (WorldState* c : {&copy, &assigned}) {
        EXPECT_EQ(c->tick, 42);
        EXPECT_EQ(c->own.vapor, 50.0f);
        EXPECT_EQ(xs(c->storms), (std::vector<float>{2.0f, 3.0f}));
        EXPECT_EQ(xs(c->rainclouds), (std::vector<float>{4.0f, 5.0f, 6.0f}));
        EXPECT_EQ(c->maxSpeed, 3.5f);
        EXPECT_EQ(c->minDistance, 12.0f);
        EXPECT_EQ(c->won, 1);
    }

    // Changing a copy leaves the source alone, and the other way round.
    copy.storms.front().vapor = 77.0f;
    assigned.rainclouds.back().x = -1.0f;
    source.own.vapor = 1.0f;
    source.rainclouds.front().vapor = 123.0f;
    EXPECT_EQ(source.storms.front().vapor, 10.0f);
    EXPECT_EQ(source.rainclouds.back().x, 6.0f);
    EXPECT_EQ(copy.own.vapor, 50.0f);
    EXPECT_EQ(assigned.own.vapor, 50.0f);
    EXPECT_EQ(copy.rainclouds.front().vapor, 5.0f);
    EXPECT_EQ(assigned.storms.front().vapor, 10.0f);
}

TEST(WorldState, SelfAssignmentKeepsEveryBody) {
    WorldState s = sample();
    WorldState& alias = s;
    // Both sides are the same object here. An assignment that cleared its lists before reading the
    // source would end with no bodies.
    s = alias;
    EXPECT_EQ(xs(s.storms), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(xs(s.rainclouds), (std::vector<float>{4.0f, 5.0f, 6.0f}));
}

TEST(WorldState, ReferencesSurviveAppendsAndRemovals) {
    WorldState s = sample();
    // Points at the body with x = 5. List nodes stay in place when others come and go, so after
    // the body with x = 4 is popped this one is the front, at the same address; a vector would
    // move its elements as it grew.
    CloudState* second = &*std::next(s.rainclouds.begin());
    for (int i = 0; i < 100; ++i) s.rainclouds.push_back(sampleBody(100.0f + i, 1.0f));
    s.rainclouds.pop_front();
    EXPECT_EQ(second->x, 5.0f);
    EXPECT_EQ(&s.rainclouds.front(), second);
}

}  // namespace nimbro
