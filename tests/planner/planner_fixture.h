// Shared fixture and small worlds for the planner tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bodies.h"
#include "model/world.h"
#include "planner/evaluation.h"
#include "planner/plan.h"
#include "platform/rng.h"
#include "platform/rng_testing.h"
#include "process_state.h"

namespace nimbro {

// Every planner test may change the prediction, the horizon and the
// generator; the guard puts them back.
class PlannerTest : public testing::Test {
private:
    ProcessStateGuard state_;
};

// The own storm alone at rest: every plan wins in its first step.
inline WorldState lonelyWorld() {
    WorldState w;
    w.own = body(100.0f, 100.0f, 0.0f, 0.0f, 100.0f);
    return w;
}

// Own storm of 100 and two storms of 60, all at rest and far apart: the
// game stays open. The starting state allows a step of 26 ticks; after the
// first step nothing moves, so every later step is unbounded.
inline WorldState restingWorld() {
    WorldState w;
    w.own = body(100.0f, 100.0f, 0.0f, 0.0f, 100.0f);
    w.storms.push_back(body(1000.0f, 600.0f, 0.0f, 0.0f, 60.0f));
    w.storms.push_back(body(1000.0f, 100.0f, 0.0f, 0.0f, 60.0f));
    return w;
}

// An own storm of 20000 among three clouds of 10000, all at rest: the game
// stays open and the score h lies far above 20000, so costs come out negative.
inline WorldState hugeOwnStormWorld() {
    WorldState w;
    w.own = body(200.0f, 360.0f, 0.0f, 0.0f, 20000.0f);
    w.rainclouds.push_back(body(600.0f, 150.0f, 0.0f, 0.0f, 10000.0f));
    w.rainclouds.push_back(body(600.0f, 550.0f, 0.0f, 0.0f, 10000.0f));
    w.rainclouds.push_back(body(1050.0f, 360.0f, 0.0f, 0.0f, 10000.0f));
    return w;
}

inline WindCommand command(int32_t delay, float wx = 0.0f, float wy = 0.0f) {
    return WindCommand{delay, wx, wy};
}

inline WindPlan planOf(const std::vector<WindCommand>& commands) {
    WindPlan plan;
    plan.commands = commands;
    return plan;
}

inline std::vector<int32_t> delaysOf(const WindPlan& plan) {
    std::vector<int32_t> delays;
    for (const WindCommand& c : plan.commands) delays.push_back(c.delay);
    return delays;
}

// A wind's strength: its length.
inline float lengthOf(const WindCommand& c) {
    return std::sqrt(c.wx * c.wx + c.wy * c.wy);
}

// An open game with motion: the own storm, two storms and 20 moving
// rainclouds of different sizes.
inline WorldState busyWorld() {
    WorldState w = restingWorld();
    w.own.vx = 12.0f;
    w.own.vy = -7.0f;
    for (int i = 0; i < 20; ++i) {
        const float f = static_cast<float>(i);
        w.rainclouds.push_back(body(60.0f * f + 40.0f, 30.0f * f + 50.0f, 3.0f - f, 0.5f * f, 2.0f + f));
    }
    return w;
}

}  // namespace nimbro
