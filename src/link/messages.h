// The game's line protocol: the three requests the bot makes. All are safe
// on a handle of kNoSocket (nothing is sent, every read is empty).
#pragma once

#include <cstdint>

#include "model/world.h"
#include "platform/socket.h"

namespace nimbro {

// Sends "NAME " and the name (the bot's own by default), reads the one reply
// line and prints it. The name must fit the line buffer with room to spare.
void sendName(SocketHandle& handle, const char* name = "NIMBRO");
// Requests the world state and parses the reply block into target. Both
// lists of target are emptied first; other fields change only where the
// block sets them.
void fetchState(SocketHandle& handle, WorldState& target);
// Sends one WIND command with the wind's components, reads the one reply
// line and prints it.
void sendWind(SocketHandle& handle, float wx, float wy);
// In a lockstep game: sends "STEP <tick>", letting the server's world
// advance to that tick, and waits for its reply "TICK <t>". Returns t (the
// tick reached; less than `tick` once the game is over), or -1 for any other
// reply or a lost connection. Prints nothing: it is sent every few ticks.
int64_t stepTo(SocketHandle& handle, int32_t tick);

}  // namespace nimbro
