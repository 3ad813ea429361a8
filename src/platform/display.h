// The bot's display: an empty window with an OpenGL context, opened once at
// start-up and kept until the process ends.
#pragma once

namespace nimbro {

// Opens a borderless, visible, untitled window of width x height pixels
// (the bots: the game field's size, one pixel per field unit) at screen
// position (1500, 0), makes a double-buffered OpenGL context with 32 colour
// bits and the deepest depth buffer offered (32, else 24, else 16 bits)
// current on it, and hides the mouse cursor. Nothing is ever drawn and no
// event is ever processed. Failures are silent: without a display the call
// simply does nothing useful and the program goes on.
void createDisplay(int width, int height);

}  // namespace nimbro
