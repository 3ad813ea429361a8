// What the arena offers a bot's author, against the real arena: the INFO
// line in every phase, the client log with the reason of every refusal and
// error, what a client receives after the end, and a client that floods its
// requests before the start and leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace {

using ArenaClients = ArenaTest;

// Asks INFO until its phase is `phase` (every 10 ms, within the time);
// the last reply.
std::string infoUntil(Client& c, const std::string& phase, double seconds) {
    std::string line;
    const double end = monotonicSeconds() + seconds;
    while (monotonicSeconds() < end) {
        if (!sendText(c, "INFO\n") || !readLine(c, line, 5)) return "(no INFO reply)";
        if (line.find(" phase " + phase + " ") != std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return line;
}

// Sends NAME and then GET_STATE lines without reading any reply, until
// `bytes` are sent, the connection fails, or the socket takes nothing for
// 300 ms (the buffers of both sides are full). Returns the bytes sent.
size_t flood(Client& c, const std::string& name, size_t bytes) {
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    std::string chunk = "NAME " + name + "\n";
    size_t sent = 0;
    while (sent < bytes) {
        while (chunk.size() < (16 << 10)) chunk += "GET_STATE\n";
        const ssize_t n = send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            chunk.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the arena closed it
        pollfd p{c.fd, POLLOUT, 0};
        if (poll(&p, 1, 300) <= 0) break;  // nothing taken for 300 ms
    }
    return sent;
}

// Stops a process (SIGSTOP) until the end of the scope, then lets it go on
// (SIGCONT); `stopped` tells whether it was seen stopped within 10 s.
struct Paused {
    pid_t pid;
    bool stopped = false;
    explicit Paused(pid_t p) : pid(p) {
        if (kill(pid, SIGSTOP) != 0) return;
        // The signal is only queued when kill returns: wait for the state.
        const double end = monotonicSeconds() + 10;
        while (!stopped && monotonicSeconds() < end) {
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t paren = stat.rfind(") ");
            stopped = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
            if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Paused() { kill(pid, SIGCONT); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
};

}  // namespace

// Before the start INFO lists the clients waiting so far and the bots; a
// name's blanks are written as %20, and an unknown argument is an error.
TEST_F(ArenaClients, InfoBeforeTheStart) {
    ASSERT_NO_FATAL_FAILURE(
        start({"--players", "2", "--bots", "idle", "--clouds", "0", "--tick-rate", "125", "--max-ticks", "4000"}));
    Client asker, waiting;
    ASSERT_TRUE(connectLoopback(asker, port));
    ASSERT_TRUE(sendText(asker, "INFO\n"));
    EXPECT_EQ(readLine(asker, 5),
              "INFO tick_rate 125 max_ticks 4000 tick 0 field 1280 720 you - phase joining winner - reason - "
              "players 1 0 in idle-1");
    ASSERT_NO_FATAL_FAILURE(joinWaiting(waiting, "my 100% bot", "(1 of 2)"));
    ASSERT_TRUE(sendText(asker, "INFO\nINFO now\n"));
    EXPECT_EQ(readLine(asker, 5),
              "INFO tick_rate 125 max_ticks 4000 tick 0 field 1280 720 you - phase joining winner - reason - "
              "players 2 0 in my%20100%25%20bot 1 in idle-1");
    EXPECT_EQ(readLine(asker, 5), "ERROR unexpected argument");
}

// A flies into B, which takes the majority. INFO follows the game (seats,
// the end's winner and reason), after
// the end GET_STATE and WIND get "ERROR game is over" while INFO is still
// answered, then the arena closes the connection. The client log holds
// every line with its tick and the reason of every refusal and error.
TEST_F(ArenaClients, InfoAndTheClientLogFollowAGameToItsEnd) {
    const TempFolder folder("nimbro-client-logs-");
    const std::filesystem::path logs = folder / "logs";
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "none", "--clouds", "0", "--seed", "3", "--tick-rate",
                                   "500", "--max-ticks", "100000", "--client-log", logs.string()}));
    Client a, b;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(a, "A", "(1 of 2)"));
    ASSERT_NO_FATAL_FAILURE(joinWaiting(b, "B", "(2 of 2)"));
    ASSERT_EQ(readLine(a, 5), "WELCOME A");
    ASSERT_EQ(readLine(b, 5), "WELCOME B");

    ASSERT_TRUE(sendText(b, "INFO\n"));
    const std::string running = readLine(b, 5);
    EXPECT_EQ(running.rfind("INFO tick_rate 500 max_ticks 100000 tick ", 0), 0u) << running;
    EXPECT_NE(running.find(" field 1280 720 you 1 phase running winner - reason - players 2 0 in A 1 in B"),
              std::string::npos)
        << running;

    // Refusals and errors, each with its reason in the log.
    ASSERT_TRUE(sendText(a, "WIND 0.5 0\nWIND 80 0\nWIND nan 1\nJUMP\n"));
    EXPECT_EQ(readLine(a, 5), "REFUSED");
    EXPECT_EQ(readLine(a, 5), "REFUSED");
    EXPECT_EQ(readLine(a, 5), "ERROR bad number");
    EXPECT_EQ(readLine(a, 5), "ERROR unknown command");

    const StateReply s = getState(a);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.storms.size(), 2u);
    ASSERT_TRUE(sendText(a, windAlong(s.storms[1][0] - s.storms[0][0], s.storms[1][1] - s.storms[0][1], 40.0)));
    ASSERT_EQ(readLine(a, 5), "OK");

    const std::string over = infoUntil(a, "over", 10);
    EXPECT_NE(over.find(" you 0 phase over winner 1 reason majority players 2 0 in A 1 in B"), std::string::npos)
        << over;
    // After the end: the game is over for every request but INFO.
    ASSERT_TRUE(sendText(a, "GET_STATE\nWIND 1 0\nNAME C\nINFO\n"));
    EXPECT_EQ(readLine(a, 5), "ERROR game is over");
    EXPECT_EQ(readLine(a, 5), "ERROR game is over");
    EXPECT_EQ(readLine(a, 5), "ERROR game is over");
    EXPECT_EQ(readLine(a, 5), over);
    EXPECT_TRUE(waitForClose(a, 5)) << "the arena kept the connection open after the end";
    EXPECT_TRUE(waitForClose(b, 5));
    ASSERT_TRUE(waitForExit(arena, 10));
    const nlohmann::json result = nlohmann::json::parse(resultLine(arena));
    EXPECT_EQ(result["winner"], "B");
    EXPECT_EQ(result["reason"], "majority");

    const std::string logA = readFile(logs / "client-1-A.log");
    const std::string logB = readFile(logs / "client-2-B.log");
    EXPECT_NE(logB.find("- < NAME B\n"), std::string::npos) << logB;
    EXPECT_NE(logB.find(" > INFO tick_rate 500"), std::string::npos) << logB;
    const std::vector<std::string> expected = {
        "- # connected as client 1 from port ",
        "- < NAME A\n",
        "0 > WELCOME A\n",
        " < WIND 0.5 0\n",
        " # too weak: strength 0.5 is below 1\n",
        " # too strong: strength 80 is more than half the vapor 100\n",
        " > ERROR bad number\n",
        " # bad number: 'nan' is not finite\n",
        " # unknown command 'JUMP'\n",
        " > BEGIN_STATE ",
        " > THUNDERSTORM ",
        " < GET_STATE\n",
        " > ERROR game is over\n",
        " # game over: the request came after the end\n",
        " # connection closed\n",
    };
    size_t at = 0;
    for (const std::string& line : expected) {
        const size_t found = logA.find(line, at);
        EXPECT_NE(found, std::string::npos) << "not in order in A's log: " << line << "\n" << logA;
        if (found != std::string::npos) at = found;
    }
    // Every line is "<tick or -> <mark> <text>".
    for (const std::string& line : splitLines(logA)) {
        ASSERT_GE(line.size(), 4u) << line;
        const size_t blank = line.find(' ');
        const std::string tick = line.substr(0, blank);
        EXPECT_TRUE(tick == "-" || tick.find_first_not_of("0123456789") == std::string::npos) << line;
        EXPECT_NE(std::string("<>#").find(line[blank + 1]), std::string::npos) << line;
    }
}

// A storm absorbed by an idle one is out: INFO says so, and the log says
// why its wind is refused.
TEST_F(ArenaClients, TheLogNamesWhyAWindOfAnOutStormIsRefused) {
    const TempFolder folder("nimbro-client-logs-");
    const std::filesystem::path logs = folder / "logs";
    ASSERT_NO_FATAL_FAILURE(start({"--players", "1", "--bots", "idle,idle,idle", "--clouds", "0", "--seed", "3",
                                   "--tick-rate", "500", "--max-ticks", "100000", "--client-log", logs.string()}));
    Client a;
    ASSERT_NO_FATAL_FAILURE(joinAs(a, port, "A"));
    const StateReply s = getState(a);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_TRUE(sendText(a, windAlong(s.storms[1][0] - s.storms[0][0], s.storms[1][1] - s.storms[0][1], 40.0)));
    ASSERT_EQ(readLine(a, 5), "OK");
    std::string info;
    for (int i = 0; i < 500 && info.find(" 0 out A") == std::string::npos; ++i) {
        ASSERT_TRUE(sendText(a, "INFO\n"));
        ASSERT_TRUE(readLine(a, info, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(info.find(" phase running "), std::string::npos) << "three idle storms are left: " << info;
    ASSERT_NE(info.find(" 0 out A 1 in idle-1 2 in idle-2 3 in idle-3"), std::string::npos) << info;
    ASSERT_TRUE(sendText(a, "WIND 2 0\n"));
    EXPECT_EQ(readLine(a, 5), "REFUSED");
    a.reset();
    ASSERT_TRUE(waitForExit(arena, 10));
    const std::string log = readFile(logs / "client-1-A.log");
    EXPECT_NE(log.find(" < WIND 2 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" # out of the game\n"), std::string::npos) << log;
}

// A client sends NAME and, before the arena reads any, more requests than
// the arena's socket buffer holds, then closes. Nothing more would be read
// while its NAME waits, so its departure behind the unread data would never
// be seen: it is told "ERROR too many requests" and closed instead, and its
// place is free again (the next NAME does not start the game). One that
// reads gets that line.
TEST_F(ArenaClients, AFloodBeforeTheStartLosesThePlace) {
    ASSERT_NO_FATAL_FAILURE(
        start({"--players", "2", "--bots", "idle", "--clouds", "0", "--tick-rate", "200", "--max-ticks", "400"}));
    {
        // The arena is stopped while the client floods and leaves, so that
        // it reads nothing before the client is gone. Running, it could take
        // the NAME from the first bytes and then, as soon as its input is
        // full (each line counts 16 bytes beyond its text: some 26 KiB of
        // GET_STATE lines), refuse the flood and close the connection under
        // a client that is still sending, which then sends less than 64 KiB.
        Paused paused(arena.pid);
        ASSERT_TRUE(paused.stopped) << "the arena did not stop";
        Client gone;
        ASSERT_TRUE(connectLoopback(gone, port));
        const size_t sent = flood(gone, "gone", 700 << 10);
        EXPECT_GT(sent, size_t{64 << 10});
    }
    ASSERT_TRUE(waitForOutput(arena, "arena: left before the start: gone (0 of 2)\n", 10)) << arena.output;
    {
        Client reader;
        ASSERT_TRUE(connectLoopback(reader, port));
        flood(reader, "reader", 200 << 10);
        EXPECT_EQ(readLine(reader, 5), "ERROR too many requests");
        EXPECT_TRUE(waitForClose(reader, 5));
    }
    ASSERT_TRUE(waitForOutput(arena, "arena: left before the start: reader (0 of 2)\n", 10)) << arena.output;

    Client first, second;
    ASSERT_NO_FATAL_FAILURE(joinWaiting(first, "first", "(1 of 2)"));
    ASSERT_NO_FATAL_FAILURE(joinWaiting(second, "second", "(2 of 2)"));
    EXPECT_EQ(readLine(first, 5), "WELCOME first");
    EXPECT_EQ(readLine(second, 5), "WELCOME second");
}
