// World state record: the bot's picture of the whole game at one tick.
#pragma once

#include <cstdint>
#include <list>

namespace nimbro {

// One body, thunderstorm or raincloud. A body is a disc whose radius is the
// square root of its vapor.
struct CloudState {
    float x = 0.0f;      // centre, horizontal; the field spans 0..1280
    float y = 0.0f;      // centre, vertical; the field spans 0..720
    float vx = 0.0f;     // velocity, field units per 10 ticks (a drifting body moves vx/10 per tick)
    float vy = 0.0f;     // velocity, vertical component
    float vapor = 0.0f;  // mass; radius = sqrt(vapor)
};

// The game at one tick. A value: copies and assignments are deep, and no two
// states share a body. The lists are doubly linked so that references to
// bodies stay valid while other bodies are appended or removed.
struct WorldState {
    int32_t tick = 0;                  // the game tick the state describes
    CloudState own;                    // the bot's own storm; always present, whatever its vapor
    std::list<CloudState> storms;      // every other storm, in the server's order
    std::list<CloudState> rainclouds;  // the server's rainclouds, then those emitted by wind since
    float maxSpeed = 10.0f;            // largest body speed at the end of the last simulation step
    float minDistance = 30.0f;         // smallest centre distance in the last step, before merging
    uint8_t won = 0;                   // 1: the last step left the own storm with most of the vapor
    uint8_t lost = 0;                  // 1: the last step found the game lost (never together with won)
};

// The latest tick any simulation may reach. Written by the control loop
// (500 at start, then the prediction's tick + 500), read by simulate.
extern int32_t simulationHorizon;

}  // namespace nimbro
