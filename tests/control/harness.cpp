#include "harness.h"

#include <cstdio>
#include <cstdlib>

std::string stateBlock(int tick, const Body& own, const std::vector<Body>& storms,
                       const std::vector<Body>& rainclouds) {
    char line[256];
    std::string block;
    std::snprintf(line, sizeof line, "BEGIN_STATE %d\nYOU 0\n", tick);
    block += line;
    auto body = [&](const char* keyword, const Body& b) {
        std::snprintf(line, sizeof line, "%s %f %f %f %f %f\n", keyword, b.x, b.y, b.vx, b.vy, b.vapor);
        block += line;
    };
    body("THUNDERSTORM", own);
    for (const Body& b : storms) body("THUNDERSTORM", b);
    for (const Body& b : rainclouds) body("RAINCLOUD", b);
    block += "END_STATE\n";
    return block;
}

namespace {

// The bot's command line: none for a shipped bot; nimbro-lab is given the
// file of the record it plays.
#ifdef NIMBRO_STRATEGY_FILE
const std::vector<std::string> kBotArgs = {"--strategy", NIMBRO_STRATEGY_FILE};
#else
const std::vector<std::string> kBotArgs;
#endif

}  // namespace

int listenOnGamePort() {
    return listenOnLoopback(1986);
}

bool startBot(Bot& bot, const std::string& display) {
    // No Wayland session either: the bot sees exactly the display given.
    std::vector<std::string> env = {"WAYLAND_DISPLAY"};
    if (display.empty()) {
        env.push_back("DISPLAY");
    } else {
        env.push_back("DISPLAY=" + display);
        // Under the leak checker: the display libraries keep allocations of
        // their own until exit, which are not the bot's to free.
        std::string options = "suppressions=" NIMBRO_LSAN_SUPPRESSIONS ":print_suppressions=0";
        if (const char* given = std::getenv("LSAN_OPTIONS")) options = std::string(given) + ":" + options;
        env.push_back("LSAN_OPTIONS=" + options);
    }
    return startChild(bot.process, NIMBRO_EXE, kBotArgs, env, Capture::OutputOnly);
}

std::string botOutput(Bot& bot) {
    return readOutput(bot.process);
}

int botExitCode(Bot& bot, double seconds) {
    if (!waitForExit(bot.process, seconds)) {
        stopChild(bot.process);
        return -1;
    }
    return bot.process.status;
}
