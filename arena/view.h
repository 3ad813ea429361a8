// The live view: an SDL2 window that draws the game while it is played.
// Drawing never holds up the ticks; without a display the game runs on
// without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "arena/game.h"

// SDL types, declared here so that users of the view need not include SDL.
struct SDL_Window;
struct SDL_Renderer;
typedef struct _TTF_Font TTF_Font;

namespace arena {

// Where the field lands in a window: window pixel = offset + field unit * scale.
struct ViewLayout {
    double scale = 1.0;    // pixels per field unit, the same on both axes
    double offsetX = 0.0;  // window x of the field's left wall, pixels
    double offsetY = 0.0;  // window y of the field's top wall, pixels
};

// An RGB colour.
struct ViewColour {
    uint8_t r = 0;  // red, 0..255
    uint8_t g = 0;  // green
    uint8_t b = 0;  // blue
};

// The open window and what it needs to draw.
struct View {
    SDL_Window* window = nullptr;                    // null when closed or never opened
    SDL_Renderer* renderer = nullptr;                // draws into `window`
    TTF_Font* font = nullptr;                        // labels; null when no font was found (no text then)
    bool sdlStarted = false;                         // SDL_Init succeeded: SDL_Quit at the end
    double tickRate = 70.0;                          // ticks per second, for the time in the header
    std::chrono::steady_clock::duration drawCost{};  // how long the last frame took to draw
    int64_t drawnTick = -1;                          // tick of the frame on screen
};

inline constexpr int kViewWidth = 1280;  // window size at the start, pixels
inline constexpr int kViewHeight = 768;
inline constexpr int kViewHeaderHeight = 48;  // band above the field: tick, time, shares

// The field scaled into a window of the given size below the header, its
// aspect kept and centred.
ViewLayout viewLayout(int windowWidth, int windowHeight);

// The colour of a player's storm (a fixed palette, repeated after 12), the
// grey of the rainclouds and the background of the field.
ViewColour playerColour(int player);
inline constexpr ViewColour kCloudColour{150, 150, 150};
inline constexpr ViewColour kFieldColour{16, 24, 40};

// Opens the window titled `title`. Without a display (or when SDL cannot
// start) it says so on stderr and returns a closed view.
View openView(const std::string& title, double tickRate);

// Called once per turn of the game loop: handles window events (a closed
// window stops the drawing, not the game) and draws the game, unless the
// drawing would end after `deadline` (the next tick), in which case the
// frame is skipped.
void updateView(View& view, const Game& game, std::chrono::steady_clock::time_point deadline);

// The last frame, naming the winner and the reason, kept until the window
// is closed or `lingerSeconds` have passed. Then closes the view.
void finishView(View& view, const Game& game, double lingerSeconds);

// Closes the window and SDL; harmless on a closed view.
void closeView(View& view);

}  // namespace arena
