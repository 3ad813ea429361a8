// The arena's server: accepts clients, answers their requests, plays the
// game in real time and writes its outputs, in three phases (the join, the
// play, the end) over one way of serving the connections. The pieces are in
// their own modules: listener (the listening socket), connection (a
// client's socket and buffers), event_loop (waiting for sockets and the
// tick clock), client_log (--client-log), output_file (the replay and the
// result's files).
#pragma once

#include "arena/exit_codes.h"
#include "arena/options.h"

namespace arena {

// Runs one whole game with these options: listens, waits for the clients,
// plays in real time, prints the result and closes everything. Returns the
// process exit code (kExitPlayed, kExitFailure, kExitBadArguments,
// kExitNoPlayers, kExitOutputLost).
int runArena(const Options& options);

}  // namespace arena
