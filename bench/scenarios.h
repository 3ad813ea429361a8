// Fixed, seeded game states that look like real games, for the benchmarks.
#pragma once

#include "model/world.h"

namespace nimbro {

// Own storm and 3 other storms of vapor about 100, 40 rainclouds of vapor 2
// to 40 spread over the field, small velocities.
WorldState quietWorld();

// The same storms among 150 rainclouds.
WorldState crowdedWorld();

// The same storms among bodies - 4 rainclouds: the scale sweep.
WorldState sweepWorld(int bodies);

// 5,000 rainclouds of vapor 2 on a lattice over the whole field, slowly
// drifting, far enough apart that none merge, with the own storm in the
// middle and one other storm: the largest state the bot is tested on.
WorldState latticeWorld();

// Makes the state the prediction every plan starts from, with the horizon
// 500 ticks ahead as the control loop sets it.
void usePrediction(const WorldState& world);

}  // namespace nimbro
