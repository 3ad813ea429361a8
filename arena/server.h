// The arena's event loop: one thread, non-blocking sockets under ppoll, the
// game ticked by a monotonic clock.
#pragma once

#include "options.h"

// Runs one whole game with these options: listens, waits for the clients,
// plays in real time, prints the result and closes everything. Returns the
// process exit code (kExitPlayed, kExitFailure, kExitBadArguments,
// kExitNoPlayers).
int runArena(const Options& options);
