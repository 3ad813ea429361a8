// The events channel (--events) against the real arena: a game's events in
// order with the seats and ports the clients hold, in real time and in
// lockstep; the terminal output the same with or without it; a target that
// cannot be written refused at the start; the start's refusals, a join
// that ended without a game and a lost output told as events; and a
// reader that goes away costing the game nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;

// The events read from a file or pipe, one object a line; a line that is
// no JSON object fails the test.
std::vector<json> eventsIn(const std::string& text) {
    std::vector<json> events;
    for (const std::string& line : splitLines(text)) {
        const json e = json::parse(line, nullptr, false);
        EXPECT_TRUE(e.is_object()) << line;
        if (!e.is_object()) continue;
        EXPECT_EQ(e.value("version", 0), 1) << line;
        events.push_back(e);
    }
    return events;
}

std::vector<std::string> namesOf(const std::vector<json>& events) {
    std::vector<std::string> names;
    for (const json& e : events) names.push_back(e.value("event", ""));
    return names;
}

// A pipe whose write end the arena inherits (as descriptor `writeFd`); the
// test keeps the read end.
struct EventPipe {
    int readFd = -1;
    int writeFd = -1;
    EventPipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            readFd = fds[0];
            writeFd = fds[1];
            fcntl(readFd, F_SETFD, FD_CLOEXEC);
        }
    }
    ~EventPipe() {
        closeWrite();
        if (readFd >= 0) close(readFd);
    }
    void closeWrite() {
        if (writeFd >= 0) close(writeFd);
        writeFd = -1;
    }
    std::string target() const { return "fd:" + std::to_string(writeFd); }
    // Everything written until the arena closed its end.
    std::string readAll() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(readFd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

// Waits until the events file holds `count` lines.
bool waitForEvents(const std::string& path, size_t count, double seconds) {
    const double until = monotonicSeconds() + seconds;
    while (monotonicSeconds() < until) {
        if (splitLines(readFile(path)).size() >= count) return true;
        usleep(10000);
    }
    return false;
}

// The text with the digits and points that follow each `marker` replaced
// by "N", built by appending (no std::regex, no in-place replace: GCC 12
// warns falsely inside both under the sanitizers and at -O3).
std::string masked(const std::string& text, const std::string& marker) {
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t from = at + marker.size();
        size_t to = from;
        while (to < text.size() && ((text[to] >= '0' && text[to] <= '9') || text[to] == '.')) ++to;
        out.append(text, copied, from - copied);
        out += 'N';
        copied = to;
        at = to - 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// The arena's output with its times and its port masked.
std::string timesMasked(const std::string& text) {
    return masked(masked(masked(masked(text, " ticks ("), "\"seconds\":"), "127.0.0.1:"), "port ");
}

}  // namespace

// Three clients join, one of them leaves again before the start, a bot
// sits in seat 0: the events name each join's seat and port, the start's
// seats hold the clients that stayed, and the result is the result line.
TEST(ArenaEvents, AGameTellsItsJoinsItsStartAndItsResultInOrder) {
    TempFolder f;
    const std::string path = f / "events.jsonl";
    Child arena;
    const int port = startArena(arena, {"--players", "3", "--bots", "greedy", "--bot-seats", "0", "--clouds", "10",
                                        "--max-ticks", "200", "--tick-rate", "500", "--seed", "9", "--events", path});
    ASSERT_NE(port, 0) << arena.output;
    Client a, b, c, d;
    ASSERT_TRUE(connectLoopback(a, port));
    ASSERT_TRUE(sendText(a, "NAME A\n"));
    ASSERT_TRUE(waitForEvents(path, 2, 5));
    ASSERT_TRUE(connectLoopback(b, port));
    ASSERT_TRUE(sendText(b, "NAME B\n"));
    ASSERT_TRUE(waitForEvents(path, 3, 5));
    b.reset();
    ASSERT_TRUE(waitForEvents(path, 4, 5)) << readFile(path);
    ASSERT_TRUE(connectLoopback(c, port));
    ASSERT_TRUE(sendText(c, "NAME C\n"));
    ASSERT_TRUE(waitForEvents(path, 5, 5));
    ASSERT_TRUE(connectLoopback(d, port));
    ASSERT_TRUE(sendText(d, "NAME D\n"));
    for (Client* cl : {&a, &c, &d}) ASSERT_EQ(readLine(*cl, 5).rfind("WELCOME ", 0), 0u);
    a.reset();
    c.reset();
    d.reset();
    ASSERT_TRUE(waitForExit(arena, 20));
    EXPECT_EQ(arena.status, 0) << arena.output;

    const std::vector<json> events = eventsIn(readFile(path));
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"listening", "joined", "joined", "left", "joined", "joined",
                                                         "started", "ended", "result"}));
    EXPECT_EQ(events[0]["port"], port);
    EXPECT_EQ(events[0]["seed"], 9);
    EXPECT_EQ(events[0]["players"], 3);
    EXPECT_EQ(events[0]["lockstep"], false);
    struct Join {
        std::string name;
        int seat, waiting;
    };
    const Join joins[] = {{"A", 1, 1}, {"B", 2, 2}, {"C", 2, 2}, {"D", 3, 3}};
    const size_t at[] = {1, 2, 4, 5};
    for (size_t k = 0; k < 4; ++k) {
        const json& e = events[at[k]];
        EXPECT_EQ(e["name"], joins[k].name) << e;
        EXPECT_EQ(e["seat"], joins[k].seat) << e;
        EXPECT_EQ(e["waiting"], joins[k].waiting) << e;
        EXPECT_EQ(e["players"], 3) << e;
        EXPECT_GT(e["port"].get<int>(), 0) << e;
    }
    EXPECT_EQ(events[3]["name"], "B");
    EXPECT_EQ(events[3]["waiting"], 1);

    // The start: seat by seat, the bot first, then the clients that stayed
    // with the ports they joined from.
    const json& players = events[6]["players"];
    ASSERT_EQ(players.size(), 4u);
    const std::vector<std::string> names = {"greedy-1", "A", "C", "D"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(players[i]["seat"], i);
        EXPECT_EQ(players[i]["name"], names[i]);
    }
    EXPECT_EQ(players[0]["kind"], "greedy");
    EXPECT_TRUE(players[0]["port"].is_null());
    EXPECT_EQ(players[1]["port"], events[1]["port"]);
    EXPECT_EQ(players[2]["port"], events[4]["port"]);
    EXPECT_EQ(players[3]["port"], events[5]["port"]);

    const json result = json::parse(resultLine(arena));
    EXPECT_EQ(events[7]["tick"], result["ticks"]);
    EXPECT_EQ(events[7]["reason"], result["reason"]);
    EXPECT_EQ(events[8]["result"], result);
    // The terminal output holds no event.
    EXPECT_EQ(arena.output.find("\"event\""), std::string::npos) << arena.output;
}

// In lockstep, on a descriptor: the listening event says so and the result
// is the lockstep result line's.
TEST(ArenaEvents, ALockstepGameTellsItsEventsOnADescriptor) {
    EventPipe events;
    Child arena;
    const int port = startArena(arena, {"--lockstep", "--players", "1", "--bots", "idle", "--clouds", "5",
                                        "--max-ticks", "50", "--seed", "3", "--events", events.target()});
    events.closeWrite();
    ASSERT_NE(port, 0) << arena.output;
    Client a;
    ASSERT_NO_FATAL_FAILURE(joinAs(a, port, "A"));
    ASSERT_TRUE(sendText(a, "STEP 10\n"));
    ASSERT_EQ(readLine(a, 5), "TICK 10");
    a.reset();
    ASSERT_TRUE(waitForExit(arena, 20));
    EXPECT_EQ(arena.status, 0) << arena.output;
    const std::vector<json> got = eventsIn(events.readAll());
    ASSERT_EQ(namesOf(got), (std::vector<std::string>{"listening", "joined", "started", "ended", "result"}));
    EXPECT_EQ(got[0]["lockstep"], true);
    EXPECT_EQ(got[1]["seat"], 0);
    EXPECT_EQ(got[4]["result"], json::parse(resultLine(arena)));
    EXPECT_EQ(got[4]["result"]["lockstep"], true);
}

// The same game with and without --events prints the same, times masked.
TEST(ArenaEvents, TheTerminalOutputStaysAsItIs) {
    TempFolder f;
    std::vector<std::string> outputs;
    for (const bool withEvents : {false, true}) {
        std::vector<std::string> args = {"--players", "0",           "--bots", "greedy,random", "--seed",
                                         "5",         "--max-ticks", "300",    "--port",        "0"};
        if (withEvents) args.insert(args.end(), {"--events", f / "events.jsonl"});
        Child arena;
        ASSERT_TRUE(startChild(arena, ARENA_PATH, args));
        ASSERT_TRUE(waitForExit(arena, 20));
        EXPECT_EQ(arena.status, 0) << arena.output;
        // The port is picked afresh each time.
        outputs.push_back(timesMasked(arena.output));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(namesOf(eventsIn(readFile(f / "events.jsonl"))),
              (std::vector<std::string>{"listening", "started", "ended", "result"}));
}

// A target that cannot be written is refused before anything else, with
// exit code 2 and a message naming it.
TEST(ArenaEvents, ATargetThatCannotBeWrittenIsRefusedAtTheStart) {
    TempFolder f;
    const int readOnly = open("/dev/null", O_RDONLY);  // inherited: no close-on-exec
    ASSERT_GE(readOnly, 0);
    const int closed = dup(readOnly);
    close(closed);
    struct Case {
        std::string target;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "arena: --events needs a file name or fd:N"},
        {f.path, "arena: --events " + f.path + ": Is a directory"},
        {f / "missing/events.jsonl", ": No such file or directory"},
        {"fd:" + std::to_string(closed), "descriptor " + std::to_string(closed) + " is not open"},
        {"fd:" + std::to_string(readOnly), "descriptor " + std::to_string(readOnly) + " is not open for writing"},
        {"fd:x", "expected fd:N with N a descriptor number, got 'fd:x'"},
        {"fd:-1", "expected fd:N"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Child arena;
        ASSERT_TRUE(startChild(arena, ARENA_PATH, {"--players", "0", "--bots", "idle", "--events", c.target}));
        ASSERT_TRUE(waitForExit(arena, 10));
        EXPECT_EQ(arena.status, 2);
        EXPECT_NE(arena.output.find(c.message), std::string::npos) << arena.output;
        EXPECT_EQ(arena.output.find("listening on"), std::string::npos) << arena.output;
    }
    close(readOnly);
}

// What ends the arena without a played game, and an output it lost, come
// as events too, beside the lines on standard error.
TEST(ArenaEvents, RefusalsAJoinWithoutAGameAndLostOutputsAreEvents) {
    TempFolder f;
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> events;
        json fields;  // of the last event but the result
        std::string said;
    };
    const std::vector<Case> cases = {
        {"rainclouds that do not fit",
         {"--players", "0", "--bots", "idle", "--clouds", "300", "--cloud-vapor", "9000,10000"},
         2,
         {"refused"},
         {{"exit", 2}, {"problem", "clouds"}},
         "arena: 300 rainclouds do not fit in the field without overlapping; use fewer --clouds\n"},
        {"a replay that cannot be written",
         {"--players", "0", "--bots", "idle", "--replay", f / "missing/r.jsonl"},
         2,
         {"refused"},
         {{"exit", 2}, {"problem", "replay"}},
         "arena: cannot write the replay file " + (f / "missing/r.jsonl") + ": No such file or directory\n"},
        {"a join timeout",
         {"--players", "1", "--bots", "idle", "--join-timeout", "0.2"},
         3,
         {"listening", "no_game"},
         {{"exit", 3}, {"reason", "join_timeout"}, {"waiting", 0}, {"players", 1}},
         "arena: join timeout: 0 of 1 client(s) joined\n"},
        {"a replay on a full disk",
         {"--players", "0", "--bots", "idle", "--max-ticks", "20", "--replay", "/dev/full"},
         4,
         {"listening", "started", "ended", "output_lost", "result"},
         {{"output", "replay"}},
         "arena: cannot write the replay file /dev/full: No space left on device; that output is incomplete\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = f / "events.jsonl";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", "0", "--events", path});
        Child arena;
        ASSERT_TRUE(startChild(arena, ARENA_PATH, args));
        ASSERT_TRUE(waitForExit(arena, 20));
        EXPECT_EQ(arena.status, c.exit) << arena.output;
        EXPECT_NE(arena.output.find(c.said), std::string::npos) << arena.output;
        const std::vector<json> events = eventsIn(readFile(path));
        ASSERT_EQ(namesOf(events), c.events) << readFile(path);
        const json& told =
            events.size() >= 2 && events.back()["event"] == "result" ? events[events.size() - 2] : events.back();
        for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(told[key], value) << told;
        // The event's message is the line on standard error.
        if (told.contains("message")) {
            EXPECT_EQ("arena: " + told["message"].get<std::string>() + "\n", c.said);
        }
    }
}

// A reader that closed its end: the game is played to its end, the loss
// is said once, and the exit code tells of it.
TEST(ArenaEvents, AReaderThatWentAwayCostsTheGameNothing) {
    EventPipe events;
    close(events.readFd);  // gone before the arena writes its first event
    events.readFd = -1;
    Child arena;
    ASSERT_TRUE(startChild(
        arena, ARENA_PATH,
        {"--players", "0", "--bots", "greedy", "--max-ticks", "100", "--port", "0", "--events", events.target()}));
    events.closeWrite();
    ASSERT_TRUE(waitForExit(arena, 20));
    EXPECT_EQ(arena.status, 4) << arena.output;
    EXPECT_NE(arena.output.find("arena: cannot write the events to descriptor"), std::string::npos) << arena.output;
    EXPECT_NE(resultLine(arena).find("\"ticks\":100"), std::string::npos) << arena.output;
}
