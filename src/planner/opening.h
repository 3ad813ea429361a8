// Opening move: the bot's first wind, toward the rainclouds' weighted centre.
#pragma once

#include <functional>

#include "model/world.h"

namespace nimbro {

// Blows one wind of a tenth of the own storm's vapor from the own storm
// toward the vapor-weighted centre of the target's rainclouds: applies it to
// target.own, appends the raincloud it yields (also an all-zero one) to
// target.rainclouds, then hands its components (wx, wy) to send once, which
// makes the WIND exchange (the control loop passes the sending, as it does
// for the best plan's commands). When there is no direction (no raincloud
// vapor, the storm on the centre, or values that are not finite) the wind is
// (0, 0), which has no effect on the storm but is still sent.
void openingMove(WorldState& target, const std::function<void(float wx, float wy)>& send);

}  // namespace nimbro
