// The lockstep arena against the real process on loopback: a tick passes
// once every client released it with STEP, winds between two ticks are
// blown at the next one in seat order whatever order they arrived in, and a
// client that stalls, steps wrongly or leaves mid-tick does not stop the game.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using ArenaLockstep = ArenaTest;

nlohmann::json resultOf(const Child& arena) {
    const std::string line = resultLine(arena);
    EXPECT_FALSE(line.empty()) << arena.output;
    return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line);
}

// Two clients A (seat 0) and B (seat 1) joined to a lockstep arena.
struct Pair {
    Client a, b;
};

void joinPair(ArenaLockstep& t, Pair& p) {
    ASSERT_NO_FATAL_FAILURE(t.joinWaiting(p.a, "A", "(1 of 2)"));
    ASSERT_TRUE(connectLoopback(p.b, t.port));
    ASSERT_TRUE(sendText(p.b, "NAME B\n"));
    ASSERT_EQ(readLine(p.a, 5), "WELCOME A");
    ASSERT_EQ(readLine(p.b, 5), "WELCOME B");
}

const std::vector<std::string> kTwoClients = {"--lockstep", "--players", "2", "--bots",      "greedy", "--clouds",
                                              "6",          "--seed",    "5", "--max-ticks", "40"};

}  // namespace

// A's STEP waits for B's; B's wind between two ticks is B's alone until the
// tick, then blown for everyone; the built-in bot needs no release.
TEST_F(ArenaLockstep, ATickPassesOnceEveryClientReleasedIt) {
    ASSERT_NO_FATAL_FAILURE(start(kTwoClients));
    Pair p;
    ASSERT_NO_FATAL_FAILURE(joinPair(*this, p));

    ASSERT_TRUE(sendText(p.b, windAlong(1, 0, 3)));
    ASSERT_EQ(readLine(p.b, 5), "OK");
    const StateReply seenByB = getState(p.b);
    const StateReply seenByA = getState(p.a);
    ASSERT_TRUE(seenByA.ok && seenByB.ok) << seenByA.error << seenByB.error;
    EXPECT_EQ(seenByA.tick, 0);
    EXPECT_DOUBLE_EQ(seenByB.storms[1][4], 97.0);   // B sees its own wind at once
    EXPECT_DOUBLE_EQ(seenByA.storms[1][4], 100.0);  // A not before the tick
    EXPECT_EQ(seenByB.clouds.size(), seenByA.clouds.size() + 1);

    ASSERT_TRUE(sendText(p.a, "STEP 3\n"));
    bool ok = true;
    EXPECT_EQ(readLine(p.a, 0.5, &ok), "");
    EXPECT_FALSE(ok) << "A's STEP was answered before B released tick 0";
    EXPECT_EQ(getState(p.b).tick, 0);

    ASSERT_TRUE(sendText(p.b, "STEP 2\n"));
    EXPECT_EQ(readLine(p.b, 5), "TICK 2");
    const StateReply after = getState(p.b);
    EXPECT_EQ(after.tick, 2);
    ASSERT_TRUE(sendText(p.b, "STEP 3\n"));
    EXPECT_EQ(readLine(p.a, 5), "TICK 3");
    EXPECT_EQ(readLine(p.b, 5), "TICK 3");
    const StateReply now = getState(p.a);
    ASSERT_TRUE(now.ok) << now.error;
    EXPECT_NEAR(now.storms[1][4], 97.0, 1e-6);
    EXPECT_EQ(now.clouds.size(), seenByB.clouds.size());

    // To the end: a STEP past the tick limit is answered with the last tick.
    ASSERT_TRUE(sendText(p.a, "STEP 1000\n"));
    ASSERT_TRUE(sendText(p.b, "STEP 1000\n"));
    EXPECT_EQ(readLine(p.a, 5), "TICK 40");
    EXPECT_EQ(readLine(p.b, 5), "TICK 40");
    ASSERT_TRUE(waitForExit(arena, 10));
    const nlohmann::json r = resultOf(arena);
    EXPECT_EQ(r["ticks"], 40);
    EXPECT_EQ(r["lockstep"], true);
    EXPECT_EQ(r["players"][0]["errors"], 0);
}

// Wrong STEPs are answered with an ERROR and counted; the game goes on. In
// a real-time game STEP stays an unknown command.
TEST_F(ArenaLockstep, WrongStepsAreErrorsAndTheGameGoesOn) {
    struct Case {
        std::vector<std::string> requests;  // sent after the join, one reply each
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {{"STEP 0"}, {"ERROR tick already reached"}},                      // too early: tick 0 is where it is
        {{"STEP 2", "STEP 2"}, {"TICK 2", "ERROR tick already reached"}},  // the same release twice
        {{"STEP", "STEP 1 2", "STEP -1", "STEP 1e3", "STEP 99999999999999999999"},
         {"ERROR STEP needs a tick", "ERROR STEP needs a tick", "ERROR STEP needs a tick", "ERROR STEP needs a tick",
          "ERROR STEP needs a tick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requests.front());
        Child arena1;
        const int p = startArena(arena1, {"--lockstep", "--bots", "idle", "--clouds", "0", "--max-ticks", "5"});
        ASSERT_GT(p, 0);
        Client client;
        ASSERT_NO_FATAL_FAILURE(joinAs(client, p, "C"));
        for (size_t i = 0; i < c.requests.size(); ++i) {
            ASSERT_TRUE(sendText(client, c.requests[i] + "\n"));
            EXPECT_EQ(readLine(client, 5), c.replies[i]);
        }
        ASSERT_TRUE(sendText(client, "STEP 5\n"));
        EXPECT_EQ(readLine(client, 5), "TICK 5");
        ASSERT_TRUE(waitForExit(arena1, 10));
        const nlohmann::json r = resultOf(arena1);
        size_t errors = 0;
        for (const std::string& reply : c.replies) errors += reply.rfind("ERROR", 0) == 0;
        EXPECT_EQ(r["players"][0]["errors"], errors);
        EXPECT_EQ(r["reason"], "max_ticks");
    }

    Child realTime;
    const int p = startArena(realTime, {"--bots", "idle", "--clouds", "0", "--max-ticks", "5"});
    ASSERT_GT(p, 0);
    Client client;
    ASSERT_NO_FATAL_FAILURE(joinAs(client, p, "C"));
    ASSERT_TRUE(sendText(client, "STEP 1\n"));
    EXPECT_EQ(readLine(client, 5), "ERROR unknown command");
    ASSERT_TRUE(sendText(client, "INFO\n"));
    EXPECT_EQ(readLine(client, 5).rfind("INFO ", 0), 0u);
}

// B never releases tick 0: once --step-timeout has passed it is dropped as
// a client that stopped reading is, its storm drifts on, and A plays to the end.
TEST_F(ArenaLockstep, AStalledClientIsDroppedAfterTheTimeOut) {
    std::vector<std::string> args = kTwoClients;
    args.insert(args.end(), {"--step-timeout", "0.3"});
    ASSERT_NO_FATAL_FAILURE(start(args));
    Pair p;
    ASSERT_NO_FATAL_FAILURE(joinPair(*this, p));
    ASSERT_TRUE(sendText(p.a, "STEP 40\n"));
    EXPECT_EQ(readLine(p.a, 10), "TICK 40");
    ASSERT_TRUE(waitForExit(arena, 10));
    const nlohmann::json r = resultOf(arena);
    EXPECT_EQ(r["ticks"], 40);
    EXPECT_EQ(r["players"][1]["dropped"], "it stopped stepping: tick 0 not released within 0.3 s");
    EXPECT_EQ(r["players"][1]["left_tick"], 0);
    EXPECT_EQ(r["players"][0]["dropped"], nullptr);
    EXPECT_NE(arena.output.find("left at tick 0 (it stopped stepping"), std::string::npos) << arena.output;
}

// B blows a wind and leaves before it releases the tick: the wind it was
// told OK is blown at the next tick, and the game goes on without B.
TEST_F(ArenaLockstep, AClientLeavingMidTickLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(kTwoClients));
    Pair p;
    ASSERT_NO_FATAL_FAILURE(joinPair(*this, p));
    ASSERT_TRUE(sendText(p.b, windAlong(0, 1, 4)));
    ASSERT_EQ(readLine(p.b, 5), "OK");
    p.b.reset();
    ASSERT_TRUE(sendText(p.a, "STEP 1\n"));
    EXPECT_EQ(readLine(p.a, 5), "TICK 1");
    const StateReply s = getState(p.a);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_NEAR(s.storms[1][4], 96.0, 1e-6);
    ASSERT_TRUE(sendText(p.a, "STEP 40\n"));
    EXPECT_EQ(readLine(p.a, 5), "TICK 40");
    ASSERT_TRUE(waitForExit(arena, 10));
    const nlohmann::json r = resultOf(arena);
    EXPECT_EQ(r["players"][1]["left_tick"], 0);
    EXPECT_EQ(r["players"][1]["dropped"], nullptr);
    EXPECT_EQ(r["players"][1]["commands"], 1);
    EXPECT_EQ(r["reason"], "max_ticks");
}

// The same short game twice, its winds arriving in the opposite order:
// byte-identical replays, since the winds between two ticks are blown in
// seat order and the replay holds no wall-clock time and no port.
TEST(ArenaLockstepReplay, TheSameGameGivesTheSameReplayByteForByte) {
    TempFolder dir;
    std::string replays[2];
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Child arena;
        std::vector<std::string> args = kTwoClients;
        const std::string path = dir / ("run" + std::to_string(run) + ".jsonl");
        args.insert(args.end(), {"--replay", path});
        const int port = startArena(arena, args);
        ASSERT_GT(port, 0);
        Client a, b;
        ASSERT_TRUE(connectLoopback(a, port));
        ASSERT_TRUE(sendText(a, "NAME A\n"));
        ASSERT_TRUE(waitForOutput(arena, "joined: A (1 of 2)", 5));
        ASSERT_TRUE(connectLoopback(b, port));
        ASSERT_TRUE(sendText(b, "NAME B\n"));
        ASSERT_EQ(readLine(a, 5), "WELCOME A");
        ASSERT_EQ(readLine(b, 5), "WELCOME B");
        for (int tick = 1; tick <= 40; ++tick) {
            // Both blow every fifth tick, the first to arrive swapping between runs.
            Client* order[2] = {&a, &b};
            if (run == 1) std::swap(order[0], order[1]);
            if (tick % 5 == 1) {
                for (Client* c : order) {
                    ASSERT_TRUE(sendText(*c, windAlong(c == &a ? 1 : -1, 0.5, 2)));
                    ASSERT_EQ(readLine(*c, 5), "OK");
                }
            }
            for (Client* c : order) ASSERT_TRUE(sendText(*c, "STEP " + std::to_string(tick) + "\n"));
            ASSERT_EQ(readLine(a, 5), "TICK " + std::to_string(tick));
            ASSERT_EQ(readLine(b, 5), "TICK " + std::to_string(tick));
        }
        ASSERT_TRUE(waitForExit(arena, 10));
        replays[run] = readFile(path);
    }
    EXPECT_GT(replays[0].size(), 1000u);
    EXPECT_TRUE(replays[0] == replays[1]) << replays[0] << "\n---\n" << replays[1];
    EXPECT_EQ(replays[0].find("\"seconds\""), std::string::npos);

    // Its page names the command that plays the same game again, in lockstep.
    Child page;
    ASSERT_TRUE(startChild(page, REPLAY_HTML_PATH, {dir / "run0.jsonl", dir / "run0.html"}));
    ASSERT_TRUE(waitForExit(page, 20)) << page.output;
    EXPECT_NE(readFile(dir / "run0.html").find("--max-ticks 40 --lockstep"), std::string::npos);
}
