#include "platform/display.h"

#include <SDL.h>

#include <cstdlib>

namespace nimbro {

namespace {

// Kept for the life of the process so that the window and its context stay
// reachable; they are never released.
SDL_Window* window = nullptr;
SDL_GLContext context = nullptr;

constexpr int kLeft = 1500;                 // screen x of the window's left edge
constexpr int kTop = 0;                     // screen y of the window's top edge
constexpr int kColourBits[] = {32, 0};      // 0: whatever the driver offers
constexpr int kDepthBits[] = {32, 24, 16};  // preferred first

}  // namespace

void createDisplay(int width, int height) {
    // The process keeps the default handling of signals (and SIGPIPE stays
    // ignored by the socket layer): SDL must not install handlers of its own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Without any Wayland session in reach, trying Wayland only prints a
    // complaint on standard error: keep to X11, which fails silently when
    // there is no display. (An SDL_VIDEODRIVER variable still overrides this.)
    if (std::getenv("WAYLAND_DISPLAY") == nullptr && std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    }
    SDL_Init(SDL_INIT_VIDEO);

    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // The pixel format is fixed when the window is made: where the driver
    // offers no depth buffer of the preferred size, the window is made again
    // with the next smaller one, and as a last resort with the colour depth
    // it offers, as a closest-match pixel-format choice would.
    for (const int colour : kColourBits) {
        SDL_GL_SetAttribute(SDL_GL_BUFFER_SIZE, colour);
        for (const int depth : kDepthBits) {
            SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depth);
            window = SDL_CreateWindow("", kLeft, kTop, width, height,
                                      SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
            if (window != nullptr) break;
        }
        if (window != nullptr) break;
    }

    context = SDL_GL_CreateContext(window);
    SDL_GL_MakeCurrent(window, context);
    SDL_ShowCursor(SDL_DISABLE);
}

}  // namespace nimbro
