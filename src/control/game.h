// The bot's main routine: plays one whole game against the server.
#pragma once

namespace nimbro {

// Connects to the server, makes the start-up exchange and the opening move,
// seeds the planner, then alternates planning phases of 0.105 s (running
// generations and sending the best plan's commands as they fall due) with
// resynchronisations against the server's state, until the model finds the
// game won or lost in predictedWorld or the connection is gone. Prints
// nothing of its own. Returns 0 on every path.
int playGame();

}  // namespace nimbro
