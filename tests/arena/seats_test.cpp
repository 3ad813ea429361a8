// What the result and the client logs tell of each client's seat, against
// the real arena: the port of the connection that holds it (so that a
// runner can find the process behind it), the ERROR replies it got, and why
// it left when it did not leave by itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

namespace {

using ArenaSeats = ArenaTest;

// The port of the client's own end of its connection.
int localPort(const Client& c) {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (getsockname(c.fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return -1;
    return ntohs(self.sin_port);
}

}  // namespace

// Three clients: "good" gets two ERROR replies and closes, "deaf" asks for
// states without reading them until the arena drops it, "rude" resets its
// connection. The result gives each seat its port, its errors and, for
// the last two, why the connection ended; so do the summary and the logs.
TEST_F(ArenaSeats, TheResultTellsEachSeatsPortErrorsAndWhyItLeft) {
    const TempFolder folder("nimbro-seat-logs-");  // removed however the test ends
    const std::filesystem::path logs = std::filesystem::path(folder.path) / "logs";
    ASSERT_NO_FATAL_FAILURE(start({"--players", "3", "--bots", "idle", "--clouds", "20", "--seed", "5", "--tick-rate",
                                   "200", "--max-ticks", "100000", "--client-log", logs.string()}));
    Client good, deaf, rude;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(good, "good", "(1 of 3)"));
    ASSERT_TRUE(connectLoopback(deaf, port));
    int shrink = 4096;
    setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &shrink, sizeof shrink);
    ASSERT_TRUE(sendText(deaf, "NAME deaf\n"));
    ASSERT_TRUE(waitForOutput(arena, "arena: joined: deaf (2 of 3)\n", 5)) << arena.output;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(rude, "rude", "(3 of 3)"));
    const int ports[3] = {localPort(good), localPort(deaf), localPort(rude)};
    ASSERT_EQ(readLine(good, 5), "WELCOME good");
    ASSERT_EQ(readLine(rude, 5), "WELCOME rude");

    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += "GET_STATE\n";
    bool dropped = false;
    for (int i = 0; i < 400 && !dropped; ++i) dropped = !sendText(deaf, requests);
    EXPECT_TRUE(dropped) << "the client that never reads was not dropped";

    linger hard{1, 0};
    setsockopt(rude.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    rude.reset();

    ASSERT_TRUE(sendText(good, "JUMP\nWIND 1e400 0\nWIND 0.5 0\n"));
    EXPECT_EQ(readLine(good, 5), "ERROR unknown command");
    EXPECT_EQ(readLine(good, 5), "ERROR bad number");
    EXPECT_EQ(readLine(good, 5), "REFUSED");
    const StateReply s = getState(good);
    ASSERT_TRUE(s.ok) << s.error;
    good.reset();

    ASSERT_TRUE(waitForExit(arena, 60)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    ASSERT_EQ(r["players"].size(), 4u) << r;
    struct Seat {
        std::string name;
        int errors;
        std::string dropped;  // the start of the reason; "" for null
    };
    const Seat seats[3] = {{"good", 2, ""},
                           {"deaf", 0, "it stopped reading: 64 KiB of its requests waited"},
                           {"rude", 0, "its connection broke: Connection reset by peer"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(seats[i].name);
        const nlohmann::json& p = r["players"][i];
        EXPECT_EQ(p["name"], seats[i].name);
        EXPECT_EQ(p["port"], ports[i]) << p;
        EXPECT_EQ(p["errors"], seats[i].errors) << p;
        EXPECT_TRUE(p["left_tick"].is_number_integer()) << p;
        if (seats[i].dropped.empty()) {
            EXPECT_TRUE(p["dropped"].is_null()) << p;
        } else {
            ASSERT_TRUE(p["dropped"].is_string()) << p;
            EXPECT_EQ(p["dropped"].get<std::string>().rfind(seats[i].dropped, 0), 0u) << p;
        }
    }
    const nlohmann::json& bot = r["players"][3];
    EXPECT_TRUE(bot["port"].is_null()) << bot;
    EXPECT_TRUE(bot["dropped"].is_null()) << bot;
    EXPECT_EQ(bot["errors"], 0) << bot;

    EXPECT_NE(arena.output.find(" refused, 2 errors, left at tick "), std::string::npos) << arena.output;
    EXPECT_NE(arena.output.find(" (it stopped reading: 64 KiB of its requests waited"), std::string::npos)
        << arena.output;
    EXPECT_EQ(readFile(logs / "client-1-good.log")
                  .rfind("- # connected as client 1 from port " + std::to_string(ports[0]) + "\n", 0),
              0u);
    EXPECT_NE(readFile(logs / "client-1-good.log").find(" # connection closed by the client\n"), std::string::npos);
    EXPECT_NE(readFile(logs / "client-2-deaf.log").find(" # connection closed: dropped: it stopped reading: "),
              std::string::npos);
    EXPECT_NE(readFile(logs / "client-3-rude.log").find(" # connection closed: its connection broke: "),
              std::string::npos);
}

// --bot-seats puts the built-ins at the seats given and the clients in the
// seats left, in the order they joined: what each client is told it is,
// the result's seats and the start itself (the storms' places are those of
// the seats, whoever holds them) agree.
TEST_F(ArenaSeats, BuiltInsSitAtTheSeatsGivenAndClientsTakeTheRest) {
    const std::vector<std::string> common = {"--players",      "2",  "--bots",      "greedy,idle", "--seed",      "11",
                                             "--clouds",       "10", "--tick-rate", "200",         "--max-ticks", "300",
                                             "--join-timeout", "20"};
    struct Case {
        std::vector<std::string> seats;  // --bot-seats and its value; empty: the default
        int you[2];                      // the first and second client's seat
        std::vector<std::string> kinds;  // the result's seats
    };
    const std::vector<Case> cases = {
        {{}, {0, 1}, {"client", "client", "greedy", "idle"}},
        {{"--bot-seats", "2,0"}, {1, 3}, {"idle", "client", "greedy", "client"}},
        {{"--bot-seats", "0,1"}, {2, 3}, {"greedy", "idle", "client", "client"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.seats.empty() ? "default" : k.seats[1]);
        std::vector<std::string> args = common;
        args.insert(args.end(), k.seats.begin(), k.seats.end());
        Child child;
        const int at = startArena(child, args);
        ASSERT_NE(at, 0) << child.output;
        Client first, second;
        ASSERT_TRUE(connectLoopback(first, at));
        ASSERT_TRUE(sendText(first, "NAME first\n"));
        ASSERT_TRUE(waitForOutput(child, "arena: joined: first (1 of 2)\n", 5)) << child.output;
        ASSERT_NO_FATAL_FAILURE(joinAs(second, at, "second"));
        ASSERT_EQ(readLine(first, 5), "WELCOME first");
        const StateReply a = getState(first), b = getState(second);
        ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
        EXPECT_EQ(a.you, k.you[0]);
        EXPECT_EQ(b.you, k.you[1]);
        first.reset();
        second.reset();
        ASSERT_TRUE(waitForExit(child, 30)) << child.output;
        EXPECT_EQ(child.status, 0) << child.output;
        const nlohmann::json r = nlohmann::json::parse(resultLine(child));
        ASSERT_EQ(r["players"].size(), k.kinds.size()) << r;
        for (size_t i = 0; i < k.kinds.size(); ++i) EXPECT_EQ(r["players"][i]["kind"], k.kinds[i]) << r;
        EXPECT_EQ(r["players"][static_cast<size_t>(k.you[0])]["name"], "first") << r;
        EXPECT_EQ(r["players"][static_cast<size_t>(k.you[1])]["name"], "second") << r;
        EXPECT_GT(r["players"][k.seats.empty() ? 2 : static_cast<size_t>(std::stoi(k.seats[1]))]["commands"], 0) << r;
    }
}
