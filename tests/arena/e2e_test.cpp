// A whole short game: the real bot against the real arena with two greedy
// opponents, on the bot's fixed address 127.0.0.1:1986.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "netns.h"

namespace {

// Both programs run with LeakSanitizer on where they are built with the
// sanitizers (and ignore these settings otherwise); the bot's display
// libraries keep allocations of their own, which are suppressed.
const std::vector<std::string> kSanitizerEnv = {
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
    "LSAN_OPTIONS=suppressions=" NIMBRO_LSAN_SUPPRESSIONS ":print_suppressions=0", "UBSAN_OPTIONS=print_stacktrace=1"};

// A sanitizer's report in a program's output: an error, a leak, undefined behaviour.
void expectNoSanitizerReport(const std::string& output, const char* who) {
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"}) {
        EXPECT_EQ(output.find(mark), std::string::npos) << who << ": " << output;
    }
}

}  // namespace

TEST(ArenaEndToEnd, NimbroPlaysTwoGreedyOpponents) {
    if (!enterPrivateNetwork()) {
        std::fprintf(stderr, "no private network: using the host's loopback\n");
    }
    Child arena;
    startChild(arena, ARENA_PATH,
               {"--bots", "greedy,greedy", "--seed", "7", "--max-ticks", "1050", "--join-timeout", "20"},
               kSanitizerEnv);
    ASSERT_TRUE(waitForOutput(arena, "listening on 127.0.0.1:1986", 10)) << arena.output;

    Child bot;
    // No window: the bot plays the same without a display.
    std::vector<std::string> botEnv = kSanitizerEnv;
    botEnv.push_back("DISPLAY");
    botEnv.push_back("WAYLAND_DISPLAY");
    startChild(bot, NIMBRO_PATH, {}, botEnv);
    ASSERT_TRUE(waitForOutput(arena, "game started", 20)) << arena.output;
    ASSERT_TRUE(waitForExit(arena, 60)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    ASSERT_TRUE(waitForExit(bot, 20)) << bot.output;
    EXPECT_EQ(bot.status, 0) << bot.output;
    EXPECT_NE(bot.output.find("recieved WELCOME NIMBRO"), std::string::npos) << bot.output;
    expectNoSanitizerReport(arena.output, "arena");
    expectNoSanitizerReport(bot.output, "nimbro");

    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    const std::string reason = r["reason"];
    EXPECT_TRUE(reason == "max_ticks" || reason == "majority" || reason == "last_storm") << reason;
    EXPECT_LE(r["ticks"].get<int>(), 1050);
    ASSERT_EQ(r["players"].size(), 3u);
    EXPECT_EQ(r["players"][0]["name"], "NIMBRO");
    EXPECT_EQ(r["players"][0]["kind"], "client");
    EXPECT_GT(r["players"][0]["commands"].get<int>(), 0);
    EXPECT_EQ(r["players"][1]["kind"], "greedy");
    EXPECT_EQ(r["players"][2]["kind"], "greedy");
}
