// What the arena writes about a game: the result line, the readable summary
// and the replay frames (the files they go to: output_file.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "arena/game.h"

namespace arena {

// The result: seed, ticks, seconds, reason, winner (name or null) and per
// player name, kind, final vapor, in_game, commands, refused, left_tick (a
// client's departure, null while connected and for bots) and out_tick (null
// while in the game).
nlohmann::json resultJson(const Game& game, double seconds);

// The result as a few lines for people, each ending with a line feed.
std::string resultSummary(const Game& game, double seconds);

// One progress line: the tick and every player's vapor.
std::string progressLine(const Game& game);

// The replay's first line: field size, seed, tick rate and the players.
nlohmann::json replayHeader(const Game& game, double tickRate);

// One replay frame: the tick and every body, storms with their player index.
nlohmann::json replayFrame(const Game& game);

// One JSON value as a single line, invalid UTF-8 replaced.
std::string jsonLine(const nlohmann::json& value);

}  // namespace arena
