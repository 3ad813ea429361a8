// Game rules on top of the physics: players, the seeded start, winds from
// players, the end of the game and its winner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arena/physics.h"

namespace arena {

// What controls a player's storm.
enum class PlayerKind { Client, Idle, Greedy, Random };

// Every kind, in the enum's order: a kind's value indexes it.
inline constexpr PlayerKind kPlayerKinds[] = {PlayerKind::Client, PlayerKind::Idle, PlayerKind::Greedy,
                                              PlayerKind::Random};
static_assert(
    [] {
        for (size_t i = 0; i < std::size(kPlayerKinds); ++i) {
            if (static_cast<size_t>(kPlayerKinds[i]) != i) return false;
        }
        return true;
    }(),
    "kPlayerKinds lists every kind in the enum's order");

// One player and its storm.
struct Player {
    std::string name;  // shown in WELCOME, the progress lines and the result
    PlayerKind kind = PlayerKind::Client;
    bool inGame = true;               // false once its storm fell below vapor 1
    bool connected = false;           // clients: the connection is still open
    std::optional<int64_t> leftTick;  // clients: tick at which the connection was gone; empty while connected
    std::optional<int64_t> outTick;   // tick at which the storm fell below vapor 1; empty while in the game
    Body lastStorm;                   // the storm as it was when it left the game
    int64_t commands = 0;             // WIND commands received (for built-in bots: blown)
    int64_t refused = 0;              // of those, refused
    int64_t errors = 0;               // clients: ERROR replies while the game ran
    std::string dropped;              // clients: why the arena dropped it or its connection broke; empty otherwise
    int port = 0;                     // clients: the port of its connection on its own side; 0 for bots
    int64_t nextMoveTick = 0;         // built-in bots: earliest tick of the next wind
};

// Why a game ended.
enum class EndReason { None, Majority, LastStorm, MaxTicks, Interrupted };

// The whole game.
struct Game {
    uint64_t seed = 0;                   // seed of the start and of the built-in bots
    World world;                         // every body in play
    std::vector<Player> players;         // clients in joining order, then built-in bots
    std::mt19937_64 rng;                 // drives the built-in bots
    int64_t maxTicks = 0;                // the game stops at this tick; 0: no limit
    int startingStorms = 0;              // storms at the start; a solo game never ends by "last storm"
    EndReason reason = EndReason::None;  // set once the game is over
    int winner = -1;                     // player index of the winner, -1 for none (or a tie)
};

inline constexpr double kStartStormVapor = 100.0;
inline constexpr double kMaxStartVapor = 10000.0;  // a storm or raincloud this big still fits the field

// The settings of a game's start and end, each with its one default: the
// record the command line fills (Options::game) and a game starts from
// (GameSetup::settings). A new setting of the game is a field here.
struct GameSettings {
    int clouds = 40;                       // rainclouds at the start
    double stormVapor = kStartStormVapor;  // start vapor of every storm
    double cloudVaporMin = 2.0;            // start vapor of a raincloud: uniform in [min, max]
    double cloudVaporMax = 40.0;
    int64_t maxTicks = 10500;  // the game ends at this tick (2.5 min at 70/s); 0: no limit
};

// A new game: its settings, its seed and its seats.
struct GameSetup {
    uint64_t seed = 0;  // seed of the start
    GameSettings settings;
    std::vector<std::string> names;  // one per player, in order
    std::vector<PlayerKind> kinds;   // one per player, in order
};

// Places the storms (vapor settings.stormVapor, spread around the field's
// centre) and the rainclouds (vapor settings.cloudVaporMin..Max, small
// velocities, overlapping nothing). The placement depends on the seed, the
// settings and the number of players only. Returns nothing when the
// rainclouds do not fit.
std::optional<Game> startGame(const GameSetup& setup);

// The storm of a player still in the game, or nullptr.
Body* stormOf(Game& game, int player);
const Body* stormOf(const Game& game, int player);

// The player's storm as it stands now, or as it left the game.
Body currentStorm(const Game& game, int player);

// A wind from a player, applied at once. Counts the command; returns whether
// it took effect (refused for a player out of the game or a game that is over).
bool playerWind(Game& game, int player, double wx, double wy);

// The effect of a wind playerWind accepted, applied without counting it
// again: a lockstep game takes a player's winds between two ticks and blows
// them all at the next tick, in seat order. Returns whether it took effect.
bool blowPlayerWind(Game& game, int player, double wx, double wy);

// Why playerWind would refuse this wind now, at length for the client log
// ("game over", "out of the game", "not finite", "too weak: ...", "too
// strong: ..."); empty when it would take effect.
std::string windRefusal(const Game& game, int player, double wx, double wy);

// One tick of the world, then the end-of-game test. No effect once over.
void advanceGame(Game& game);

// A client's connection is gone: noted with the current tick, once, while
// the game runs. Its storm stays in the world without winds.
void leaveGame(Game& game, int player);

// Whether any client is still connected (false for a game without clients).
bool anyClientConnected(const Game& game);

// Ends the game for the given reason now (the largest storm in the game
// wins, none at a tie), unless it is already over.
void endGame(Game& game, EndReason reason);

bool gameOver(const Game& game);

// Stable text names for the result: "client", "idle", "greedy", "random";
// "majority", "last_storm", "max_ticks", "interrupted".
const char* kindName(PlayerKind kind);
const char* reasonName(EndReason reason);
std::optional<PlayerKind> parseKind(const std::string& text);

}  // namespace arena
