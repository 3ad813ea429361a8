// The bot's main routine for a lockstep arena (arena --lockstep), where a
// tick passes only once every client released it: the same control loop as
// playGame, but timed by a compute clock instead of the wall clock, so that
// a game plays the same on any machine and under any load.
#pragma once

#include <cstdint>
#include <optional>

#include "model/world.h"

namespace nimbro {

// Seconds of compute-clock time one generation costs at fraction 1: the
// planning time of a real-time planning phase on a quiet machine divided by
// the generations the bot runs in it (see lockstep.cpp for how it was
// measured).
extern const double kSecondsPerGeneration;

// The compute clock's settings.
struct ComputeClock {
    // The share of the real-time bot's planning the clock allows: each
    // generation costs kSecondsPerGeneration / fraction (1: as many
    // generations per tick as in real time on a quiet machine, 0.5: half).
    double fraction = 1.0;
    // Seed of the planner's draws; when absent, one made from the first
    // state the server sends, so that the same game draws the same.
    std::optional<uint32_t> seed;
};

// The compute clock's time, in seconds, after `generations` generations.
double computeSeconds(const ComputeClock& clock, int64_t generations);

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
