// The other storms of a plan's simulated future: the opponents' step, which
// the evaluation takes after every simulation step, and the model of the
// storms' own steering that it reads, learnt from the server's states.
//
// The opponents' step's contract. It may change the other storms (bodies
// 1..storms of the working state) in velocity and vapor, and nothing else:
// no position, not the own storm, no raincloud, neither the number nor the
// order of the bodies, nor the flags. It leaves the step bounds of the state
// valid for the next stepSize: minDistance depends on positions only, and
// maxSpeed is raised to every speed the step gives (an upper bound stays an
// upper bound), so the next step is never longer than the new velocities
// allow. Vapor it takes stays below the storm's vapor; a storm it brings
// below 1 leaves in the next simulation step, as any other. It makes no
// random draws. Without the strategy's steeringStorms (the standard
// strategy) the step only grows the storms.
#pragma once

#include <cstdint>
#include <vector>

#include "model/simulation.h"
#include "model/world.h"

namespace nimbro {

// What one other storm's own winds were seen to do.
struct StormTrack {
    CloudState last;         // the storm in the last server state observed
    float change = 0.0f;     // velocity its winds changed (velocity units), a sum decayed per tick
    float span = 0.0f;       // ticks observed, decayed alike
    float steerRate = 0.0f;  // change / span: velocity units per tick its winds change, on average; 0 unseen
    float topSpeed = 0.0f;   // the largest speed seen (velocity units), decayed per tick like the sums
};

// The other storms' steering as the server's states showed it.
struct OpponentModel {
    bool seen = false;               // a state has been observed
    int32_t tick = 0;                // tick of the last state observed
    std::vector<StormTrack> storms;  // per other storm, in the server's order of the last state
    float largestRate = 0.0f;        // the largest steerRate of storms (0 without storms)
    float largestSpeed = 0.0f;       // the largest topSpeed of storms (0 without storms)
};

// The model the evaluation reads. Written by the control loop at every state
// it fetches (observeStorms), like predictedWorld.
extern OpponentModel opponentModel;

// Learns from one more server state. Each storm of the state takes the track
// of the storm of the last state whose drifted position lies nearest to it
// (within 20 field units), or a new one. Between two states gap ticks apart
// a storm's velocity changes by its drift (times driftFactors(gap).kv) and by
// its own winds: the rest is what its winds did. A storm that may have met a
// wall in between is not measured that time. The sums and the top speed
// decay by (1 - 1/steerMemoryTicks) per tick, so the rate averages the
// recent past and the top speed is that of the recent past.
void observeStorms(OpponentModel& model, const WorldState& received);

// The opponents' start, before the first simulation step of an evaluation
// (the same contract as the step). With the strategy's stormVaporMargin
// above 0, every other storm's vapor is taken (1 + margin) times what the
// prediction holds, in double precision: the other storms may outgrow the
// prediction (they eat rainclouds it does not see them steer to, the own
// storm pays for its winds), so a meeting that the own storm would win by
// less than the margin is not counted on. With stormSpeedMargin above 0 the
// margin of each storm is stormVaporMargin + stormSpeedMargin x its
// closingSpeed to the own storm (body 0). Without either nothing changes.
void startOpponents(FlatWorld& world);

// The speed of a body at (x, y) with velocity (vx, vy) towards the own storm
// at (ownX, ownY): the velocity's component along the line between them, in
// double precision; 0 when it moves away, when the two centres coincide and
// when the value is no finite number.
double closingSpeed(float ownX, float ownY, float x, float y, float vx, float vy);

// The opponents' step after a simulation step of m ticks (the contract
// above). Every other storm's vapor grows by (1 + stormGrowth x m), in
// double precision. With the strategy's steeringStorms rule, each storm with
// a steering rate a > 0 (its track's steerRate x steerScale; every storm takes
// the model's largest rate and speed when the working state has another
// number of storms than the model) then steers towards the smaller body that
// pays it best, vapor / (gap + chaseSlack) with the gap between the two
// discs (0 when they overlap), the own storm included: it wants to head for
// that body's centre at its cruising speed, the larger of its track's
// topSpeed x chaseSpeedScale and its present speed, and its velocity moves
// towards that by at most a x m (and at most 2.5 sqrt(vapor), the change
// whose wind costs half its vapor); it pays the wind, change x sqrt(vapor) / 5.
void stepOpponents(FlatWorld& world, int32_t m);

}  // namespace nimbro
