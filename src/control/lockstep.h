// The bot's main routine for a lockstep arena (arena --lockstep), where a
// tick passes only once every client released it: the same control loop as
// playGame, but timed by a compute clock instead of the wall clock, so that
// a game plays the same on any machine and under any load.
#pragma once

#include <cstdint>
#include <optional>

#include "model/world.h"

namespace nimbro {

// The compute clock's prices at fraction 1, in seconds: what a generation
// costs beside its simulations, and what each pair of bodies examined by a
// simulation's merge pass costs (model/simulation.h, pairsExamined), so that
// a generation in a crowded world costs more, as it takes longer in real
// time. See lockstep.cpp for how they were measured.
extern const double kSecondsPerGeneration;
extern const double kSecondsPerPair;

// The compute clock's settings.
struct ComputeClock {
    // The share of the real-time bot's planning the clock allows: each
    // generation and each pair cost their price / fraction (1: as many
    // generations per tick as in real time on a quiet machine, 0.5: half).
    double fraction = 1.0;
    // Seed of the planner's draws; when absent, one made from the first
    // state the server sends, so that the same game draws the same.
    std::optional<uint32_t> seed;
};

// The compute clock's time, in seconds, after `generations` generations
// and `pairs` pairs examined.
double computeSeconds(const ComputeClock& clock, int64_t generations, uint64_t pairs);

// The seed made from a state block: a hash of every number the server sent
// for the bodies, in order.
uint32_t stateSeed(const WorldState& world);

// Plays one whole game as playGame does (the same start-up exchange, the
// same planning phases of the strategy's planningBudget and the same
// resynchronisations), with the compute clock as its time: before every
// command and every state request it releases the ticks its clock has
// passed (STEP), so that the command lands at the tick the clock says and
// the state is the one the clock sees. Ends when the server answers a STEP
// short of its tick (the game is over) or the connection is gone. Returns 0.
int playLockstepGame(const ComputeClock& clock);

}  // namespace nimbro
