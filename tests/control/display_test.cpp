// The bot's window, looked at under a virtual X server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "netns.h"
#include "xvfb.h"

namespace {

TEST(Display, WindowOf1280By720AppearsAtX1500) {
    if (!onPath("Xvfb") || !onPath("xwininfo")) {
        GTEST_SKIP() << "Xvfb or xwininfo is not installed (Debian: xvfb, x11-utils); the window is not checked";
    }
    enterPrivateNetwork();
    Child xserver;
    const int number = startXvfb(xserver, 3000, 1000);
    ASSERT_GE(number, 0) << "Xvfb did not start";
    const std::string display = std::string(":").append(std::to_string(number));

    // A server that accepts, takes the NAME line and says nothing: the bot
    // waits for the reply with its window open.
    LineSocket listener(listenOnGamePort());
    ASSERT_GE(listener.fd, 0);
    Bot bot;
    ASSERT_TRUE(startBot(bot, display));
    Peer peer;
    peer.reset(acceptWithin(listener.fd, 10.0));
    ASSERT_GE(peer.fd, 0) << "the bot did not connect";
    std::string line;
    ASSERT_TRUE(readLine(peer, line, 10.0));
    ASSERT_EQ(line, "NAME NIMBRO");

    // The window is made before the bot connects, so it is there by now.
    // Without a window manager it is a direct child of the root window, and
    // its tree line reads: <id> (has no name): () 1280x720+1500+0 +1500+0.
    const std::string tree = capture("xwininfo -display " + display + " -root -tree");
    std::string id;
    std::istringstream treeLines(tree);
    for (std::string line; std::getline(treeLines, line);) {
        if (line.find("(has no name)") != std::string::npos && line.find(" 1280x720+1500+0 ") != std::string::npos) {
            std::istringstream(line) >> id;
        }
    }
    ASSERT_EQ(id.rfind("0x", 0), 0u) << "no untitled 1280x720 window at (1500, 0):\n" << tree;
    const std::string info = capture("xwininfo -display " + display + " -id " + id);
    auto field = [&info](const std::string& label) {
        const size_t at = info.find(label);
        if (at == std::string::npos) return std::string("(missing)");
        const size_t start = info.find_first_not_of(' ', at + label.size());
        return info.substr(start, info.find('\n', start) - start);
    };
    EXPECT_EQ(field("Absolute upper-left X:"), "1500") << info;
    EXPECT_EQ(field("Absolute upper-left Y:"), "0") << info;
    EXPECT_EQ(field("Width:"), "1280") << info;
    EXPECT_EQ(field("Height:"), "720") << info;
    EXPECT_EQ(field("Border width:"), "0") << info;
    EXPECT_EQ(field("Map State:"), "IsViewable") << info;

    // The display changes nothing else: the bot still ends normally.
    peer.reset();
    EXPECT_EQ(botExitCode(bot, 10.0), 0);
    const std::string output = botOutput(bot);
    EXPECT_EQ(output.rfind("WSAStartup result: 0\n", 0), 0u) << output;
    EXPECT_NE(output.find("connection closed while waiting for data\n"), std::string::npos) << output;
}

}  // namespace
