// Built-in opponents that play inside the arena without a connection.
#pragma once

#include "arena/game.h"

namespace arena {

// Lets every built-in bot whose turn has come blow its wind. Called once per
// tick, before the world advances; winds go through playerWind like a
// client's.
void moveBots(Game& game);

// Ticks between two winds of a greedy bot: twice a second at 70 ticks/s.
inline constexpr int64_t kGreedyInterval = 35;
// Ticks between two winds of a random bot, on average: once a second.
inline constexpr int64_t kRandomInterval = 70;

// A wind a bot blows; (0, 0) for none.
struct Wind {
    double wx = 0.0;  // wind, x component; its length is the vapor it costs
    double wy = 0.0;  // wind, y component
};

// The wind a greedy storm would blow now, or (0, 0) for none: toward the
// smaller body that pays best per tick of chase, correcting its velocity
// toward a chase speed, with a strength of at most a few percent of its vapor.
Wind greedyWind(const Game& game, int player);

}  // namespace arena
