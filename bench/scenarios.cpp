/*
 * Builds the benchmarks' worlds from fixed seeds or plain arithmetic and installs one as the
 * planner's starting state. Each builder ends with a zero-tick simulate call, so callers get a
 * settled world. usePrediction then writes the shared globals predictedWorld and
 * simulationHorizon, and so has to run before plans are evaluated.
 */
#include "scenarios.h"

#include <random>

#include "model/field.h"
#include "model/simulation.h"
#include "planner/evaluation.h"

namespace nimbro {

namespace {

WorldState scenario(int rainclouds, unsigned seed) {
    // The generator is local, so a repeated call replays the same draws. Adding or reordering a
    // draw shifts all later ones and changes the benchmark's world.
    std::mt19937 random(seed);
    auto uniform = [&random](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(random);
    };
    auto drifting = [&](float vapor, float margin) {
        return CloudState{uniform(margin, kFieldWidth - margin), uniform(margin, kFieldHeight - margin),
                          uniform(-6.0f, 6.0f), uniform(-6.0f, 6.0f), vapor};
    };

    WorldState world;
    world.tick = 0;
    // The storms stand apart, in the four quarters of the field.
    world.own = CloudState{320.0f, 180.0f, uniform(-3.0f, 3.0f), uniform(-3.0f, 3.0f), 100.0f};
    world.storms.push_back(
        CloudState{960.0f, 180.0f, uniform(-3.0f, 3.0f), uniform(-3.0f, 3.0f), uniform(90.0f, 110.0f)});
    world.storms.push_back(
        CloudState{320.0f, 540.0f, uniform(-3.0f, 3.0f), uniform(-3.0f, 3.0f), uniform(90.0f, 110.0f)});
    world.storms.push_back(
        CloudState{960.0f, 540.0f, uniform(-3.0f, 3.0f), uniform(-3.0f, 3.0f), uniform(90.0f, 110.0f)});
    // Rainclouds are drawn last, so for a given seed their number leaves the storms' draws
    // unchanged.
    for (int i = 0; i < rainclouds; ++i) {
        world.rainclouds.push_back(drifting(uniform(2.0f, 40.0f), 10.0f));
    }
    // One step of no ticks settles overlaps and sizes the first step, as a
    // prediction that has been simulated before would be.
    return simulate(world, 0);
}

}  // namespace

WorldState quietWorld() {
    return scenario(40, 20261222u);
}

WorldState crowdedWorld() {
    return scenario(150, 20261223u);
}

WorldState sweepWorld(int bodies) {
    // The 4 are the own storm and three others: 50 bodies means 46 rainclouds, before overlaps
    // settle. Each size gets its own seed.
    return scenario(bodies - 4, 20261224u + static_cast<unsigned>(bodies));
}

WorldState latticeWorld() {
    WorldState world;
    world.tick = 10;
    world.own = CloudState{640.0f, 360.0f, 1.0f, 0.0f, 100.0f};
    world.storms.push_back(CloudState{320.0f, 180.0f, 0.0f, 1.0f, 100.0f});
    for (int row = 0; row < 50; ++row) {
        for (int column = 0; column < 100; ++column) {
            // The remainders vary the drift without random draws: row 1, column 2 gives 13 % 11 -
            // 5 = -3, so vx is -0.6. vx stays within 1.0 and vy within 1.2 either way.
            const float vx = static_cast<float>((row * 7 + column * 3) % 11 - 5) * 0.2f;
            const float vy = static_cast<float>((row * 5 + column * 9) % 13 - 6) * 0.2f;
            world.rainclouds.push_back(CloudState{6.4f + 12.8f * static_cast<float>(column),
                                                  7.2f + 14.4f * static_cast<float>(row), vx, vy, 2.0f});
        }
    }
    return simulate(world, 0);
}

void usePrediction(const WorldState& world) {
    predictedWorld = world;
    // The horizon is absolute, not a duration: a world at tick 10 gets 510.
    simulationHorizon = world.tick + 500;
}

}  // namespace nimbro
