// Clients that leave, against the real arena: a departed client's storm plays
// on without winds, the game ends only by its own rules, a game without
// clients is computed at once and is the same game as in real time, and the
// join lines tell which connection holds which seat.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.h"

namespace {

using ArenaDeparture = ArenaTest;

// The result line parsed; a test failure and an empty object when there is none.
nlohmann::json resultOf(const Child& arena) {
    const std::string line = resultLine(arena);
    EXPECT_FALSE(line.empty()) << arena.output;
    return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line);
}

// Every line of a JSON Lines replay but the result.
std::vector<nlohmann::json> replayFrames(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j["type"] != "result") lines.push_back(std::move(j));
    }
    return lines;
}

// The output's lines that start with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::string& output, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const std::string& line : splitLines(output)) {
        for (const std::string& p : prefixes) {
            if (line.rfind(p, 0) == 0) found.push_back(line);
        }
    }
    return found;
}

const char* const kAtOnce = "computing the rest of the game at once";

}  // namespace

// B leaves with its storm drifting away from A; A throws itself after it
// and the departed storm absorbs A. The game goes on meanwhile, and when A
// leaves too, the arena ends by the rules long before its tick limit.
TEST_F(ArenaDeparture, ADepartedStormDriftsAndAbsorbs) {
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "idle,idle", "--clouds", "0", "--seed", "3",
                                   "--tick-rate", "500", "--max-ticks", "200000"}));
    Client b, a;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(b, "B", "(1 of 2)"));
    ASSERT_TRUE(connectLoopback(a, port));
    ASSERT_TRUE(sendText(a, "NAME A\n"));
    ASSERT_EQ(readLine(b, 5), "WELCOME B");
    ASSERT_EQ(readLine(a, 5), "WELCOME A");

    const StateReply start = getState(b);
    ASSERT_TRUE(start.ok) << start.error;
    ASSERT_EQ(start.you, 0);
    ASSERT_EQ(start.storms.size(), 4u);
    const double dx = start.storms[0][0] - start.storms[1][0];  // from A to B
    const double dy = start.storms[0][1] - start.storms[1][1];
    ASSERT_TRUE(sendText(b, windAlong(dx, dy, 1.5)));
    ASSERT_EQ(readLine(b, 5), "OK");
    b.reset();

    // B's storm is still listed and drifts on with the velocity it had.
    StateReply before = getState(a);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_EQ(before.storms.size(), 4u);
    EXPECT_NEAR(before.storms[0][4], 98.5, 1e-6);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const StateReply later = getState(a);
    ASSERT_TRUE(later.ok) << later.error;
    ASSERT_EQ(later.storms.size(), 4u);
    const long ticks = later.tick - before.tick;
    ASSERT_GT(ticks, 10) << "the game stood still after B left";
    const double speed = std::hypot(before.storms[0][2], before.storms[0][3]);  // per 10 ticks
    EXPECT_NEAR(speed, 1.5 * 5.0 / std::sqrt(98.5), 1e-3);
    const double moved = std::hypot(later.storms[0][0] - before.storms[0][0], later.storms[0][1] - before.storms[0][1]);
    EXPECT_NEAR(moved, speed * 0.1 * static_cast<double>(ticks), 0.1 * speed * 0.1 * static_cast<double>(ticks) + 0.1);

    // A blows itself after B, along the line B drifts on.
    ASSERT_TRUE(
        sendText(a, windAlong(later.storms[0][0] - later.storms[1][0], later.storms[0][1] - later.storms[1][1], 40.0)));
    ASSERT_EQ(readLine(a, 5), "OK");
    StateReply seen;
    for (int i = 0; i < 250; ++i) {
        seen = getState(a);
        ASSERT_TRUE(seen.ok) << seen.error;
        if (seen.storms[1][4] == 0.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen.storms[1][4], 0.0) << "A was not absorbed";
    EXPECT_NEAR(seen.storms[0][4], 160.0, 1e-6);  // B took all of A's 60 and its own 1.5 that A caught
    ASSERT_TRUE(sendText(a, "WIND 1 0\n"));
    EXPECT_EQ(readLine(a, 5), "REFUSED");
    a.reset();

    ASSERT_TRUE(waitForExit(arena, 60)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    const nlohmann::json r = resultOf(arena);
    const std::string reason = r["reason"];
    EXPECT_TRUE(reason == "majority" || reason == "last_storm" || reason == "max_ticks") << reason;
    EXPECT_NE(arena.output.find(kAtOnce), std::string::npos) << arena.output;
    ASSERT_EQ(r["players"].size(), 4u);
    const nlohmann::json &pb = r["players"][0], &pa = r["players"][1];
    ASSERT_TRUE(pb["left_tick"].is_number_integer()) << pb;
    ASSERT_TRUE(pa["left_tick"].is_number_integer()) << pa;
    ASSERT_TRUE(pa["out_tick"].is_number_integer()) << pa;
    EXPECT_TRUE(pb["in_game"].get<bool>());
    EXPECT_TRUE(pb["out_tick"].is_null());
    EXPECT_GE(pb["vapor"].get<double>(), 160.0);
    EXPECT_FALSE(pa["in_game"].get<bool>());
    EXPECT_EQ(pa["vapor"], 0.0);
    // B left before it absorbed A; A was out before it left.
    EXPECT_LT(pb["left_tick"].get<long>(), pa["out_tick"].get<long>());
    EXPECT_LE(pa["out_tick"].get<long>(), seen.tick);
    EXPECT_GE(pa["left_tick"].get<long>(), seen.tick);
    for (int bot : {2, 3}) EXPECT_TRUE(r["players"][bot]["left_tick"].is_null()) << r["players"][bot];
    EXPECT_NE(arena.output.find("left at tick " + std::to_string(pa["left_tick"].get<long>())), std::string::npos)
        << arena.output;
}

// The same seed gives the same game, frame by frame, whether it is played
// in real time or computed at once: with a client that stays (but never
// blows) against one that leaves at once, and without clients with and
// without the live view (no display: the view only keeps the clock).
TEST(ArenaDepartureGames, ComputedAtOnceIsTheSameGameAsInRealTime) {
    const std::vector<std::string> game = {"--bots", "greedy,random,idle", "--seed", "21",          "--clouds",
                                           "30",     "--tick-rate",        "1000",   "--max-ticks", "2000"};
    struct Run {
        std::string what;
        int players;         // 1: one client that joins
        bool clientStays;    // the client stays until the end
        bool view;           // --view (without a display)
        bool atOnce;         // the game is computed at once
        Child arena;         // the running arena
        int port = 0;        // its port
        std::string replay;  // its JSON Lines replay
        Client client;       // the client, when there is one
    };
    const TempFolder folder("nimbro-replays-");
    std::vector<std::unique_ptr<Run>> runs;
    auto add = [&](std::string what, int players, bool stays, bool view, bool atOnce) {
        auto r = std::make_unique<Run>();
        r->what = std::move(what);
        r->players = players;
        r->clientStays = stays;
        r->view = view;
        r->atOnce = atOnce;
        runs.push_back(std::move(r));
    };
    add("client stays", 1, true, false, false);
    add("client leaves at once", 1, false, false, true);
    add("no clients, --view", 0, false, true, false);
    add("no clients", 0, false, false, true);

    for (size_t i = 0; i < runs.size(); ++i) {
        Run& r = *runs[i];
        r.replay = folder / ("game-" + std::to_string(i) + ".jsonl");
        std::vector<std::string> args = game;
        args.insert(args.end(), {"--players", std::to_string(r.players), "--replay", r.replay, "--port", "0"});
        if (r.view) args.push_back("--view");
        ASSERT_TRUE(startChild(r.arena, ARENA_PATH, args, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}));
    }
    for (auto& run : runs) {
        Run& r = *run;
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(waitForOutput(r.arena, " client(s)\n", 10)) << r.arena.output;
        const size_t at = r.arena.output.find("listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << r.arena.output;
        r.port = std::atoi(r.arena.output.c_str() + at + 23);
        if (r.players == 1) {
            ASSERT_NO_FATAL_FAILURE(joinAs(r.client, r.port, "quiet one"));
            if (!r.clientStays) r.client.reset();
        }
    }
    for (auto& run : runs) {
        Run& r = *run;
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(waitForExit(r.arena, 60)) << r.arena.output;
        EXPECT_EQ(r.arena.status, 0) << r.arena.output;
        EXPECT_EQ(r.arena.output.find(kAtOnce) != std::string::npos, r.atOnce) << r.arena.output;
    }

    for (size_t pair = 0; pair < runs.size(); pair += 2) {
        Run &slow = *runs[pair], &fast = *runs[pair + 1];
        SCOPED_TRACE(slow.what + " against " + fast.what);
        const nlohmann::json rs = resultOf(slow.arena), rf = resultOf(fast.arena);
        ASSERT_TRUE(rs.contains("ticks") && rf.contains("ticks"));
        // Real time takes its time: 1000 ticks a second.
        EXPECT_GE(rs["seconds"].get<double>(), rs["ticks"].get<double>() / 1000.0 - 0.15) << rs;
        for (const char* key : {"ticks", "reason", "winner", "winner_index", "total_vapor", "seed"}) {
            EXPECT_EQ(rs[key], rf[key]) << key;
        }
        ASSERT_EQ(rs["players"].size(), rf["players"].size());
        for (size_t i = 0; i < rs["players"].size(); ++i) {
            nlohmann::json ps = rs["players"][i], pf = rf["players"][i];
            if (ps["kind"] == "client") {
                EXPECT_TRUE(ps["left_tick"].is_null()) << ps;  // still connected at the end
                EXPECT_TRUE(pf["left_tick"].is_number_integer()) << pf;
            }
            // When it left and the port it had are the connection's, not the game's.
            for (const char* key : {"left_tick", "port"}) {
                ps.erase(key);
                pf.erase(key);
            }
            EXPECT_EQ(ps, pf);
        }
        const std::vector<nlohmann::json> fs = replayFrames(slow.replay), ff = replayFrames(fast.replay);
        ASSERT_GT(fs.size(), 3u);
        ASSERT_EQ(fs.size(), ff.size());
        // A frame every 5 ticks after the header and the first frame, then the last one again.
        for (size_t i = 1; i + 1 < ff.size(); ++i) EXPECT_EQ(ff[i]["tick"], 5 * static_cast<long>(i - 1)) << i;
        for (size_t i = 0; i < fs.size(); ++i) {
            ASSERT_EQ(fs[i], ff[i]) << "line " << i + 1 << " of the replays differs";
        }
    }
}

// Without clients and with a tick limit the game is computed at once, and
// the arena stays responsive meanwhile: connections get their replies and
// a stop signal ends it. Without a tick limit, or with the live view, it
// keeps real time.
TEST(ArenaDepartureGames, ComputesAtOnceOnlyWithATickLimitAndWithoutTheView) {
    const std::string noEnd = std::to_string(int64_t{1} << 40);
    struct Case {
        std::vector<std::string> extra;  // beside the common arguments
        bool atOnce;                     // computed without waiting for the clock
    };
    const std::vector<Case> cases = {
        {{"--max-ticks", noEnd}, true},
        {{"--max-ticks", "0"}, false},
        {{"--max-ticks", noEnd, "--view"}, false},
    };
    constexpr double kRate = 100;
    std::vector<std::unique_ptr<Child>> arenas;
    std::vector<int> ports;
    const double started = monotonicSeconds();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--players", "0",      "--bots", "idle,idle",   "--clouds",
                                         "0",         "--port", "0",      "--tick-rate", std::to_string(kRate)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        arenas.push_back(std::make_unique<Child>());
        ASSERT_TRUE(startChild(*arenas.back(), ARENA_PATH, args, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        Child& arena = *arenas[i];
        SCOPED_TRACE(cases[i].extra.back());
        ASSERT_TRUE(waitForOutput(arena, "game started", 10)) << arena.output;
        const size_t at = arena.output.find("listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos);
        Client late;
        ASSERT_TRUE(connectLoopback(late, std::atoi(arena.output.c_str() + at + 23)));
        ASSERT_TRUE(sendText(late, "NAME late\nGET_STATE\n"));
        EXPECT_EQ(readLine(late, 5), "ERROR game is full");
        EXPECT_EQ(readLine(late, 5), "ERROR send NAME first");
    }
    while (monotonicSeconds() < started + 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& a : arenas) kill(a->pid, SIGTERM);
    for (size_t i = 0; i < cases.size(); ++i) {
        Child& arena = *arenas[i];
        SCOPED_TRACE(cases[i].extra.back());
        ASSERT_TRUE(waitForExit(arena, 10)) << arena.output;
        const double elapsed = monotonicSeconds() - started;
        EXPECT_EQ(arena.status, 1) << arena.output;
        EXPECT_NE(arena.output.find("stopped by signal 15"), std::string::npos) << arena.output;
        const nlohmann::json r = resultOf(arena);
        EXPECT_EQ(r["reason"], "interrupted");
        const double ticks = r["ticks"].get<double>();
        EXPECT_EQ(arena.output.find(kAtOnce) != std::string::npos, cases[i].atOnce) << arena.output;
        if (cases[i].atOnce) {
            EXPECT_GT(ticks, kRate * elapsed + 1000) << "not computed at once";
        } else {
            EXPECT_LE(ticks, kRate * elapsed + 15) << "faster than the clock";
            EXPECT_GT(ticks, 0);
        }
    }
}

// One join line per accepted NAME and one per waiting client that leaves,
// in order; the seats follow the joining order of those still waiting.
TEST_F(ArenaDeparture, JoinLinesNameTheSeatsInOrder) {
    ASSERT_NO_FATAL_FAILURE(start({"--players", "3", "--bots", "none", "--clouds", "3", "--seed", "2"}));
    Client a, b, c, d, e;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(a, "a", "(1 of 3)"));
    ASSERT_NO_FATAL_FAILURE(joinWaiting(b, "b", "(2 of 3)"));
    b.reset();
    ASSERT_TRUE(waitForOutput(arena, "arena: left before the start: b (1 of 3)\n", 5)) << arena.output;
    // Gone as soon as its NAME is sent: it joins and leaves.
    ASSERT_TRUE(connectLoopback(c, port));
    ASSERT_TRUE(sendText(c, "NAME c\n"));
    c.reset();
    ASSERT_TRUE(waitForOutput(arena, "arena: left before the start: c (1 of 3)\n", 5)) << arena.output;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(d, "d", "(2 of 3)"));
    ASSERT_TRUE(connectLoopback(e, port));
    ASSERT_TRUE(sendText(e, "NAME e\n"));
    ASSERT_EQ(readLine(a, 5), "WELCOME a");
    ASSERT_EQ(readLine(d, 5), "WELCOME d");
    ASSERT_EQ(readLine(e, 5), "WELCOME e");
    EXPECT_EQ(getState(a).you, 0);
    EXPECT_EQ(getState(d).you, 1);
    EXPECT_EQ(getState(e).you, 2);
    Client late;
    ASSERT_TRUE(connectLoopback(late, port));
    ASSERT_TRUE(sendText(late, "NAME late\n"));
    EXPECT_EQ(readLine(late, 5), "ERROR game is full");

    readOutput(arena);
    const std::vector<std::string> expected = {
        "arena: joined: a (1 of 3)",
        "arena: joined: b (2 of 3)",
        "arena: left before the start: b (1 of 3)",
        "arena: joined: c (2 of 3)",
        "arena: left before the start: c (1 of 3)",
        "arena: joined: d (2 of 3)",
        "arena: joined: e (3 of 3)",
        "arena: game started: a (client), d (client), e (client)",
    };
    EXPECT_EQ(linesStarting(arena.output, {"arena: joined", "arena: left", "arena: game started"}), expected)
        << arena.output;
}
