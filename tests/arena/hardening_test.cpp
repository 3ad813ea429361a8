// The faults an abuse run found, against the real arena: a held client that
// leaves frees its place without the loop spinning, flooding players do not
// stall the ticks, and a replay that cannot be written is reported.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

// Each test runs against its own arena (see ArenaTest).
using ArenaHardening = ArenaTest;

using Clock = std::chrono::steady_clock;

// CPU seconds the process has used so far (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST_F(ArenaHardening, AHeldClientThatLeavesFreesItsPlaceAndTheLoopRests) {
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "idle", "--clouds", "5", "--seed", "3", "--tick-rate",
                                   "200", "--max-ticks", "400"}));
    {
        // NAME, then more requests than are taken in while it waits, then gone.
        Client gone;
        ASSERT_TRUE(connectLoopback(gone, port));
        std::string flood = "NAME gone\n";
        while (flood.size() < (100 << 10)) flood += "GET_STATE\n";
        ASSERT_TRUE(sendText(gone, flood));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The loop waits instead of spinning on the departed client (it spun at a
    // whole core): well under half a core over a second.
    const double before = cpuSeconds(arena.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuSeconds(arena.pid) - before, 0.5);

    // Its place is free: one more NAME does not start the game, two do.
    Client first, second;
    ASSERT_TRUE(connectLoopback(first, port));
    ASSERT_TRUE(sendText(first, "NAME first\n"));
    EXPECT_TRUE(silentFor(first, 0.5));
    ASSERT_TRUE(connectLoopback(second, port));
    ASSERT_TRUE(sendText(second, "NAME second\n"));
    EXPECT_EQ(readLine(first, 5), "WELCOME first");
    EXPECT_EQ(readLine(second, 5), "WELCOME second");
    const StateReply s = getState(second);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.you, 1);
    EXPECT_EQ(s.storms.size(), 3u);
    ASSERT_TRUE(waitForExit(arena, 20));
    EXPECT_EQ(resultLine(arena).find("\"gone\""), std::string::npos) << resultLine(arena);
}

TEST_F(ArenaHardening, PipeliningPlayersDoNotStallTheTicks) {
    constexpr int kFlooders = 32;
    constexpr double kRate = 70;
    ASSERT_NO_FATAL_FAILURE(start({"--players", std::to_string(kFlooders + 1), "--bots", "none", "--seed", "4",
                                   "--tick-rate", "70", "--max-ticks", "0"}));
    Client good;
    ASSERT_TRUE(connectLoopback(good, port));
    ASSERT_TRUE(sendText(good, "NAME good\n"));
    std::vector<std::unique_ptr<Client>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<Client>());
        ASSERT_TRUE(connectLoopback(*flooders.back(), port));
        ASSERT_TRUE(sendText(*flooders.back(), "NAME f" + std::to_string(i) + "\n"));
    }
    ASSERT_EQ(readLine(good, 10), "WELCOME good");
    const StateReply first = getState(good);
    ASSERT_TRUE(first.ok) << first.error;

    // Each flooder sends 20,000 GET_STATE and never reads a reply; the
    // well-behaved player keeps asking meanwhile.
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += "GET_STATE\n";
    std::vector<size_t> sent(kFlooders, 0);
    const auto start = Clock::now();
    double worstWait = 0;
    long lastTick = first.tick;
    while (Clock::now() - start < std::chrono::seconds(3)) {
        for (int i = 0; i < kFlooders; ++i) {
            Client& f = *flooders[i];
            if (f.fd < 0 || sent[i] == flood.size()) continue;
            const ssize_t n = send(f.fd, flood.data() + sent[i], flood.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent[i] += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) {
                close(f.fd);  // dropped by the arena
                f.fd = -1;
            }
        }
        const auto asked = Clock::now();
        const StateReply s = getState(good, 10);
        ASSERT_TRUE(s.ok) << s.error;
        worstWait = std::max(worstWait, std::chrono::duration<double>(Clock::now() - asked).count());
        EXPECT_GE(s.tick, lastTick);
        lastTick = s.tick;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Wide margins that only a stalled loop misses (it lost ~38 ticks of 200
    // and made the good player wait 640 ms with these numbers).
    EXPECT_GE(static_cast<double>(lastTick - first.tick), 0.85 * kRate * elapsed - 5) << elapsed;
    EXPECT_LT(worstWait, 0.3);
}

TEST_F(ArenaHardening, AReplayThatCannotBeWrittenIsReported) {
    const TempFolder folder("nimbro-replay-");
    const std::string kept = folder / "game.jsonl";
    struct Case {
        std::string path;  // --replay
        int code;          // expected exit code
        bool reported;     // a stderr line names the file and the error
    };
    for (const Case& c : {Case{"/dev/full", 4, true}, Case{kept, 0, false}}) {
        SCOPED_TRACE(c.path);
        Child arena;
        const int port = startArena(arena, {"--players", "0", "--bots", "idle,idle", "--clouds", "5", "--tick-rate",
                                            "1000", "--max-ticks", "60", "--replay", c.path});
        ASSERT_NE(port, 0) << arena.output;
        ASSERT_TRUE(waitForExit(arena, 20)) << arena.output;
        EXPECT_EQ(arena.status, c.code) << arena.output;
        // The game still plays to its end and prints its result.
        EXPECT_NE(resultLine(arena).find("\"ticks\":60"), std::string::npos) << arena.output;
        const std::string message = "cannot write the replay file " + c.path + ": No space left on device";
        EXPECT_EQ(arena.output.find(message) != std::string::npos, c.reported) << arena.output;
    }
    std::ifstream replay(kept);
    std::string line, last;
    int lines = 0;
    while (std::getline(replay, line)) {
        last = line;
        ++lines;
    }
    EXPECT_EQ(lines, 1 + 1 + 12 + 1 + 1);  // header, first frame, a frame every 5 ticks, last frame, result
    EXPECT_EQ(last.rfind("{\"result\":", 0), 0u) << last;
}
