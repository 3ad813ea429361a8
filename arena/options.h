// The arena's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arena/game.h"

namespace arena {

// A client log is cut at 8 MiB: about a sixth of a whole game of a bot that
// asks for the state once a tick, where its beginning is usually what
// matters.
inline constexpr uint64_t kDefaultClientLogLimit = uint64_t{8} << 20;

// Everything the command line sets.
struct Options {
    std::string host = "127.0.0.1";  // address to listen on (numeric IPv4 or IPv6)
    int port = 1986;                 // TCP port; 0 picks a free one (printed)
    int players = 1;                 // clients that must join before the game starts
    std::vector<PlayerKind> bots = {PlayerKind::Greedy, PlayerKind::Greedy};  // built-in opponents
    std::vector<int> botSeats;     // --bot-seats: each bot's seat, in --bots order; empty: after the clients
    GameSettings game;             // rainclouds, start vapors and the tick limit
    std::optional<uint64_t> seed;  // seed of the start; fresh when absent
    double tickRate = 70.0;        // ticks per second of real time
    double joinTimeout = 30.0;     // seconds to wait for the clients; 0: no limit
    std::string replayPath;        // replay file (.html: a page, else JSON Lines); empty: none
    std::string eventsTarget;      // --events: the events' file, or "fd:N" for descriptor N; empty: none
    std::string clientLogDir;      // --client-log: one log per client in this directory; empty: none
    uint64_t clientLogLimit = kDefaultClientLogLimit;  // bytes per client log before it is cut; 0: no limit
    bool quiet = false;                                // only the result line on standard output
    bool view = false;                                 // show the game live in a window
    double viewLinger = 10.0;                          // seconds the last frame stays; the window may be closed sooner
    bool lockstep = false;      // a tick passes once every client released it, never on the wall clock
    double stepTimeout = 10.0;  // lockstep: seconds a client may hold a tick before it is dropped
};

// Parses the command line. Returns the options, or the exit code to stop
// with at once (0 after --help, kExitBadArguments with a message on stderr).
std::variant<Options, int> parseOptions(int argc, char** argv);

}  // namespace arena
