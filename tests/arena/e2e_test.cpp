// A whole short game: the real bot against the real arena with two greedy
// opponents, on the bot's fixed address 127.0.0.1:1986.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "netns.h"

TEST(ArenaEndToEnd, NimbroPlaysTwoGreedyOpponents) {
    if (!enterPrivateNetwork()) {
        std::fprintf(stderr, "no private network: using the host's loopback\n");
    }
    Child arena;
    startChild(arena, ARENA_PATH, {"--bots", "greedy,greedy", "--seed", "7", "--max-ticks", "1050",
                                   "--join-timeout", "20"});
    ASSERT_TRUE(waitForOutput(arena, "listening on 127.0.0.1:1986", 10)) << arena.output;

    Child bot;
    // No window: the bot plays the same without a display.
    startChild(bot, NIMBRO_PATH, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(waitForOutput(arena, "game started", 20)) << arena.output;
    ASSERT_TRUE(waitForExit(arena, 60)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    ASSERT_TRUE(waitForExit(bot, 20)) << bot.output;
    EXPECT_EQ(bot.status, 0) << bot.output;
    EXPECT_NE(bot.output.find("recieved WELCOME NIMBRO"), std::string::npos) << bot.output;

    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    const std::string reason = r["reason"];
    EXPECT_TRUE(reason == "max_ticks" || reason == "majority" || reason == "last_storm" ||
                reason == "disconnected") << reason;
    EXPECT_LE(r["ticks"].get<int>(), 1050);
    ASSERT_EQ(r["players"].size(), 3u);
    EXPECT_EQ(r["players"][0]["name"], "NIMBRO");
    EXPECT_EQ(r["players"][0]["kind"], "client");
    EXPECT_GT(r["players"][0]["commands"].get<int>(), 0);
    EXPECT_EQ(r["players"][1]["kind"], "greedy");
    EXPECT_EQ(r["players"][2]["kind"], "greedy");
}
