#include "link/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bodies.h"
#include "link/transport.h"
#include "loopback.h"

namespace nimbro {

namespace {

struct Messages : ::testing::Test {
    void TearDown() override {
        pair.client = handle;  // -1 when the link already closed it
        closePair(pair);
    }
    // Everything the bot sent, once it stops sending.
    std::string sentByBot() {
        if (handle != kNoSocket) shutdown(handle, SHUT_WR);
        return readToEnd(pair.server);
    }
    // Runs fetchState against a server that answers with block.
    std::string fetch(const std::string& block, WorldState& target) {
        writeAll(pair.server, block);
        StdoutCapture out;
        fetchState(handle, target);
        return out.text();
    }
    LoopbackPair pair = openLoopbackPair();
    SocketHandle handle = pair.client;
};

void expectBodies(const std::list<CloudState>& got, const std::vector<CloudState>& want) {
    ASSERT_EQ(got.size(), want.size());
    auto it = got.begin();
    for (const CloudState& w : want) expectBody(*it++, w);
}

// A target that already holds a previous state, to show what a fetch keeps.
WorldState previousState() {
    WorldState s;
    s.tick = 3;
    s.own = body(9, 9, 9, 9, 9);
    s.storms.push_back(body(1, 1, 1, 1, 50));
    s.rainclouds.push_back(body(2, 2, 2, 2, 5));
    s.maxSpeed = 4.5f;
    s.minDistance = 12.0f;
    s.won = 1;
    s.lost = 0;
    return s;
}

}  // namespace

// One NAME or WIND exchange per case, each on a connection of its own.
TEST(MessageExchanges, SendTheLineAndPrintTheReply) {
    struct Case {
        const char* name;
        std::string reply;     // what the server answers
        bool wind;             // WIND (with wx, wy) or NAME
        float wx, wy;          // the wind a WIND case sends
        std::string printed;   // what the bot prints
        std::string sent;      // what the server receives
        std::string leftover;  // what stays in the connection
    };
    const Case cases[] = {
        {"name", "WELCOME NIMBRO\r\n", false, 0, 0, "sending NAME\nrecieved WELCOME NIMBRO\n", "NAME NIMBRO\n", ""},
        {"wind", "OK\n", true, 1.5f, -2.25f, "sending WIND 1.500000 -2.250000\nrecieved OK\n",
         "WIND 1.500000 -2.250000\n", ""},
        // 33 characters: more than the 32-byte reply buffer holds, still sent whole.
        {"long wind line", "OK\n", true, 20000.5f, -100000.25f,
         "sending WIND 20000.500000 -100000.250000\nrecieved OK\n", "WIND 20000.500000 -100000.250000\n", ""},
        // A reply too long for the buffer is cut; its rest stays in the connection.
        {"overlong reply", std::string(40, 'r') + "\n", true, 0, 0,
         "sending WIND 0.000000 0.000000\nrecieved " + std::string(31, 'r') + "\n", "WIND 0.000000 0.000000\n",
         std::string(8, 'r') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair = openLoopbackPair();
        SocketHandle handle = pair.client;
        writeAll(pair.server, c.reply);
        EXPECT_EQ(printedBy([&] { c.wind ? sendWind(handle, c.wx, c.wy) : sendName(handle); }), c.printed);
        EXPECT_EQ(peekWaiting(handle), c.leftover);
        shutdown(handle, SHUT_WR);
        EXPECT_EQ(readToEnd(pair.server), c.sent);
        closePair(pair);
    }
}

TEST_F(Messages, RepliesOnALostConnectionAreEmpty) {
    close(pair.server);
    pair.server = -1;
    StdoutCapture out;
    sendName(handle);
    sendWind(handle, 3.0f, 4.0f);
    EXPECT_EQ(out.text(),
              "sending NAME\n"
              "connection closed while waiting for data\n"
              "recieved \n"
              "sending WIND 3.000000 4.000000\n"
              "recieved \n");
    EXPECT_EQ(handle, kNoSocket);
}

TEST_F(Messages, StateBlockFillsTheTarget) {
    WorldState s = previousState();
    const std::string printed = fetch(
        "BEGIN_STATE 42\n"
        "YOU 1\n"
        "THUNDERSTORM 10 20 1 -1 100\n"
        "THUNDERSTORM 30.5 40.25 0 0 80\n"
        "THUNDERSTORM 50 60 -2 2 0.5\n"
        "RAINCLOUD 1 2 3 4 0.5\n"
        "RAINCLOUD 5 6 7 8 1.0\n"
        "RAINCLOUD 9 10 11 12 nan\n"
        "RAINCLOUD 13 14 15 16 2.5\r\n"
        "END_STATE\n",
        s);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(sentByBot(), "GET_STATE\n");
    EXPECT_EQ(s.tick, 42);
    expectBody(s.own, body(30.5f, 40.25f, 0, 0, 80));
    // A storm goes to the list whatever its vapor; rainclouds below 1 are dropped.
    expectBodies(s.storms, {body(10, 20, 1, -1, 100), body(50, 60, -2, 2, 0.5f)});
    expectBodies(s.rainclouds, {body(5, 6, 7, 8, 1.0f), body(13, 14, 15, 16, 2.5f)});
    // Only a simulation step sets these.
    EXPECT_EQ(s.maxSpeed, 4.5f);
    EXPECT_EQ(s.minDistance, 12.0f);
    EXPECT_EQ(s.won, 1);
    EXPECT_EQ(s.lost, 0);
}

TEST_F(Messages, MinimalBlockEmptiesTheListsAndKeepsOwn) {
    WorldState s = previousState();
    fetch("BEGIN_STATE 7\nEND_STATE\n", s);
    EXPECT_EQ(s.tick, 7);
    EXPECT_TRUE(s.storms.empty());
    EXPECT_TRUE(s.rainclouds.empty());
    expectBody(s.own, body(9, 9, 9, 9, 9));
}

TEST_F(Messages, OwnIndexThatMatchesNoStormLeavesOwnUnchanged) {
    const char* const youLines[] = {"", "YOU -1\n", "YOU 2\n", "YOU 99999999999999999999\n", "YOU x\n"};
    for (const char* you : youLines) {
        SCOPED_TRACE(you);
        WorldState s = previousState();
        fetch(std::string("BEGIN_STATE 1\n") + you + "THUNDERSTORM 1 1 1 1 10\nTHUNDERSTORM 2 2 2 2 20\nEND_STATE\n",
              s);
        expectBody(s.own, body(9, 9, 9, 9, 9));
        expectBodies(s.storms, {body(1, 1, 1, 1, 10), body(2, 2, 2, 2, 20)});
    }
    // YOU after the storms comes too late to pick one.
    WorldState s = previousState();
    fetch("THUNDERSTORM 1 1 1 1 10\nYOU 0\nTHUNDERSTORM 2 2 2 2 20\nEND_STATE\n", s);
    expectBody(s.own, body(9, 9, 9, 9, 9));
    expectBodies(s.storms, {body(1, 1, 1, 1, 10), body(2, 2, 2, 2, 20)});
}

TEST_F(Messages, ShortBodyLineKeepsTheValuesOfTheLineBefore) {
    WorldState s = previousState();
    fetch(
        "YOU 5\n"
        "THUNDERSTORM 7\n"  // first body line of the fetch: the record starts with vapor 0
        "RAINCLOUD 100 200 5 6 7\n"
        "THUNDERSTORM 1 2 3\n"
        "THUNDERSTORM 8 junk 9 9 9\n"
        "END_STATE\n",
        s);
    ASSERT_EQ(s.storms.size(), 3u);
    EXPECT_EQ(s.storms.front().x, 7.0f);
    EXPECT_EQ(s.storms.front().vapor, 0.0f);
    expectBodies(s.rainclouds, {body(100, 200, 5, 6, 7)});
    expectBody(*std::next(s.storms.begin()), body(1, 2, 3, 6, 7));
    expectBody(s.storms.back(), body(8, 2, 3, 6, 7));
}

TEST_F(Messages, OtherLinesAreIgnoredAndEndStateMayCarryText) {
    WorldState s = previousState();
    fetch(
        "BEGIN_STATE 5\n"
        "HELLO\n"                    // one word, not END_STATE
        " THUNDERSTORM 1 2 3 4 5\n"  // starts with a blank
        "thunderstorm 1 2 3 4 5\n"   // keywords are case-sensitive
        "THUNDERSTORMS 1 2 3 4 5\n"
        "BEGIN_STATE\n"  // no blank: not converted
        "END_STATE now, and more\n"
        "BEGIN_STATE 6\nEND_STATE\n",  // the reply to the next request
        s);
    EXPECT_EQ(s.tick, 5);
    EXPECT_TRUE(s.storms.empty());
    EXPECT_EQ(peekWaiting(handle), "BEGIN_STATE 6\nEND_STATE\n");
    fetchState(handle, s);
    EXPECT_EQ(s.tick, 6);
    EXPECT_EQ(sentByBot(), "GET_STATE\nGET_STATE\n");
}

TEST_F(Messages, EmptyLineEndsTheFetchEarly) {
    WorldState s = previousState();
    fetch("BEGIN_STATE 8\nTHUNDERSTORM 1 1 1 1 10\n\nTHUNDERSTORM 2 2 2 2 20\nEND_STATE\n", s);
    EXPECT_EQ(s.tick, 8);
    expectBodies(s.storms, {body(1, 1, 1, 1, 10)});
    EXPECT_NE(handle, kNoSocket);
    // The rest of the block is taken as the answer to the next request.
    fetch("", s);
    expectBodies(s.storms, {body(2, 2, 2, 2, 20)});
}

TEST_F(Messages, CloseBeforeEndStateKeepsWhatArrived) {
    WorldState s = previousState();
    writeAll(pair.server, "BEGIN_STATE 9\nRAINCLOUD 1 2 3 4 5\nTHUNDERSTORM 1 2");
    close(pair.server);
    pair.server = -1;
    StdoutCapture out;
    fetchState(handle, s);
    EXPECT_EQ(out.text(), "connection closed while waiting for data\n");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_EQ(s.tick, 9);
    expectBodies(s.rainclouds, {body(1, 2, 3, 4, 5)});
    EXPECT_TRUE(s.storms.empty());
}

TEST_F(Messages, HostileNumbersAndLinesAreSafe) {
    WorldState s = previousState();
    const std::string padded1024 = "RAINCLOUD 1 2 3 4 5" + std::string(1024 - 19, ' ');
    const std::string long1500 = "THUNDERSTORM 6 7 8 9 10" + std::string(1500 - 23, ' ') + "11 12";
    fetch(
        "BEGIN_STATE 99999999999999999999999\n"
        "THUNDERSTORM 1e999 nan -inf 1e-999 0x10\n" +
            padded1024 + "\n" + long1500 + "\n" + std::string("THUNDERSTORM 1 2\0 3 4 5\n", 24) +
            "BEGIN_STATE -99999999999999999999999\n" + std::string("END_STATE\0tail\n", 15) +
            "BEGIN_STATE 1\nEND_STATE\n",
        s);
    EXPECT_EQ(s.tick, INT32_MIN);  // out-of-range counts saturate
    ASSERT_EQ(s.storms.size(), 3u);
    const CloudState& first = s.storms.front();
    EXPECT_TRUE(std::isinf(first.x) && first.x > 0);
    EXPECT_TRUE(std::isnan(first.y));
    EXPECT_TRUE(std::isinf(first.vx) && first.vx < 0);
    EXPECT_EQ(first.vy, 0.0f);
    EXPECT_EQ(first.vapor, 16.0f);
    expectBodies(s.rainclouds, {body(1, 2, 3, 4, 5)});
    // A line of 1025 characters or more is cut; its rest reads as a line of
    // its own, here one that starts with a blank and is ignored.
    expectBody(*std::next(s.storms.begin()), body(6, 7, 8, 9, 10));
    // A zero byte ends the text of the line.
    expectBody(s.storms.back(), body(1, 2, 8, 9, 10));
    EXPECT_EQ(peekWaiting(handle), "BEGIN_STATE 1\nEND_STATE\n");
    fetch("", s);
    EXPECT_EQ(s.tick, 1);

    WorldState t;
    fetch("BEGIN_STATE 99999999999999999999999\nEND_STATE\n", t);
    EXPECT_EQ(t.tick, INT32_MAX);
}

TEST(MessagesNoSocket, FetchOnMinusOneOnlyEmptiesTheLists) {
    SocketHandle handle = kNoSocket;
    WorldState s = previousState();
    StdoutCapture out;
    fetchState(handle, s);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(s.tick, 3);
    expectBody(s.own, body(9, 9, 9, 9, 9));
    EXPECT_TRUE(s.storms.empty());
    EXPECT_TRUE(s.rainclouds.empty());
    EXPECT_EQ(s.maxSpeed, 4.5f);
    EXPECT_EQ(s.won, 1);
}

TEST(MessagesNoSocket, NameAndWindPrintEmptyReplies) {
    SocketHandle handle = kNoSocket;
    StdoutCapture out;
    sendName(handle);
    sendWind(handle, -0.5f, 123456.0f);
    EXPECT_EQ(out.text(),
              "sending NAME\nrecieved \n"
              "sending WIND -0.500000 123456.000000\nrecieved \n");
}

}  // namespace nimbro
