// The real bot against a scripted server that sends a crowded state of
// 5,000 bodies: the bot must still plan in bounded time, keep talking, and
// notice when the server closes the connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "netns.h"

namespace {

constexpr double kWait = 30.0;  // seconds: bound on every single wait for the bot
// Bounds only a real fault exceeds, also under the sanitizers on a loaded
// 2-core machine: the first planning phase (seeding and one generation,
// some 80 evaluations over 5,000 bodies) took 1.4 to 1.9 s in a release
// build on a loaded machine; before the grid met only the near pairs it
// took well over 10 s, and without a broad phase over a minute.
constexpr double kFirstMessageSeconds = 20.0;
constexpr double kExitSeconds = 20.0;

// 5,000 small rainclouds on a lattice over the whole field, slowly drifting,
// far enough apart that few merge; the own storm in the middle and one
// other storm. Nothing decides the game early.
std::string crowdedState() {
    std::vector<Body> rainclouds;
    for (int row = 0; row < 50; ++row) {
        for (int column = 0; column < 100; ++column) {
            const float vx = static_cast<float>((row * 7 + column * 3) % 11 - 5) * 0.2f;
            const float vy = static_cast<float>((row * 5 + column * 9) % 13 - 6) * 0.2f;
            rainclouds.push_back(
                {6.4f + 12.8f * static_cast<float>(column), 7.2f + 14.4f * static_cast<float>(row), vx, vy, 2.0f});
        }
    }
    return stateBlock(10, {640, 360, 1, 0, 100}, {{320, 180, 0, 1, 100}}, rainclouds);
}

}  // namespace

TEST(LargeWorld, BotPlansOnFiveThousandBodiesAndNoticesTheClose) {
    enterPrivateNetwork();
    LineSocket listener(listenOnGamePort());
    ASSERT_GE(listener.fd, 0) << "cannot listen on 127.0.0.1:1986";
    Bot bot;
    ASSERT_TRUE(startBot(bot));
    Peer peer;
    peer.reset(acceptWithin(listener.fd, kWait));
    ASSERT_GE(peer.fd, 0) << "the bot did not connect";
    std::string line;
    ASSERT_TRUE(readLine(peer, line, kWait));
    ASSERT_EQ(line, "NAME NIMBRO");
    ASSERT_TRUE(sendText(peer, "WELCOME NIMBRO\n"));
    ASSERT_TRUE(readLine(peer, line, kWait));
    ASSERT_EQ(line, "GET_STATE");
    ASSERT_TRUE(sendText(peer, crowdedState()));
    ASSERT_TRUE(readLine(peer, line, kWait)) << botOutput(bot);
    ASSERT_EQ(line.rfind("WIND ", 0), 0u) << line;
    ASSERT_TRUE(sendText(peer, "OK\n"));

    // The bot seeds its population and runs its planning phase; its next
    // request (a due WIND or the next GET_STATE) shows that a generation
    // ended.
    const double planning = monotonicSeconds();
    ASSERT_TRUE(readLine(peer, line, kWait)) << "the bot went silent:\n" << botOutput(bot);
    const double firstMessage = monotonicSeconds() - planning;
    EXPECT_TRUE(line == "GET_STATE" || line.rfind("WIND ", 0) == 0) << line;
    EXPECT_LT(firstMessage, kFirstMessageSeconds);

    // The server closes without answering: the bot's next read fails and it
    // ends, after at most one more planning phase.
    const double closing = monotonicSeconds();
    peer.reset();
    const int code = botExitCode(bot, kWait);
    const double exitTime = monotonicSeconds() - closing;
    EXPECT_EQ(code, 0) << botOutput(bot);
    EXPECT_LT(exitTime, kExitSeconds);
    const std::vector<std::string> lines = splitLines(botOutput(bot));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "WSACleanup done");
    std::printf("first message after %.3f s, exit %.3f s after the close\n", firstMessage, exitTime);
}
