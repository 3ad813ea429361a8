// Bad clients against the real arena: the game goes on and well-behaved
// clients keep getting correct replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <thread>

#include "harness.h"

namespace {

// Each test runs against its own arena (see ArenaTest).
using ArenaRobustness = ArenaTest;

const std::vector<std::string> kGame = {"--players", "1",      "--bots", "greedy,random", "--clouds",
                                        "20",        "--seed", "17",     "--tick-rate",   "200"};

// A named client whose replies are well formed and whose tick never goes back.
void expectHealthy(Client& good, long& lastTick) {
    const StateReply s = getState(good);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_GE(s.tick, lastTick);
    lastTick = s.tick;
    ASSERT_TRUE(sendText(good, "WIND 0.5 0\n"));
    EXPECT_EQ(readLine(good, 5), "REFUSED");
}

// The game is still running: the tick moves on within a few seconds.
void expectTicking(Client& good, long& lastTick) {
    const long before = lastTick;
    for (int i = 0; i < 100 && lastTick <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        expectHealthy(good, lastTick);
    }
    EXPECT_GT(lastTick, before);
}

}  // namespace

TEST_F(ArenaRobustness, RandomGarbage) {
    ASSERT_NO_FATAL_FAILURE(start(kGame));
    Client good;
    ASSERT_NO_FATAL_FAILURE(joinAs(good, port, "good"));
    long tick = -1;
    expectHealthy(good, tick);

    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        Client bad;
        ASSERT_TRUE(connectLoopback(bad, port));
        std::string junk(1 + rng() % 5000, '\0');
        for (char& ch : junk) ch = static_cast<char>(rng() % 256);
        ASSERT_TRUE(sendText(bad, junk + "\n"));
        // Every line of it gets exactly one reply; none is an answer to a request.
        bool ok = true;
        std::string reply = readLine(bad, 5, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << reply;
        if (round % 4 == 0) expectHealthy(good, tick);
    }
    expectTicking(good, tick);
}

TEST_F(ArenaRobustness, AMegabyteLineWithoutLineFeed) {
    ASSERT_NO_FATAL_FAILURE(start(kGame));
    Client good, big;
    ASSERT_NO_FATAL_FAILURE(joinAs(good, port, "good"));
    ASSERT_TRUE(connectLoopback(big, port));
    long tick = -1;
    std::thread writer([&] { sendText(big, std::string(1 << 20, 'W')); });
    EXPECT_EQ(readLine(big, 10), "ERROR line too long");  // at once, without a line feed
    writer.join();
    expectHealthy(good, tick);
    EXPECT_TRUE(silentFor(big, 0.3));  // one ERROR for the whole line
    ASSERT_TRUE(sendText(big, "still the same line\nGET_STATE\n"));
    EXPECT_EQ(readLine(big, 5), "ERROR send NAME first");
    expectTicking(good, tick);
}

TEST_F(ArenaRobustness, AClientThatNeverReads) {
    ASSERT_NO_FATAL_FAILURE(start(kGame));
    Client good, deaf;
    ASSERT_NO_FATAL_FAILURE(joinAs(good, port, "good"));
    ASSERT_TRUE(connectLoopback(deaf, port));
    long tick = -1;
    // It asks for states as fast as it can and never reads one; the arena
    // drops it once too much waits for it, and the game goes on.
    int shrink = 4096;
    setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &shrink, sizeof shrink);
    ASSERT_TRUE(sendText(deaf, "NAME deaf\n"));
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += "GET_STATE\n";
    bool dropped = false;
    for (int i = 0; i < 400 && !dropped; ++i) {
        dropped = !sendText(deaf, requests);
        if (i % 20 == 0) expectHealthy(good, tick);
    }
    EXPECT_TRUE(dropped);
    expectTicking(good, tick);
}

TEST_F(ArenaRobustness, SixtyClientsAtOnceAndTheConnectionLimit) {
    ASSERT_NO_FATAL_FAILURE(start(kGame));
    Client good;
    ASSERT_NO_FATAL_FAILURE(joinAs(good, port, "good"));
    long tick = -1;
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 60; ++i) {
        many.push_back(std::make_unique<Client>());
        ASSERT_TRUE(connectLoopback(*many.back(), port));
    }
    for (auto& c : many) ASSERT_TRUE(sendText(*c, "GET_STATE\n"));
    for (auto& c : many) EXPECT_EQ(readLine(*c, 5), "ERROR send NAME first");
    expectHealthy(good, tick);

    // 61 are open; three more fit, the rest are turned away.
    int refused = 0;
    std::vector<std::unique_ptr<Client>> extra;
    for (int i = 0; i < 6; ++i) {
        extra.push_back(std::make_unique<Client>());
        ASSERT_TRUE(connectLoopback(*extra.back(), port));
        ASSERT_TRUE(sendText(*extra.back(), "WIND 1 1\n"));
        bool ok = false;
        const std::string reply = readLine(*extra.back(), 5, &ok);
        if (reply == "ERROR too many connections") {
            ++refused;
            EXPECT_TRUE(waitForClose(*extra.back(), 5));
        } else {
            EXPECT_EQ(reply, "ERROR send NAME first");
        }
    }
    EXPECT_EQ(refused, 3);
    // Places free up again when clients leave.
    many.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client again;
    ASSERT_TRUE(connectLoopback(again, port));
    ASSERT_TRUE(sendText(again, "GET_STATE\n"));
    EXPECT_EQ(readLine(again, 5), "ERROR send NAME first");
    expectTicking(good, tick);
}

TEST_F(ArenaRobustness, AbruptDisconnects) {
    // At 200 ticks a second this tick limit lies more than eight minutes away.
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "greedy", "--clouds", "20", "--seed", "19",
                                   "--tick-rate", "200", "--max-ticks", "100000"}));
    // A client that names itself and vanishes before the game starts frees its place.
    {
        Client gone;
        ASSERT_NO_FATAL_FAILURE(joinWaiting(gone, "gone", "(1 of 2)"));
    }
    ASSERT_TRUE(waitForOutput(arena, "arena: left before the start: gone (0 of 2)\n", 5)) << arena.output;
    Client good, other;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(good, "good", "(1 of 2)"));  // player 0
    ASSERT_TRUE(connectLoopback(other, port));
    ASSERT_TRUE(sendText(other, "NAME other\nGET_STATE\nWIND 3 0\nGET_ST"));
    ASSERT_EQ(readLine(good, 5), "WELCOME good");
    long tick = -1;
    expectHealthy(good, tick);
    // The second player leaves in the middle of a line, with a reset.
    linger hard{1, 0};
    setsockopt(other.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(other.fd);
    other.fd = -1;
    for (int i = 0; i < 10; ++i) {
        Client rude;
        ASSERT_TRUE(connectLoopback(rude, port));
        sendText(rude, i % 2 ? "WIND 1" : "GET_STATE\nGET_STATE\nGET_STATE\n");
        if (i % 3 == 0) setsockopt(rude.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    expectTicking(good, tick);
    const StateReply s = getState(good);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.storms.size(), 3u);  // the one who left still drifts in the game
    // When the last client leaves, the rest of the game is computed at once
    // and ends by the game's own rules.
    close(good.fd);
    good.fd = -1;
    ASSERT_TRUE(waitForExit(arena, 60)) << arena.output;
    EXPECT_EQ(arena.status, 0);
    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    const std::string reason = r["reason"];
    EXPECT_TRUE(reason == "majority" || reason == "last_storm" || reason == "max_ticks") << reason;
    ASSERT_EQ(r["players"].size(), 3u);
    const nlohmann::json &first = r["players"][0], &second = r["players"][1], &bot = r["players"][2];
    EXPECT_EQ(first["name"], "good");
    EXPECT_EQ(second["name"], "other");
    ASSERT_TRUE(first["left_tick"].is_number_integer()) << r;
    ASSERT_TRUE(second["left_tick"].is_number_integer()) << r;
    EXPECT_LE(second["left_tick"].get<long>(), first["left_tick"].get<long>());
    EXPECT_GE(first["left_tick"].get<long>(), tick);  // it was still asking at that tick
    EXPECT_LT(first["left_tick"].get<long>(), r["ticks"].get<long>());
    EXPECT_TRUE(bot["left_tick"].is_null());
    for (const nlohmann::json& p : r["players"]) {
        // Out exactly when no longer in the game, and never after the end.
        EXPECT_EQ(p["out_tick"].is_null(), p["in_game"].get<bool>()) << p;
        if (!p["out_tick"].is_null()) {
            EXPECT_LE(p["out_tick"].get<long>(), r["ticks"].get<long>()) << p;
        }
    }
}
