// The bot's main routine: plays one whole game against the server.
#pragma once

#include "planner/plan.h"
#include "platform/socket.h"

namespace nimbro {

// Sends one planned command and moves the prediction along exactly as the
// plan's evaluation assumed (see game.cpp). Shared by the lockstep loop.
void executeCommand(SocketHandle& serverSocket, const WindCommand& command);

// Connects to the server, makes the start-up exchange and the opening move,
// seeds the planner, then alternates planning phases of the strategy's
// planningBudget (running generations and sending the best plan's commands
// as they fall due) with resynchronisations against the server's state,
// until the connection is gone or the game ends for the bot: under the
// strategy's playUntilClosed once the server's state shows the own storm
// out, otherwise as soon as the model finds the game won or lost in
// predictedWorld. Prints nothing of its own. Returns 0 on every path.
int playGame();

}  // namespace nimbro
