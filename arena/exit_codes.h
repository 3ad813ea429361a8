// The arena's process exit codes.
#pragma once

namespace arena {

inline constexpr int kExitPlayed = 0;        // the game was played and its outputs written
inline constexpr int kExitFailure = 1;       // could not listen, or a system call failed
inline constexpr int kExitBadArguments = 2;  // the command line was wrong
inline constexpr int kExitNoPlayers = 3;     // the clients did not all join in time
inline constexpr int kExitOutputLost = 4;    // the game was played, but the result or the replay could not be written

}  // namespace arena
