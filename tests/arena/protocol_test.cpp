// The protocol through real TCP connections to the real arena process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <thread>

#include "arena/protocol.h"
#include "harness.h"

namespace {

// Each test runs against its own arena (see ArenaTest).
using ArenaProtocol = ArenaTest;

// A one-client game with two idle bots and few clouds, far from its end,
// ticking slowly so that nothing touches the client's storm during a test.
const std::vector<std::string> kSolo = {"--players", "1",  "--bots",         "idle,idle", "--clouds",    "5",
                                        "--seed",    "11", "--join-timeout", "20",        "--tick-rate", "10"};

}  // namespace

// A number that is not taken gets "ERROR bad number"; the client log's
// reason says what is wrong with it.
TEST(ArenaRequests, TheReasonOfABadNumberSaysWhatIsWrongWithIt) {
    // The middle of a reason quotes the number as typed, so the pairs also show which of the two
    // numbers was blamed: in "WIND 3 -1e999" the 3 is fine and the text names '-1e999'. The texts
    // are compared whole, so rewording one in the parser means changing it here too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"WIND 1e-400 0",
         "bad number: '1e-400' is too small: not 0, but nearer to 0 than any number held (it underflows)"},
        {"WIND 0 -2e-324",
         "bad number: '-2e-324' is too small: not 0, but nearer to 0 than any number held (it underflows)"},
        {"WIND 1e400 0", "bad number: '1e400' is too large (it overflows)"},
        {"WIND 3 -1e999", "bad number: '-1e999' is too large (it overflows)"},
        {"WIND nan 0", "bad number: 'nan' is not finite"},
        {"WIND 0x10 0", "bad number: '0x10' is not a decimal number"},
        {"WIND 1,5 0", "bad number: '1,5' is not a decimal number"},
    };
    for (const auto& [line, why] : cases) {
        SCOPED_TRACE(line);
        // The parser is called directly, with no arena process, because `why` is not part of the
        // reply: a client is sent only the text in `error`.
        const arena::Request r = arena::parseRequest(line);
        EXPECT_EQ(r.kind, arena::RequestKind::Invalid);
        EXPECT_EQ(r.error, "ERROR bad number");
        EXPECT_EQ(r.why, why);
    }
    // The smallest numbers a double holds are taken.
    const arena::Request tiny = arena::parseRequest("WIND 1e-310 +4.9e-324");
    // Both numbers are below the normal range of a double but still round to something above 0.
    // 4.9e-324 lands on the smallest double, while -2e-324 in the table above is less than half of
    // that and rounds to 0, hence its underflow. The leading '+' is accepted as well.
    ASSERT_EQ(tiny.kind, arena::RequestKind::Wind) << tiny.why;
    EXPECT_GT(tiny.wx, 0.0);
    EXPECT_GT(tiny.wy, 0.0);
}

// Follows one storm's vapor through an accepted wind and two refused ones. A wind costs its
// strength, the length of its vector, and a refused one costs nothing.
TEST_F(ArenaProtocol, EachRequestGetsItsReply) {
    ASSERT_NO_FATAL_FAILURE(start(kSolo));
    Client c;
    ASSERT_NO_FATAL_FAILURE(joinAs(c, port, "tester"));

    const StateReply s = getState(c);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.you, 0);
    // The client's storm and those of the two idle bots; the client holds seat 0, so its storm is
    // storms[0] and index 4 is its vapor.
    ASSERT_EQ(s.storms.size(), 3u);
    EXPECT_EQ(s.clouds.size(), 5u);
    EXPECT_EQ(s.storms[0][4], 100.0);

    // Strength is sqrt(9 + 16) = 5, which leaves 95 of the 100.
    ASSERT_TRUE(sendText(c, "WIND 3 4\n"));
    EXPECT_EQ(readLine(c, 5), "OK");
    ASSERT_TRUE(sendText(c, "WIND 60.0 0.0\n"));  // more than half of the 95 left
    EXPECT_EQ(readLine(c, 5), "REFUSED");
    // sqrt(0.36 + 0.49) is about 0.92, so the refusal comes from the minimum strength and not from
    // the vapor left.
    ASSERT_TRUE(sendText(c, "WIND -0.600000 0.700000\n"));  // strength below 1
    EXPECT_EQ(readLine(c, 5), "REFUSED");

    const StateReply after = getState(c);
    ASSERT_TRUE(after.ok) << after.error;
    // The arena ticks by its own clock between the two requests, so the tick may be the same or
    // later, but not earlier.
    EXPECT_GE(after.tick, s.tick);
    EXPECT_NEAR(after.storms[0][4], 95.0, 1e-6);
    EXPECT_EQ(after.clouds.size(), 6u);  // the emitted raincloud, listed last
    EXPECT_NEAR(after.clouds.back()[4], 5.0, 1e-6);
    EXPECT_TRUE(silentFor(c, 0.3));  // nothing unasked
}

TEST_F(ArenaProtocol, ErrorReplies) {
    ASSERT_NO_FATAL_FAILURE(start(kSolo));
    Client c;
    ASSERT_TRUE(connectLoopback(c, port));
    // Before NAME.
    for (const char* line : {"GET_STATE\n", "WIND 3 4\n"}) {
        // The refusal must leave the connection open, since NAME is sent over the same one below.
        ASSERT_TRUE(sendText(c, line));
        EXPECT_EQ(readLine(c, 5), "ERROR send NAME first") << line;
    }
    ASSERT_TRUE(sendText(c, "NAME t\n"));
    ASSERT_EQ(readLine(c, 5), "WELCOME t");
    // Covers blank lines, wrong case, wrong argument counts, numbers that are out of range, not
    // finite or not decimal, and a second NAME from a client that has already joined.
    const char* bad[] = {
        "\n",           "   \n",           "get_state\n",    "HELLO\n",      "WIND\n",       "WIND 1\n",
        "WIND 1 2 3\n", "WIND a b\n",      "WIND 1e999 0\n", "WIND nan 0\n", "WIND inf 1\n", "WIND 0x10 1\n",
        "WIND 1,5 2\n", "GET_STATE now\n", "NAME\n",         "NAME again\n",
    };
    for (const char* line : bad) {
        ASSERT_TRUE(sendText(c, line));
        // readLine also returns an empty string when it times out, so `ok` is what tells a missing
        // reply from an empty one.
        bool ok = false;
        const std::string reply = readLine(c, 5, &ok);
        ASSERT_TRUE(ok) << line;
        EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << line << " -> " << reply;
        EXPECT_LE(reply.size(), 31u) << reply;
    }
    // Still a working connection, and a CR anywhere is ignored.
    ASSERT_TRUE(sendText(c, "WI\rND 1.5 +0\r\n"));
    // Without its carriage returns the line reads "WIND 1.5 +0", a strength between the minimum of
    // 1 and half the vapor, so OK also shows that the errors before it did no harm.
    EXPECT_EQ(readLine(c, 5), "OK");
    EXPECT_TRUE(getState(c).ok);
}

TEST_F(ArenaProtocol, LineLengthLimit) {
    ASSERT_NO_FATAL_FAILURE(start(kSolo));
    Client c;
    ASSERT_NO_FATAL_FAILURE(joinAs(c, port, "t"));
    // 1024 bytes is a line (of an unknown command); 1025 is too long, once.
    ASSERT_TRUE(sendText(c, std::string(1024, 'A') + "\n"));
    // This reply shows that the line got as far as the command lookup; one byte more and the
    // length is reported instead.
    EXPECT_EQ(readLine(c, 5), "ERROR unknown command");
    ASSERT_TRUE(sendText(c, std::string(1025, 'A') + "\n"));
    EXPECT_EQ(readLine(c, 5), "ERROR line too long");
    // A WIND line padded with carriage returns is still short.
    ASSERT_TRUE(sendText(c, "WIND 1 0" + std::string(2000, '\r') + "\n"));
    // Only 8 of the 2008 bytes count once the carriage returns are dropped. Reading OK here also
    // proves that the 1025-byte line before it got a single reply.
    EXPECT_EQ(readLine(c, 5), "OK");
    // The line is 3010 bytes long. Only the part up to its newline may be thrown away, or the
    // GET_STATE behind it would be lost.
    ASSERT_TRUE(sendText(c, "WIND 1 0 " + std::string(3000, ' ') + "x\nGET_STATE\n"));
    EXPECT_EQ(readLine(c, 5), "ERROR line too long");
    // Replies now run one behind: this call reads the block owed to the pipelined GET_STATE, and
    // the next call reads the block this one asked for.
    EXPECT_TRUE(getState(c).ok);  // the pipelined GET_STATE is answered, then this one
    EXPECT_TRUE(getState(c).ok);
}

TEST_F(ArenaProtocol, PipelinedRequestsAreAnsweredInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(kSolo));
    Client c;
    ASSERT_TRUE(connectLoopback(c, port));
    // NAME's reply waits for the game to start; everything after it waits too.
    ASSERT_TRUE(sendText(c, "NAME pipe\nWIND 3 4\nBOGUS\nWIND 0.1 0.1\nGET_STATE\nWIND 1 0\n"));
    EXPECT_EQ(readLine(c, 5), "WELCOME pipe");
    EXPECT_EQ(readLine(c, 5), "OK");
    EXPECT_EQ(readLine(c, 5), "ERROR unknown command");
    // The strength is about 0.14, below the minimum of 1.
    EXPECT_EQ(readLine(c, 5), "REFUSED");
    EXPECT_EQ(readLine(c, 5).rfind("BEGIN_STATE ", 0), 0u);
    EXPECT_EQ(readLine(c, 5), "YOU 0");
    std::string line;
    int storms = 0;
    // An empty line also ends the loop, so a time-out fails the END_STATE check below instead of
    // looping on.
    while ((line = readLine(c, 5)) != "END_STATE" && !line.empty()) {
        if (line.rfind("THUNDERSTORM ", 0) == 0 && ++storms == 1) {
            // 100 less the 5 of "WIND 3 4". The refused wind took nothing, and the "WIND 1 0" sent
            // after GET_STATE must not show yet, or this would read 94. The leading space keeps
            // 195.000000 from matching.
            EXPECT_NE(line.find(" 95.000000"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(line, "END_STATE");
    EXPECT_EQ(readLine(c, 5), "OK");
}

TEST_F(ArenaProtocol, ALineSplitAcrossManySmallWrites) {
    ASSERT_NO_FATAL_FAILURE(start(kSolo));
    Client c;
    ASSERT_TRUE(connectLoopback(c, port));
    const std::string text = "NAME slow writer\nWIND -3.000000 4.000000\nGET_STATE\n";
    for (char ch : text) {
        // One byte per write with a pause after it, 51 in all, so the arena has to put lines
        // together from pieces. The name holds a space, which must survive.
        ASSERT_TRUE(sendText(c, std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(readLine(c, 5), "WELCOME slow writer");
    EXPECT_EQ(readLine(c, 5), "OK");
    EXPECT_EQ(readLine(c, 5).rfind("BEGIN_STATE", 0), 0u);
}

TEST_F(ArenaProtocol, NameWaitsForEveryPlayerAndIsCut) {
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "none", "--clouds", "3"}));
    Client a, b;
    ASSERT_TRUE(connectLoopback(a, port));
    ASSERT_TRUE(connectLoopback(b, port));
    ASSERT_TRUE(sendText(a, "NAME first\n"));
    EXPECT_TRUE(silentFor(a, 0.3));  // the game has not started
    const std::string longName(100, 'n');
    ASSERT_TRUE(sendText(b, "NAME " + longName + "\n"));
    EXPECT_EQ(readLine(a, 5), "WELCOME first");
    const std::string welcome = readLine(b, 5);
    // The 100 letters are cut to 55, which with the 8 characters of "WELCOME " makes the 63
    // checked next.
    EXPECT_EQ(welcome, "WELCOME " + std::string(55, 'n'));
    EXPECT_EQ(welcome.size(), 63u);
    // The YOU index follows the joining order.
    EXPECT_EQ(getState(a).you, 0);
    // The order is certain because b's NAME was sent only after the silent wait that followed a's.
    EXPECT_EQ(getState(b).you, 1);
    // A third connection finds the game full.
    Client late;
    ASSERT_TRUE(connectLoopback(late, port));
    ASSERT_TRUE(sendText(late, "NAME late\n"));
    EXPECT_EQ(readLine(late, 5), "ERROR game is full");
}

TEST_F(ArenaProtocol, NoMorePlayersThanPlaces) {
    ASSERT_NO_FATAL_FAILURE(start({"--players", "2", "--bots", "none", "--clouds", "3"}));
    Client c[3];
    // All three connect before one of them sends NAME, so it is joining, not connecting, that
    // takes a place.
    for (Client& one : c) ASSERT_TRUE(connectLoopback(one, port));
    for (Client& one : c) ASSERT_TRUE(sendText(one, "NAME rush\n"));
    // Which client is turned away is not fixed, so replies are counted and not tied to a client.
    // The two welcomed share a name, which is allowed.
    int welcomed = 0, full = 0;
    for (Client& one : c) {
        const std::string reply = readLine(one, 5);
        welcomed += reply == "WELCOME rush";
        full += reply == "ERROR game is full";
    }
    EXPECT_EQ(welcomed, 2);
    EXPECT_EQ(full, 1);
}

// Player A throws itself at player B and is absorbed: from then on only A
// still sees its storm, and the YOU index of the player after it moves up.
// An idle bot holds enough vapor that B's gain is no majority.
TEST_F(ArenaProtocol, AnOutStormIsNoLongerListedToOthers) {
    // With no clouds the only vapor is that of the four storms, 100 each, which makes the sums
    // below exact. B ends with 160 of 400; without the idle bot it would be 160 of 300, more than
    // half.
    ASSERT_NO_FATAL_FAILURE(
        start({"--players", "3", "--bots", "idle", "--clouds", "0", "--seed", "3", "--tick-rate", "500"}));
    Client b, a, c;
    // Waiting for each joined line fixes the seats: B is 0, A is 1, C is 2 and the bot comes after
    // them.
    ASSERT_NO_FATAL_FAILURE(joinWaiting(b, "B", "(1 of 3)"));
    ASSERT_NO_FATAL_FAILURE(joinWaiting(a, "A", "(2 of 3)"));
    ASSERT_TRUE(connectLoopback(c, port));
    ASSERT_TRUE(sendText(c, "NAME C\n"));
    ASSERT_EQ(readLine(b, 5), "WELCOME B");
    ASSERT_EQ(readLine(a, 5), "WELCOME A");
    ASSERT_EQ(readLine(c, 5), "WELCOME C");

    const StateReply s = getState(a);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.you, 1);
    // The vector from A to B, scaled below to length 40. That is under half of A's 100, so the
    // wind is accepted, and it leaves A with 60.
    const double dx = s.storms[0][0] - s.storms[1][0];
    const double dy = s.storms[0][1] - s.storms[1][1];
    const double d = std::hypot(dx, dy);
    char wind[64];
    std::snprintf(wind, sizeof wind, "WIND %f %f\n", dx / d * 40, dy / d * 40);
    ASSERT_TRUE(sendText(a, wind));
    ASSERT_EQ(readLine(a, 5), "OK");

    StateReply seenByB;
    // Looks every 20 ms for about 4 seconds at least, until B's list is one storm shorter. If that
    // never happens, the size check after the loop fails.
    for (int i = 0; i < 200; ++i) {
        seenByB = getState(b);
        ASSERT_TRUE(seenByB.ok) << seenByB.error;
        if (seenByB.storms.size() < 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seenByB.storms.size(), 3u);
    EXPECT_EQ(seenByB.you, 0);
    EXPECT_NEAR(seenByB.storms[0][4], 160.0, 1e-6);  // B took all of A's 60

    const StateReply seenByA = getState(a);
    ASSERT_TRUE(seenByA.ok) << seenByA.error;
    ASSERT_EQ(seenByA.storms.size(), 4u);
    EXPECT_EQ(seenByA.you, 1);
    // A still gets its own row, now with no vapor, so its index stays 1.
    EXPECT_EQ(seenByA.storms[1][4], 0.0);
    const StateReply seenByC = getState(c);
    ASSERT_EQ(seenByC.storms.size(), 3u);
    // C sits in seat 2, but A's row is left out of its list, so its own storm is now the second
    // one.
    EXPECT_EQ(seenByC.you, 1);
    ASSERT_TRUE(sendText(a, "WIND 1 0\n"));
    // Strength 1 meets the minimum, so it is being out of the game that gets this refused.
    EXPECT_EQ(readLine(a, 5), "REFUSED");
}

TEST_F(ArenaProtocol, TheEndAnswersWhatIsOwedAndCloses) {
    const TempFolder folder("nimbro-replay-");
    const std::string replay = folder / "game.jsonl";
    ASSERT_NO_FATAL_FAILURE(start({"--players", "1", "--bots", "greedy", "--clouds", "10", "--seed", "5", "--tick-rate",
                                   "200", "--max-ticks", "100", "--replay", replay}));
    Client c;
    ASSERT_TRUE(connectLoopback(c, port));
    // Both requests go out in one write, so the WIND is already waiting when the game starts and
    // its reply is owed before the close.
    ASSERT_TRUE(sendText(c, "NAME ender\nWIND 2 0\n"));
    EXPECT_EQ(readLine(c, 5), "WELCOME ender");
    EXPECT_EQ(readLine(c, 5), "OK");
    EXPECT_TRUE(waitForClose(c, 10));
    ASSERT_TRUE(waitForExit(arena, 10));
    EXPECT_EQ(arena.status, 0) << arena.output;
    EXPECT_NE(arena.output.find("game over after 100 ticks"), std::string::npos) << arena.output;

    const nlohmann::json r = nlohmann::json::parse(resultLine(arena));
    EXPECT_EQ(r["seed"], 5);
    EXPECT_EQ(r["ticks"], 100);
    EXPECT_EQ(r["reason"], "max_ticks");
    ASSERT_EQ(r["players"].size(), 2u);
    EXPECT_EQ(r["players"][0]["name"], "ender");
    EXPECT_EQ(r["players"][0]["kind"], "client");
    EXPECT_EQ(r["players"][0]["commands"], 1);
    EXPECT_EQ(r["players"][0]["refused"], 0);
    EXPECT_EQ(r["players"][1]["kind"], "greedy");
    EXPECT_TRUE(r["players"][1]["in_game"].is_boolean());
    // The game stops at the tick limit, and who leads by then is not fixed here, so only the form
    // of the value is checked.
    EXPECT_TRUE(r["winner"].is_string() || r["winner"].is_null());

    std::ifstream in(replay);
    std::string line;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    ASSERT_GE(lines.size(), 20u);  // a frame every 5 ticks
    EXPECT_EQ(lines.front()["type"], "header");
    EXPECT_EQ(lines[1]["type"], "frame");
    EXPECT_EQ(lines[1]["storms"].size(), 2u);
    // Still the 10 starting clouds: the first frame is taken before a wind adds its raincloud.
    EXPECT_EQ(lines[1]["clouds"].size(), 10u);
    EXPECT_EQ(lines.back()["type"], "result");
    EXPECT_EQ(lines.back()["result"]["ticks"], 100);
}

TEST(ArenaProgram, ExitCodes) {
    {
        Child help;
        startChild(help, ARENA_PATH, {"--help"});
        ASSERT_TRUE(waitForExit(help, 10));
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.output.find("--max-ticks"), std::string::npos);
    }
    // Each of these must be turned down at start with exit code 2. The replay path belongs here
    // because its folder does not exist, unlike a replay that fails in the writing, which ends
    // with code 4 after the game.
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "70000"},
        {"--bots", "clever"},
        {"--players", "x"},
        {"--tick-rate", "0"},
        {"--players", "0", "--bots", "none"},
        {"--host", "localhost"},
        {"--unknown"},
        {"--replay", "/nonexistent-dir/x.jsonl"},
        {"--storm-vapor", "0.5"},
        {"--storm-vapor", "nan"},
        {"--storm-vapor", "20000"},
        {"--cloud-vapor", "5"},
        {"--cloud-vapor", "0.5,3"},
        {"--cloud-vapor", "30,20"},
        {"--cloud-vapor", "2,inf"},
        {"--cloud-vapor", "2,40x"},
        {"--cloud-vapor", "2,3,4"},
    };
    for (const auto& args : bad) {
        Child c;
        startChild(c, ARENA_PATH, args);
        ASSERT_TRUE(waitForExit(c, 10));
        EXPECT_EQ(c.status, 2) << args[0] << " " << args[1] << ": " << c.output;
    }
    {  // nobody joins
        Child c;
        // A port other than 0 shows that the arena did listen, so exit code 3 comes from the join
        // time-out and not from a failed start.
        ASSERT_NE(startArena(c, {"--join-timeout", "0.3"}), 0);
        ASSERT_TRUE(waitForExit(c, 10));
        EXPECT_EQ(c.status, 3) << c.output;
    }
    {  // the port is taken
        Child first, second;
        const int port = startArena(first, kSolo);
        ASSERT_NE(port, 0);
        // Started with startChild because startArena adds "--port 0", which would pick a free
        // port. The first arena waits 20 s for a player, so it still holds its port meanwhile.
        startChild(second, ARENA_PATH, {"--port", std::to_string(port)});
        ASSERT_TRUE(waitForExit(second, 10));
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.output.find("another program is using port"), std::string::npos) << second.output;
    }
}
