#include "planner/opening.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "capture.h"
#include "model/wind.h"
#include "planner_fixture.h"

namespace {

// The bot's end of a connected socket pair and the peer the test plays.
class Opening : public PlannerTest {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        bot_ = fds[0];
        peer_ = fds[1];
    }
    void TearDown() override {
        if (bot_ >= 0) close(bot_);
        close(peer_);
    }

    void reply(const std::string& line) {
        ASSERT_EQ(write(peer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    std::string receivedLine() {
        std::string line;
        char c = 0;
        while (read(peer_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

    // Runs the move with the reply already waiting; returns what it printed.
    std::string move(WorldState& target) {
        reply("OK\n");
        StdoutCapture out;
        openingMove(target, bot_);
        return out.text();
    }

    SocketHandle bot_ = kNoSocket;
    int peer_ = -1;
};

}  // namespace

TEST_F(Opening, BlowsTowardTheWeightedCentreOfTheRainclouds) {
    WorldState target;
    target.tick = 17;
    target.own = body(400.0f, 400.0f, 1.0f, 2.0f, 50.0f);
    target.storms.push_back(body(900.0f, 600.0f, 0.0f, 0.0f, 500.0f));  // storms do not count
    target.rainclouds.push_back(body(100.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    target.rainclouds.push_back(body(500.0f, 100.0f, 0.0f, 0.0f, 3.0f));
    target.maxSpeed = 3.0f;
    target.minDistance = 44.0f;

    CloudState expectedOwn = target.own;
    const CloudState expectedCloud = applyWind(expectedOwn, 0.0f, -5.0f);

    const std::string printed = move(target);
    EXPECT_EQ(receivedLine(), "WIND 0.000000 -5.000000\n");
    EXPECT_EQ(printed, "sending WIND 0.000000 -5.000000\nrecieved OK\n");

    EXPECT_EQ(target.own.vapor, 45.0f);
    EXPECT_EQ(target.own.vx, expectedOwn.vx);
    EXPECT_EQ(target.own.vy, expectedOwn.vy);
    ASSERT_EQ(target.rainclouds.size(), 3u);
    EXPECT_EQ(target.rainclouds.back().x, expectedCloud.x);
    EXPECT_EQ(target.rainclouds.back().y, expectedCloud.y);
    EXPECT_EQ(target.rainclouds.back().vapor, 5.0f);
    // Nothing else of the state changes.
    EXPECT_EQ(target.tick, 17);
    EXPECT_EQ(target.storms.size(), 1u);
    EXPECT_EQ(target.storms.front().vapor, 500.0f);
    EXPECT_EQ(target.rainclouds.front().vapor, 1.0f);
    EXPECT_EQ(target.maxSpeed, 3.0f);
    EXPECT_EQ(target.minDistance, 44.0f);
    EXPECT_GE(bot_, 0);  // the connection stays open
}

TEST_F(Opening, SingleRaincloudIsAimedAtExactly) {
    for (float vapor : {1.0f, 7.0f, 300.0f}) {
        SCOPED_TRACE(vapor);
        WorldState target;
        target.own = body(640.0f, 360.0f, 0.0f, 0.0f, 80.0f);
        target.rainclouds.push_back(body(100.0f, 700.0f, 0.0f, 0.0f, vapor));
        move(target);
        const std::string line = receivedLine();
        float wx = 0.0f;
        float wy = 0.0f;
        ASSERT_EQ(std::sscanf(line.c_str(), "WIND %f %f", &wx, &wy), 2);
        EXPECT_NEAR(std::sqrt(wx * wx + wy * wy), 8.0f, 1e-4f);
        const float dx = 100.0f - 640.0f;
        const float dy = 700.0f - 360.0f;
        EXPECT_NEAR(wx * dy - wy * dx, 0.0f, 1e-2f);  // parallel
        EXPECT_GT(wx * dx + wy * dy, 0.0f);           // toward it
        EXPECT_EQ(target.own.vapor, 72.0f);
    }
}

TEST_F(Opening, ShortWindHasNoEffectButIsStillSent) {
    WorldState target;
    target.own = body(400.0f, 400.0f, 0.0f, 0.0f, 5.0f);
    target.rainclouds.push_back(body(400.0f, 100.0f, 0.0f, 0.0f, 9.0f));
    move(target);
    EXPECT_EQ(receivedLine(), "WIND 0.000000 -0.500000\n");
    EXPECT_EQ(target.own.vapor, 5.0f);
    EXPECT_EQ(target.own.vx, 0.0f);
    EXPECT_EQ(target.own.vy, 0.0f);
    ASSERT_EQ(target.rainclouds.size(), 2u);
    const CloudState& zero = target.rainclouds.back();
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.vx, 0.0f);
    EXPECT_EQ(zero.vy, 0.0f);
    EXPECT_EQ(zero.vapor, 0.0f);
}

TEST_F(Opening, WithoutADirectionNoWindIsBlown) {
    WorldState none;
    none.own = body(400.0f, 400.0f, 0.0f, 0.0f, 50.0f);
    move(none);
    EXPECT_EQ(receivedLine(), "WIND 0.000000 0.000000\n");
    EXPECT_EQ(none.own.vapor, 50.0f);
    ASSERT_EQ(none.rainclouds.size(), 1u);
    EXPECT_EQ(none.rainclouds.back().vapor, 0.0f);

    WorldState centred;
    centred.own = body(300.0f, 100.0f, 0.0f, 0.0f, 50.0f);
    centred.rainclouds.push_back(body(100.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    centred.rainclouds.push_back(body(500.0f, 100.0f, 0.0f, 0.0f, 1.0f));
    move(centred);
    EXPECT_EQ(receivedLine(), "WIND 0.000000 0.000000\n");
    EXPECT_EQ(centred.own.vapor, 50.0f);
    EXPECT_EQ(centred.rainclouds.size(), 3u);
}

TEST_F(Opening, ChangesTheStateEvenWithoutAConnection) {
    WorldState target;
    target.own = body(400.0f, 400.0f, 0.0f, 0.0f, 50.0f);
    target.rainclouds.push_back(body(400.0f, 100.0f, 0.0f, 0.0f, 4.0f));
    SocketHandle gone = kNoSocket;
    EXPECT_EQ(printedBy([&] { openingMove(target, gone); }), "sending WIND 0.000000 -5.000000\nrecieved \n");
    EXPECT_EQ(gone, kNoSocket);
    EXPECT_EQ(target.own.vapor, 45.0f);
    EXPECT_EQ(target.rainclouds.size(), 2u);
}
