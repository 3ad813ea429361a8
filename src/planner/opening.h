// Opening move: the bot's first wind, toward the rainclouds' weighted centre.
#pragma once

#include "model/world.h"
#include "platform/socket.h"

// Blows one wind of a tenth of the own storm's vapor from the own storm
// toward the vapor-weighted centre of the target's rainclouds: applies it to
// target.own, appends the raincloud it yields (also an all-zero one) to
// target.rainclouds, then sends it with one WIND exchange. When there is no
// direction (no raincloud vapor, the storm on the centre, or values that are
// not finite) the wind is (0, 0), which has no effect on the storm.
void openingMove(WorldState& target, SocketHandle& serverSocket);
