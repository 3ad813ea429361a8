// The real bot against a scripted game server on 127.0.0.1:1986.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "netns.h"
#include "planner/strategy.h"

// The shipped bot whose record the bot under test plays: this file is built
// once per bot, and reads the bot's name and rules from the record
// kBuiltInStrategies lists for it.
#ifndef NIMBRO_BOT
#define NIMBRO_BOT "nimbro"
#endif

namespace {

static_assert(nimbro::isBuiltInBot(NIMBRO_BOT), "NIMBRO_BOT names no bot of kBuiltInStrategies");
constexpr const nimbro::Strategy& kRecord = *nimbro::builtInStrategy(NIMBRO_BOT);
// Whether the bot plays on past its model's predicted end, until the server
// closes, instead of leaving; and whether it holds back planned winds its
// storm cannot blow, instead of sending them to be refused.
constexpr bool kPlaysUntilClosed = kRecord.playUntilClosed;
constexpr bool kHoldsUnblowableWinds = kRecord.holdUnblowableWinds;
constexpr double kWait = 10.0;  // seconds: bound on every single wait for the bot
const std::string kName = kRecord.playerName.text;

// The scripted server's view of a game after the opening exchange.
struct Transcript {
    std::vector<std::string> winds;     // WIND lines received, in order
    std::vector<double> stateRequests;  // arrival times of the GET_STATE requests, seconds
    bool botClosed = false;             // the bot closed the connection on its own
    bool timedOut = false;              // the bot went silent for kWait
    std::string unexpected;             // the first line that is no request of the protocol
};

// Answers the bot's requests: every GET_STATE with state(index of the
// request), every WIND with "OK". After maxStates state blocks, the next
// GET_STATE is read and the connection closed without an answer.
Transcript serve(Peer& peer, const std::function<std::string(int)>& state, int maxStates) {
    Transcript t;
    for (;;) {
        std::string line;
        bool closed = false;
        if (!readLine(peer, line, kWait, &closed)) {
            t.botClosed = closed;
            t.timedOut = !closed;
            return t;
        }
        if (line == "GET_STATE") {
            t.stateRequests.push_back(monotonicSeconds());
            if (static_cast<int>(t.stateRequests.size()) > maxStates) {
                peer.reset();
                return t;
            }
            sendText(peer, state(static_cast<int>(t.stateRequests.size()) - 1));
        } else if (line.rfind("WIND ", 0) == 0) {
            t.winds.push_back(line);
            sendText(peer, "OK\n");
        } else {
            t.unexpected = line;
            return t;
        }
    }
}

class BotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Still single-threaded here; the bot started later inherits the namespace.
        enterPrivateNetwork();
    }

    // Listens, starts the bot, accepts it and makes the start-up exchange:
    // the NAME line and its reply, the first state, the opening WIND.
    void openGame(const std::string& firstState) {
        listener.reset(listenOnGamePort());
        ASSERT_GE(listener.fd, 0) << "cannot listen on 127.0.0.1:1986";
        ASSERT_TRUE(startBot(bot));
        peer.reset(acceptWithin(listener.fd, kWait));
        ASSERT_GE(peer.fd, 0) << "the bot did not connect";
        std::string line;
        ASSERT_TRUE(readLine(peer, line, kWait));
        EXPECT_EQ(line + "\n", "NAME " + kName + "\n");  // no carriage return
        ASSERT_TRUE(sendText(peer, "WELCOME " + kName + "\n"));
        ASSERT_TRUE(readLine(peer, line, kWait));
        ASSERT_EQ(line, "GET_STATE");
        ASSERT_TRUE(sendText(peer, firstState));
        ASSERT_TRUE(readLine(peer, openingWind, kWait));
        ASSERT_EQ(openingWind.rfind("WIND ", 0), 0u) << openingWind;
        ASSERT_TRUE(sendText(peer, "OK\n"));
    }

    LineSocket listener;
    Peer peer;
    Bot bot;
    std::string openingWind;
};

// "%f" of printf: an optional minus, digits, a point and six digits.
bool isFixedPoint(const std::string& text) {
    size_t i = text.rfind('-', 0) == 0 ? 1 : 0;
    const size_t point = text.find('.');
    if (point == std::string::npos || point == i || text.size() - point != 7) return false;
    for (; i < text.size(); ++i) {
        if (i != point && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// "WIND %f %f".
bool isWindLine(const std::string& line) {
    if (line.rfind("WIND ", 0) != 0) return false;
    const size_t blank = line.find(' ', 5);
    return blank != std::string::npos && isFixedPoint(line.substr(5, blank - 5)) &&
           isFixedPoint(line.substr(blank + 1));
}

// The seeding report's second line, " best: %g / worst: %g".
bool isBestWorstLine(const std::string& line) {
    const size_t slash = line.find(" / worst: ");
    return line.rfind(" best: ", 0) == 0 && slash != std::string::npos && slash > 7 && line.size() > slash + 10 &&
           line.find(' ', slash + 10) == std::string::npos;
}

// One of the transport's failure reports.
bool isTransportFailure(const std::string& line) {
    const std::string tail = ", disabling socket";
    const bool disabling = line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    return line == "connection closed while waiting for data" ||
           ((line.rfind("socket recv failed: ", 0) == 0 || line.rfind("socket send failed: ", 0) == 0) && disabling);
}

TEST_F(BotTest, WithoutServerReportsConnectFailureAndEndsCleanly) {
    ASSERT_TRUE(startBot(bot));
    EXPECT_EQ(botExitCode(bot, kWait), 0);
    EXPECT_EQ(botOutput(bot),
              "WSAStartup result: 0\n"
              "could not connect socket: 111\n"
              "WSACleanup done\n");
}

// A game that nothing can decide. The own storm (vapor 1.5 at the centre)
// is too small for any wind to take effect (a wind needs a strength of at
// least 1 and at most half the storm's vapor); two rainclouds of 2000, above
// and below it, keep each other below half of the vapor; a small raincloud
// (vapor 1.25) drifts slowly along the top and keeps the own storm from being
// the smallest body. Storms would be compared by the drift test, rainclouds
// are not, so the prediction survives every resynchronisation. The opening
// wind points at the weighted centre of the rainclouds, just above the own
// storm, with a tenth of its vapor: (0, -0.15). The server's tick runs 300
// ticks per state request, so the server soon leads the prediction by more
// than any planned delay and commands fall due.
std::string openState(int index) {
    return stateBlock(10 + 300 * index, {640, 360, 0, 0, 1.5f}, {},
                      {{640, 150, 0, 0, 2000}, {640, 570, 0, 0, 2000}, {640, 100, 1, 0, 1.25f}});
}

TEST_F(BotTest, PlaysSendsDueCommandsAndResynchronisesUntilTheServerCloses) {
    ASSERT_NO_FATAL_FAILURE(openGame(openState(0)));
    EXPECT_EQ(openingWind, "WIND 0.000000 -0.150000");

    const Transcript t = serve(peer, openState, 12);
    EXPECT_EQ(t.unexpected, "");
    ASSERT_FALSE(t.timedOut) << "the bot went silent";
    ASSERT_EQ(t.stateRequests.size(), 13u) << "the bot left before the server closed:\n" << botOutput(bot);
    EXPECT_EQ(botExitCode(bot, kWait), 0);

    // About one state request every 0.105 s, since the planning budget runs
    // from the clock reading taken just before the previous request. The
    // times are taken in this process, so one late wake-up of it shortens a
    // gap and lengthens the next, and on a loaded machine several of them
    // can: the median must stay above 90 ms (a budget cut short by more than
    // the scheduling noise seen, 0.0996 s at worst), and no single gap may
    // come near none at all (a loop that ignores its budget asks back to
    // back). The exact 105 ms rule is in the timing tests. The median's upper
    // bound limits what a generation adds.
    std::vector<double> gaps;
    for (size_t i = 1; i < t.stateRequests.size(); ++i) {
        gaps.push_back(t.stateRequests[i] - t.stateRequests[i - 1]);
        EXPECT_GE(gaps.back(), 0.050) << "request " << i;
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 0.090);
    EXPECT_LE(gaps[gaps.size() / 2], 0.3);

    const std::vector<std::string> lines = splitLines(botOutput(bot));
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "WSAStartup result: 0");
    EXPECT_EQ(lines[1], "socket up and running");
    EXPECT_EQ(lines[2], "sending NAME");
    EXPECT_EQ(lines[3], "recieved WELCOME " + kName);
    EXPECT_EQ(lines[4], "sending WIND 0.000000 -0.150000");
    EXPECT_EQ(lines[5], "recieved OK");
    EXPECT_EQ(lines[6], "random generation with 35 individuals,");
    EXPECT_TRUE(isBestWorstLine(lines[7])) << lines[7];
    EXPECT_EQ(lines[lines.size() - 2], "connection closed while waiting for data");
    EXPECT_EQ(lines.back(), "WSACleanup done");

    // A storm of 1.5 can blow no wind (at least 1, at most half its vapor):
    // a bot that holds back such winds sends none.
    if (kHoldsUnblowableWinds) {
        EXPECT_EQ(t.winds, std::vector<std::string>{});
        return;
    }
    // Planned commands: sent in the "%f %f" format, each announced and its
    // reply printed, in the order the server got them.
    ASSERT_FALSE(t.winds.empty()) << "no planned command was sent";
    std::vector<std::string> announced;
    for (size_t i = 8; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind("sending WIND ", 0) == 0) {
            announced.push_back(lines[i].substr(8));
            EXPECT_EQ(lines[i + 1], "recieved OK");
        }
    }
    EXPECT_EQ(announced, t.winds);
    for (const std::string& wind : t.winds) EXPECT_TRUE(isWindLine(wind)) << wind;
}

// A storm of 400 vapor can blow the winds both strategies plan (100 long, or
// a tenth of the vapor), and a larger storm bearing down on it makes it blow:
// planned winds go out, and every one is blowable.
TEST_F(BotTest, BlowableWindsAreSent) {
    auto state = [](int index) {
        return stateBlock(10 + 30 * index, {640, 360, 0, 0, 400}, {{520, 360, 2, 0, 3000}},
                          {{640, 100, 0, 0, 50}, {640, 620, 0, 0, 50}});
    };
    ASSERT_NO_FATAL_FAILURE(openGame(state(0)));
    // The same world at every resynchronisation: 40 planning phases (about
    // 4 s), so that a sanitizer build on a loaded machine, which plans a few
    // generations a phase, still finds the plan that blows.
    const Transcript t = serve(peer, state, 40);
    EXPECT_EQ(t.unexpected, "");
    ASSERT_FALSE(t.timedOut) << "the bot went silent";
    EXPECT_EQ(botExitCode(bot, kWait), 0);
    ASSERT_FALSE(t.winds.empty()) << "no planned command was sent:\n" << botOutput(bot);
    for (const std::string& wind : t.winds) {
        ASSERT_TRUE(isWindLine(wind)) << wind;
        float wx = 0.0f;
        float wy = 0.0f;
        ASSERT_EQ(std::sscanf(wind.c_str(), "WIND %f %f", &wx, &wy), 2) << wind;
        const float m = std::sqrt(wx * wx + wy * wy);
        EXPECT_GE(m, 0.999f) << wind;
        EXPECT_LE(m, 200.0f) << wind;
    }
}

// The model ends the game: once a planned command has moved the prediction,
// the simulation finds the game decided, and the bot closes the connection
// and exits on its own. A bot that plays until the server closes stays
// connected instead, planning and asking for states, while the server plays on.
struct DecidedGame {
    const char* name;
    Body own;
    std::vector<Body> storms;
    std::vector<Body> rainclouds;
};

void PrintTo(const DecidedGame& game, std::ostream* os) {
    *os << game.name;
}

class DecidedGameTest : public BotTest, public ::testing::WithParamInterface<DecidedGame> {};

TEST_P(DecidedGameTest, BotLeavesOnAPredictedEndUnlessItPlaysUntilTheServerCloses) {
    const DecidedGame& g = GetParam();
    auto state = [&g](int index) { return stateBlock(10 + 100 * index, g.own, g.storms, g.rainclouds); };
    ASSERT_NO_FATAL_FAILURE(openGame(state(0)));

    // 20 states are about 2 s: long past the first command's prediction.
    const int states = kPlaysUntilClosed ? 20 : 1000;
    const Transcript t = serve(peer, state, states);
    EXPECT_EQ(t.unexpected, "");
    ASSERT_FALSE(t.timedOut) << "the bot went silent";
    // Only the simulation of a planned command sets the flags in the
    // prediction. The tuned winds are a tenth of the storm's vapor: below 10
    // vapor they are too weak to blow, and a bot that holds back such winds
    // sends none of them.
    if (kHoldsUnblowableWinds && g.own.vapor < 10.0f) {
        EXPECT_EQ(t.winds, std::vector<std::string>{});
    } else {
        EXPECT_FALSE(t.winds.empty());
    }
    EXPECT_EQ(botExitCode(bot, kWait), 0);

    const std::string output = botOutput(bot);
    if (kPlaysUntilClosed) {
        EXPECT_FALSE(t.botClosed) << "the bot left on a predicted end";
        EXPECT_EQ(t.stateRequests.size(), static_cast<size_t>(states) + 1);
        EXPECT_NE(output.find("connection closed while waiting for data"), std::string::npos) << output;
    } else {
        EXPECT_TRUE(t.botClosed) << "the bot did not close the connection";
        EXPECT_EQ(output.find("connection closed"), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    const std::vector<std::string> lines = splitLines(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "WSAStartup result: 0");
    EXPECT_EQ(lines.back(), "WSACleanup done");
}

INSTANTIATE_TEST_SUITE_P(
    ByModel, DecidedGameTest,
    ::testing::Values(
        // The own storm holds almost all vapor.
        DecidedGame{"Won", {640, 360, 0, 0, 1000}, {}, {{100, 100, 0, 0, 2}}},
        // Another storm holds more than half of it.
        DecidedGame{"Lost", {640, 360, 0, 0, 5}, {{200, 200, 0, 0, 1000}}, {{1000, 600, 0, 0, 2}}}),
    [](const ::testing::TestParamInfo<DecidedGame>& info) { return std::string(info.param.name); });

// The server's own storm is out (vapor 0): it takes no part in the game any
// more, so every bot leaves on its own, also one that plays until the server
// closes (at its first state request after the start).
TEST_F(BotTest, BotWhoseStormIsOutLeavesOnItsOwn) {
    auto state = [](int index) {
        return stateBlock(10 + 100 * index, {640, 360, 0, 0, 0}, {{200, 200, 0, 0, 300}}, {{1000, 600, 0, 0, 2}});
    };
    ASSERT_NO_FATAL_FAILURE(openGame(state(0)));
    const Transcript t = serve(peer, state, 1000);
    EXPECT_EQ(t.unexpected, "");
    EXPECT_TRUE(t.botClosed) << "the bot did not close the connection";
    EXPECT_EQ(botExitCode(bot, kWait), 0);
    const std::string output = botOutput(bot);
    EXPECT_EQ(output.find("connection closed"), std::string::npos) << output;
    if (kPlaysUntilClosed) {
        EXPECT_EQ(t.stateRequests.size(), 1u);
    }
}

TEST_F(BotTest, ServerClosingAfterTheNameReplyStillRunsTheWholeStartUp) {
    listener.reset(listenOnGamePort());
    ASSERT_GE(listener.fd, 0);
    ASSERT_TRUE(startBot(bot));
    peer.reset(acceptWithin(listener.fd, kWait));
    ASSERT_GE(peer.fd, 0);
    std::string line;
    ASSERT_TRUE(readLine(peer, line, kWait));
    ASSERT_EQ(line, "NAME " + kName);
    ASSERT_TRUE(sendText(peer, "WELCOME " + kName + "\n"));
    peer.reset();
    EXPECT_EQ(botExitCode(bot, kWait), 0);

    // The state request meets a closed connection (reported as a close or as
    // a reset, depending on which the bot's socket sees first); the opening
    // move and the seeding run all the same, on the dead connection.
    const std::vector<std::string> lines = splitLines(botOutput(bot));
    ASSERT_EQ(lines.size(), 10u) << botOutput(bot);
    EXPECT_EQ(lines[0], "WSAStartup result: 0");
    EXPECT_EQ(lines[1], "socket up and running");
    EXPECT_EQ(lines[2], "sending NAME");
    EXPECT_EQ(lines[3], "recieved WELCOME " + kName);
    EXPECT_TRUE(isTransportFailure(lines[4])) << lines[4];
    EXPECT_EQ(lines[5].rfind("sending WIND ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "recieved ");
    EXPECT_EQ(lines[7], "random generation with 35 individuals,");
    EXPECT_TRUE(isBestWorstLine(lines[8])) << lines[8];
    EXPECT_EQ(lines[9], "WSACleanup done");
}

}  // namespace
