// The live view: the real arena drawing a seeded game into a window on a
// virtual X server, checked pixel by pixel against the replay's last frame.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arena/view.h"
#include "harness.h"
#include "xvfb.h"

using namespace arena;

namespace {

// An 8-bit RGB image read from a binary PPM.
struct Image {
    int width = 0;
    int height = 0;
    // Rows run from the top down, three bytes a pixel, without padding between rows, so pixel (x,
    // y) starts at (y * width + x) * 3.
    std::vector<unsigned char> rgb;
};

// Returns false for an unreadable file, another format or missing pixel data; the image may then
// be partly filled and must not be used.
bool readPpm(const std::string& path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.width >> image.height >> maxValue;
    // Exactly one whitespace byte separates the header from the pixels. Skipping with >> instead
    // would also swallow first pixels whose bytes happen to look like spaces or line feeds.
    in.get();
    // A maximum of 255 means one byte per channel, which the size below relies on. The dimensions
    // are checked before they are cast to size_t, where a negative one would turn huge.
    if (!in || magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0) return false;
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    // A read that comes up short sets the stream's fail state, so a truncated file gives false
    // here.
    return static_cast<bool>(in);
}

// Compares the pixel nearest to (x, y) with the wanted colour, allowing a difference of 6 in each
// channel. Either way it leaves in seen what was found there, for the caller's fault message.
bool colourAt(const Image& image, double x, double y, ViewColour want, std::string& seen) {
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    if (px < 0 || py < 0 || px >= image.width || py >= image.height) {
        seen = "outside the screen";
        return false;
    }
    const unsigned char* p = &image.rgb[(static_cast<size_t>(py) * image.width + px) * 3];
    seen = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    return std::abs(p[0] - want.r) <= 6 && std::abs(p[1] - want.g) <= 6 && std::abs(p[2] - want.b) <= 6;
}

// "Absolute upper-left X:  60" and the like from xwininfo's report.
int infoField(const std::string& info, const std::string& label) {
    // Takes the first place where the label occurs; atoi skips the blanks after it and stops at
    // the end of the number. A missing label gives -1, which the caller's checks on position and
    // size turn into a failure that prints the report.
    const size_t at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
}

TEST(View, WithoutADisplayTheGameRunsOn) {
    Child arena;
    startChild(arena, ARENA_PATH,
               {"--port", "0", "--players", "0", "--bots", "idle,greedy", "--seed", "4", "--tick-rate", "1000",
                "--max-ticks", "200", "--view", "--quiet"},
               {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_TRUE(waitForExit(arena, 30)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    EXPECT_NE(arena.output.find("arena: --view: no display"), std::string::npos) << arena.output;
    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    // The full tick limit was played, so the missing display neither ended the game nor cut it
    // short.
    EXPECT_EQ(r["ticks"], 200);
}

// Idle storms and a few drifting rainclouds, stopped at tick 350: the last
// frame stays on screen while the screenshot is taken.
TEST(View, LastFrameShowsEveryBodyWhereTheReplaySaysIt) {
    if (!onPath("Xvfb") || !onPath("xwininfo") || !onPath("import")) {
        GTEST_SKIP() << "Xvfb, xwininfo or import is missing (Debian: xvfb, x11-utils, imagemagick)";
    }
    Child xserver;
    const int number = startXvfb(xserver, 1400, 900);
    ASSERT_GE(number, 0) << "Xvfb did not start";
    const std::string display = ":" + std::to_string(number);
    const TempFolder folder("nimbro-view-");
    const std::string& dir = folder.path;
    const std::string replay = dir + "/game.jsonl";

    Child arena;
    // 350 ticks at 200 a second take about 1.75 seconds. The linger of 30 seconds then has to
    // cover all the screenshot attempts below, which sleep for up to 3 seconds in total besides
    // the time each capture takes.
    startChild(arena, ARENA_PATH, {"--port",         "0",      "--players",   "0",        "--bots",
                                   "idle,idle,idle", "--seed", "11",          "--clouds", "8",
                                   "--tick-rate",    "200",    "--max-ticks", "350",      "--view",
                                   "--view-linger",  "30",     "--replay",    replay,     "--quiet"},
               {"DISPLAY=" + display, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_TRUE(waitForOutput(arena, "\"winner\"", 30)) << arena.output;
    EXPECT_EQ(arena.output.find("--view:"), std::string::npos) << arena.output;

    nlohmann::json last;
    std::ifstream lines(replay);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        // Each frame overwrites the one before, so the last one in the file remains; lines of
        // other types are passed over.
        if (j["type"] == "frame") last = j;
    }
    // The frame must be that of the tick limit; an earlier one would not match the picture left on
    // screen.
    ASSERT_EQ(last["tick"], 350);
    ASSERT_EQ(last["storms"].size(), 3u);

    const std::string info = capture("xwininfo -display " + display + " -name 'arena - seed 11'");
    const int left = infoField(info, "Absolute upper-left X:");
    const int top = infoField(info, "Absolute upper-left Y:");
    const int width = infoField(info, "Width:");
    const int height = infoField(info, "Height:");
    ASSERT_GE(left, 0) << info;
    ASSERT_EQ(width, kViewWidth) << info;
    ASSERT_EQ(height, kViewHeight) << info;
    const ViewLayout layout = viewLayout(width, height);
    // Turns field coordinates into pixels of the whole screen: the window's corner, plus the
    // layout's offset inside the window, plus the scaled position. The window's corner is needed
    // because the screenshot is of the root window.
    auto screen = [&](double fx, double fy) {
        return std::pair<double, double>{left + layout.offsetX + fx * layout.scale,
                                         top + layout.offsetY + fy * layout.scale};
    };

    // The last frame is drawn right after the result line; a few tries cover a slow machine.
    const std::string shot = dir + "/view.ppm";
    std::vector<std::string> faults;
    // Faults are cleared on each try, so only the last try counts, and the first one without
    // faults ends the loop.
    for (int attempt = 0; attempt < 10; ++attempt) {
        faults.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(std::system(("import -display " + display + " -window root -depth 8 " + shot).c_str()), 0);
        Image image;
        ASSERT_TRUE(readPpm(shot, image));
        std::string seen;
        // Each storm: its player's colour half a radius from the centre, across
        // its velocity line (drawn from the centre).
        for (const nlohmann::json& s : last["storms"]) {
            const int player = s[0];
            const double x = s[1], y = s[2], vx = s[3], vy = s[4], r = std::sqrt(s[5].get<double>());
            const double speed = std::hypot(vx, vy);
            // The unit vector at right angles to the velocity: for (3, 4) the speed is 5 and the
            // vector (-0.8, 0.6), so with radius 10 the samples lie at (-4, 3) and (4, -3) from
            // the centre. A body at rest has no direction, so (0, 1) stands in and avoids dividing
            // by zero.
            const double nx = speed > 1e-9 ? -vy / speed : 0.0, ny = speed > 1e-9 ? vx / speed : 1.0;
            for (const double side : {0.5, -0.5}) {
                const auto [px, py] = screen(x + nx * r * side, y + ny * r * side);
                if (!colourAt(image, px, py, playerColour(player), seen)) {
                    faults.push_back("storm " + std::to_string(player) + " at " + std::to_string(px) + "," +
                                     std::to_string(py) + ": " + seen);
                }
            }
        }
        // Rainclouds of some size are grey on the same terms.
        for (const nlohmann::json& c : last["clouds"]) {
            // Clouds carry no player number, so every value sits one index lower than in a storm:
            // position at 0 and 1, velocity at 2 and 3, squared radius at 4.
            const double r = std::sqrt(c[4].get<double>());
            if (r < 3.0) continue;
            const double speed = std::hypot(c[2].get<double>(), c[3].get<double>());
            const double nx = speed > 1e-9 ? -c[3].get<double>() / speed : 0.0;
            const double ny = speed > 1e-9 ? c[2].get<double>() / speed : 1.0;
            const auto [px, py] = screen(c[0].get<double>() + nx * r * 0.5, c[1].get<double>() + ny * r * 0.5);
            if (!colourAt(image, px, py, kCloudColour, seen))
                faults.push_back("cloud at " + std::to_string(px) + ": " + seen);
        }
        // Background on a grid of points away from every body, its velocity
        // line and a storm's label (to its right or left).
        int background = 0;
        // The grid has 32 by 18 points, 576 in all, before those near a body are left out.
        for (double fy = 20; fy < 720; fy += 40) {
            for (double fx = 20; fx < 1280; fx += 40) {
                bool clear = true;
                // The index of the body's x is passed as at: 1 for storms, 0 for clouds. The other
                // values follow from there.
                auto away = [&](const nlohmann::json& b, int at) {
                    const double r = std::sqrt(b[at + 4].get<double>());
                    // A circle wide enough for the velocity line in any direction, plus a margin
                    // of 10. With squared radius 100 and velocity (3, 4) it is 10 + 25 + 10 = 45.
                    const double reach = r + 5.0 * std::hypot(b[at + 2].get<double>(), b[at + 3].get<double>()) + 10.0;
                    const double dx = fx - b[at].get<double>(), dy = fy - b[at + 1].get<double>();
                    if (std::hypot(dx, dy) < reach) clear = false;
                    // Only storms have a label, hence the test on at. It clears a band 20 above
                    // and below the centre, reaching 200 past the edge on both sides.
                    if (at == 1 && std::fabs(dy) < 20 && std::fabs(dx) < r + 200) clear = false;
                };
                for (const nlohmann::json& s : last["storms"]) away(s, 1);
                for (const nlohmann::json& c : last["clouds"]) away(c, 0);
                if (!clear) continue;
                ++background;
                const auto [px, py] = screen(fx, fy);
                if (!colourAt(image, px, py, kFieldColour, seen)) {
                    faults.push_back("background at " + std::to_string(fx) + "," + std::to_string(fy) + ": " + seen);
                }
            }
        }
        // Without a minimum, bodies covering most of the grid would let the background check pass
        // having looked at next to nothing.
        if (background < 100) faults.push_back("only " + std::to_string(background) + " background points");
        if (faults.empty()) break;
    }
    std::string report;
    for (const std::string& f : faults) report += f + "\n";
    EXPECT_TRUE(faults.empty()) << report;

    if (const char* keep = std::getenv("NIMBRO_SCREENSHOT_DIR")) {
        // The window alone, as a PNG for the documentation.
        const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) +
                                 "+" + std::to_string(top);
        EXPECT_EQ(std::system(("convert " + shot + " -crop " + crop + " +repage " + keep + "/arena-view.png").c_str()),
                  0);
    }
    // The game is over; the lingering window is no reason to wait.
    EXPECT_EQ(arena.status, -1) << "the arena left before the linger time";
}

}  // namespace
