/*
 * Shows a running game in an SDL window: a header with the time and each storm's share of the
 * vapor, and below it the field with its bodies as discs. One View carries the window, renderer,
 * font and frame timing from call to call. openView fills it, updateView is offered each moment
 * that may have time for a frame, and finishView shows the final state for a while before it
 * closes everything. A null window means that there is no view, whether opening failed or the user
 * closed it, and the game carries on without one. Both the field and the bodies on it are placed
 * through viewLayout, so they scale together.
 */
#include "arena/view.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arena/event_loop.h"
#include "arena/physics.h"

namespace arena {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFieldWidth = 1280.0;  // field units
constexpr double kFieldHeight = 720.0;
constexpr double kVelocityLineTicks = 50.0;  // a velocity line reaches where the body drifts in 50 ticks
constexpr int kFontSize = 14;                // points
constexpr ViewColour kHeaderColour{32, 36, 48};
constexpr ViewColour kTextColour{235, 235, 235};
constexpr ViewColour kLineColour{255, 255, 255};

// Fonts tried in order: Debian's DejaVu, then a few other common places.
const char* const kFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};

// A field coordinate as a window pixel coordinate. Bodies are kept inside
// the field, but a non-finite or huge value must not reach an int.
float toPixel(double fieldValue, double scale, double offset) {
    const double p = offset + fieldValue * scale;
    // A non-finite value lands a million pixels left of the window, so nothing shows for it.
    if (!std::isfinite(p)) return -1e6f;
    return static_cast<float>(std::clamp(p, -1e6, 1e6));
}

void setColour(SDL_Renderer* r, ViewColour c) {
    SDL_SetRenderDrawColor(r, c.r, c.g, c.b, 255);
}

// A filled disc as a fan of triangles around its centre.
void fillDisc(SDL_Renderer* r, float cx, float cy, float radius, ViewColour c) {
    // The number of triangles follows the radius in pixels: 5 gives 12, 40 gives 40 and 500 gives
    // 72. The cast to int relies on the caller passing a finite, bounded radius, as drawFrame
    // does.
    const int segments = std::clamp(static_cast<int>(radius), 12, 72);
    std::vector<SDL_Vertex> vertices;
    vertices.reserve(static_cast<size_t>(segments) * 3);
    const SDL_Color colour{c.r, c.g, c.b, 255};
    constexpr double kTwoPi = 6.283185307179586;
    for (int i = 0; i < segments; ++i) {
        const double a0 = kTwoPi * i / segments;
        // This is the same expression that yields a0 for the next segment, so neighbouring
        // triangles share their edge exactly and leave no gap.
        const double a1 = kTwoPi * (i + 1) / segments;
        vertices.push_back({{cx, cy}, colour, {0, 0}});
        vertices.push_back(
            {{cx + radius * static_cast<float>(std::cos(a0)), cy + radius * static_cast<float>(std::sin(a0))},
             colour,
             {0, 0}});
        vertices.push_back(
            {{cx + radius * static_cast<float>(std::cos(a1)), cy + radius * static_cast<float>(std::sin(a1))},
             colour,
             {0, 0}});
    }
    // Without an index list, SDL takes every three vertices as one triangle, which is why the
    // centre is pushed again for each segment.
    SDL_RenderGeometry(r, nullptr, vertices.data(), static_cast<int>(vertices.size()), nullptr, 0);
}

// Draws `text` with its top-left corner at (x, y); returns its width in
// pixels (0 without a font).
int drawText(const View& v, const std::string& text, float x, float y, ViewColour c) {
    if (v.font == nullptr || text.empty()) return 0;
    SDL_Surface* surface = TTF_RenderUTF8_Blended(v.font, text.c_str(), SDL_Color{c.r, c.g, c.b, 255});
    if (surface == nullptr) return 0;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(v.renderer, surface);
    // The width is read before the surface is freed, and it is returned even if no texture could
    // be made.
    const int w = surface->w;
    if (texture != nullptr) {
        const SDL_FRect where{x, y, static_cast<float>(surface->w), static_cast<float>(surface->h)};
        SDL_RenderCopyF(v.renderer, texture, nullptr, &where);
        SDL_DestroyTexture(texture);
    }
    SDL_FreeSurface(surface);
    return w;
}

// Each phrase continues the header's "Winner: NAME, who ...", so it has to start with a verb.
const char* reasonText(EndReason reason) {
    switch (reason) {
        case EndReason::Majority: return "holds more than half of all vapor";
        case EndReason::LastStorm: return "is the last storm in the game";
        case EndReason::MaxTicks: return "is the largest storm at the tick limit";
        case EndReason::Interrupted: return "is the largest storm when the arena was stopped";
        case EndReason::None: break;
    }
    return "";
}

void drawHeader(const View& v, const Game& game, int width) {
    SDL_Renderer* r = v.renderer;
    setColour(r, kHeaderColour);
    const SDL_Rect band{0, 0, width, kViewHeaderHeight};
    SDL_RenderFillRect(r, &band);

    // The division relies on openView having replaced a rate that is not positive. At 70 ticks a
    // second, tick 5250 is 75 seconds and prints as "1:15.0".
    const double seconds = static_cast<double>(game.world.tick) / v.tickRate;
    const int minutes = static_cast<int>(seconds / 60.0);
    char buf[96];
    std::snprintf(buf, sizeof buf, "tick %" PRId64 "   %d:%04.1f", game.world.tick, minutes, seconds - 60.0 * minutes);
    drawText(v, buf, 8, 4, kTextColour);
    if (gameOver(game)) {
        std::string verdict;
        // A negative winner means that nobody won; it must not be used as an index into players.
        if (game.winner >= 0) {
            verdict = "Winner: " + game.players[game.winner].name + ", who " + reasonText(game.reason) + " (" +
                      reasonName(game.reason) + ")";
        } else {
            verdict = std::string("No winner (") + reasonName(game.reason) + ")";
        }
        drawText(v, verdict, 200, 4, ViewColour{255, 220, 90});
    }

    // Every player's share of all vapor, side by side in one bar; the
    // rainclouds' share is the rest of the bar.
    const double total = totalVapor(game.world);
    const float barX = 8, barY = 26, barW = static_cast<float>(width - 16), barH = 16;
    setColour(r, kCloudColour);
    const SDL_FRect whole{barX, barY, barW, barH};
    SDL_RenderFillRectF(r, &whole);
    // Written as a negation so that a NaN total stops here too. The bar then stays entirely in the
    // cloud colour, and the shares below never divide by zero.
    if (!(total > 0.0)) return;
    float x = barX;
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Body* s = stormOf(game, static_cast<int>(i));
        // A player without a storm takes no width, so the next part starts where the last one
        // ended.
        if (s == nullptr) continue;
        const double share = std::clamp(s->vapor / total, 0.0, 1.0);
        // In a window 1280 pixels wide the bar has 1264, so a share of 0.25 becomes a part 316
        // pixels wide, labelled "25%". Parts of 40 pixels or less get no label.
        const float w = static_cast<float>(share) * barW;
        setColour(r, playerColour(static_cast<int>(i)));
        const SDL_FRect part{x, barY, w, barH};
        SDL_RenderFillRectF(r, &part);
        std::snprintf(buf, sizeof buf, "%.0f%%", share * 100.0);
        if (w > 40) drawText(v, buf, x + 4, barY, ViewColour{0, 0, 0});
        x += w;
    }
}

void drawFrame(View& v, const Game& game) {
    SDL_Renderer* r = v.renderer;
    int width = 0, height = 0;
    // The size is asked for on each frame because the window can be resized between frames.
    SDL_GetRendererOutputSize(r, &width, &height);
    // Black remains visible as margins wherever the window's shape differs from the field's.
    setColour(r, ViewColour{0, 0, 0});
    SDL_RenderClear(r);
    const ViewLayout l = viewLayout(width, height);
    setColour(r, kFieldColour);
    const SDL_FRect field{toPixel(0, l.scale, l.offsetX), toPixel(0, l.scale, l.offsetY),
                          static_cast<float>(kFieldWidth * l.scale), static_cast<float>(kFieldHeight * l.scale)};
    SDL_RenderFillRectF(r, &field);

    // Rainclouds first, so that storms stay visible on top of them.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Body& b : game.world.bodies) {
            // Pass 0 keeps the bodies without an owner (owner below 0), pass 1 those with one.
            if ((b.owner >= 0) != (pass == 1)) continue;
            const float cx = toPixel(b.x, l.scale, l.offsetX);
            const float cy = toPixel(b.y, l.scale, l.offsetY);
            // The radius is the square root of the vapor, so a disc's area grows in proportion to
            // it: vapor 400 at scale 0.5 gives 20 field units, or 10 pixels. Negative vapor counts
            // as zero, and a NaN passes through to the next line, which turns it into radius 0.
            const double radius = std::sqrt(std::max(b.vapor, 0.0)) * l.scale;
            const float rad = static_cast<float>(std::isfinite(radius) ? std::min(radius, 1e6) : 0.0);
            fillDisc(r, cx, cy, rad, b.owner >= 0 ? playerColour(b.owner) : kCloudColour);
            setColour(r, kLineColour);
            // The line adds five times the velocity to the position: with vx = 8 its end lies 8 *
            // 50 / 10 = 40 field units to the right, before scaling.
            SDL_RenderDrawLineF(r, cx, cy, toPixel(b.x + b.vx * kVelocityLineTicks / 10.0, l.scale, l.offsetX),
                                toPixel(b.y + b.vy * kVelocityLineTicks / 10.0, l.scale, l.offsetY));
            // An owner with no entry in players still gets its disc, but no label.
            if (b.owner >= 0 && static_cast<size_t>(b.owner) < game.players.size()) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "%s %.1f", game.players[b.owner].name.c_str(), b.vapor);
                // Right of the disc, or left of it where the window ends.
                int textW = 0, textH = 0;
                if (v.font != nullptr) TTF_SizeUTF8(v.font, buf, &textW, &textH);
                float tx = cx + rad + 4;
                if (tx + static_cast<float>(textW) > static_cast<float>(width))
                    tx = cx - rad - 4 - static_cast<float>(textW);
                drawText(v, buf, tx, cy - kFontSize / 2 - 2, kTextColour);
            }
        }
    }
    // The header is drawn last so that discs and velocity lines reaching above the field end up
    // behind it.
    drawHeader(v, game, width);
    SDL_RenderPresent(r);
}

// Releases the renderer before the window it draws to, then clears the pointers, so a repeated
// call does nothing and the other functions see that the view is gone. SDL itself keeps running
// until closeView.
void closeWindow(View& v) {
    if (v.font != nullptr) TTF_CloseFont(v.font);
    if (v.renderer != nullptr) SDL_DestroyRenderer(v.renderer);
    if (v.window != nullptr) SDL_DestroyWindow(v.window);
    v.font = nullptr;
    v.renderer = nullptr;
    v.window = nullptr;
}

// Handles the waiting window events; false once the window was closed.
bool pumpEvents(View& v, bool* redraw) {
    SDL_Event e;
    // The window is tested on every turn, so the loop ends as soon as an event has closed it.
    while (v.window != nullptr && SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
            closeWindow(v);
        } else if (e.type == SDL_WINDOWEVENT && redraw != nullptr) {
            *redraw = true;
        }
    }
    return v.window != nullptr;
}

// True when a stop signal waits: the arena blocks them outside its socket
// wait, and a lingering window must not delay a requested stop.
bool stopRequested() {
    // sigpending looks without consuming: the signal stays pending for the arena to handle later.
    // If the call fails, no stop is reported.
    sigset_t waiting;
    sigemptyset(&waiting);
    if (sigpending(&waiting) != 0) return false;
    for (const int sig : kStopSignals) {
        if (sigismember(&waiting, sig) == 1) return true;
    }
    return false;
}

}  // namespace

// Fits the whole field below the header at one scale for both axes and centres it in the space
// left. With 1600 by 720 pixels below the header, the scale is min(1.25, 1) = 1 and offsetX is
// (1600 - 1280) / 2 = 160.
ViewLayout viewLayout(int windowWidth, int windowHeight) {
    const double w = std::max(windowWidth, 1);
    // At least one pixel is assumed, which keeps the scale positive even when the window is lower
    // than the header.
    const double h = std::max(windowHeight - kViewHeaderHeight, 1);
    ViewLayout l;
    l.scale = std::min(w / kFieldWidth, h / kFieldHeight);
    l.offsetX = (w - kFieldWidth * l.scale) / 2.0;
    l.offsetY = kViewHeaderHeight + (h - kFieldHeight * l.scale) / 2.0;
    return l;
}

ViewColour playerColour(int player) {
    static constexpr ViewColour kPalette[] = {
        {230, 60, 60},   {60, 140, 240}, {70, 200, 90},  {240, 180, 40}, {190, 90, 230},  {40, 210, 210},
        {240, 120, 180}, {160, 120, 60}, {150, 230, 60}, {255, 140, 60}, {110, 110, 255}, {230, 230, 120},
    };
    constexpr int n = static_cast<int>(sizeof kPalette / sizeof kPalette[0]);
    // The second modulo brings negative numbers into range. With 12 colours, player 13 gets entry
    // 1 and player -1 gets entry 11.
    return kPalette[((player % n) + n) % n];
}

View openView(const std::string& title, double tickRate) {
    View v;
    v.tickRate = tickRate > 0 ? tickRate : 70.0;
    // The arena handles its stop signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // With vsync on, presenting a frame could wait for the display's refresh and hold up the
    // game's ticks.
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    // A driver named in SDL_VIDEODRIVER is taken as the user's own choice: it skips the display
    // check, the X11 hint and the rejection of drivers that show nothing.
    const bool chosenDriver = std::getenv("SDL_VIDEODRIVER") != nullptr;
    const bool x11 = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0';
    if (!chosenDriver && !x11 && !wayland) {
        std::fprintf(stderr, "arena: --view: no display (DISPLAY is not set); the game runs without the live view\n");
        return v;
    }
    // Without Wayland, go straight to X11 rather than letting the Wayland
    // library complain on stderr.
    if (!chosenDriver && !wayland) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "arena: --view: no display (%s); the game runs without the live view\n", SDL_GetError());
        return v;
    }
    // Set as soon as SDL runs, so that closeView on the failure paths below also shuts SDL down.
    v.sdlStarted = true;
    // SDL falls back to drivers that show nothing; that is no display either.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!chosenDriver && driver != nullptr &&
        (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        std::fprintf(stderr, "arena: --view: no display; the game runs without the live view\n");
        closeView(v);
        return v;
    }
    v.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kViewWidth,
                                kViewHeight, SDL_WINDOW_RESIZABLE);
    if (v.window != nullptr) v.renderer = SDL_CreateRenderer(v.window, -1, 0);
    // This one test covers both failures, since no renderer is created without a window.
    if (v.renderer == nullptr) {
        std::fprintf(stderr, "arena: --view: cannot open a window (%s); the game runs without the live view\n",
                     SDL_GetError());
        closeView(v);
        return v;
    }
    // Text is optional: if SDL_ttf or every font path fails, the font stays null and drawText
    // draws nothing.
    if (TTF_Init() == 0) {
        for (const char* path : kFontPaths) {
            v.font = TTF_OpenFont(path, kFontSize);
            if (v.font != nullptr) break;
        }
    }
    if (v.font == nullptr) {
        std::fprintf(stderr,
                     "arena: --view: DejaVuSans.ttf not found (Debian: fonts-dejavu-core); "
                     "the view shows no text\n");
    }
    return v;
}

void updateView(View& view, const Game& game, Clock::time_point deadline) {
    if (view.window == nullptr) return;
    bool redraw = false;
    // Events are handled before the checks below, so that closing or resizing is noticed even on
    // calls that draw no frame.
    if (!pumpEvents(view, &redraw)) return;
    // At most one frame per tick, and none that would end after the next tick is due.
    if (game.world.tick == view.drawnTick && !redraw) return;
    const auto start = Clock::now();
    // The last frame's duration serves as the estimate for this one: if it took 6 ms and the
    // deadline is 4 ms away, the frame is skipped. drawnTick then stays as it was, so a later call
    // can still draw this tick.
    if (start + view.drawCost > deadline) return;
    drawFrame(view, game);
    view.drawnTick = game.world.tick;
    view.drawCost = Clock::now() - start;
}

void finishView(View& view, const Game& game, double lingerSeconds) {
    // The final state is drawn whatever the deadline or drawnTick say, so that the verdict appears
    // in the header.
    if (view.window != nullptr) drawFrame(view, game);
    // The clamp makes a negative time mean no lingering and keeps a huge one from overflowing the
    // clock's integer duration.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::clamp(lingerSeconds, 0.0, 1e7)));
    while (view.window != nullptr && Clock::now() < end && !stopRequested()) {
        // Passing null leaves the event in the queue for pumpEvents. The 100 ms limit bounds how
        // long a stop signal or the end of the lingering can go unnoticed.
        SDL_WaitEventTimeout(nullptr, 100);
        bool redraw = false;
        if (!pumpEvents(view, &redraw)) break;
        if (redraw) drawFrame(view, game);
    }
    closeView(view);
}

// The order matters: the font must be closed before SDL_ttf shuts down, and the window and
// renderer before SDL does. Calling it again, or on a view that never opened, changes nothing.
void closeView(View& view) {
    closeWindow(view);
    if (TTF_WasInit()) TTF_Quit();
    if (view.sdlStarted) SDL_Quit();
    view.sdlStarted = false;
}

}  // namespace arena
