#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "link/messages.h"
#include "link/transport.h"
#include "loopback.h"
#include "netns.h"

namespace nimbro {

namespace {

// A socket bound to 127.0.0.1:1986 (listening or not), or -1 when the port is
// taken on a shared host loopback.
int bindServerPort(bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets bind succeed while connections from an earlier run on this port still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1986);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The count also takes in ".", ".." and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

}  // namespace

TEST(Connect, RefusedConnectionReportsTheErrorAndLeavesNoSocket) {
    enterPrivateNetwork();  // else the host loopback, with the port lock held
    // Bound but not listening: connections to the port are refused.
    const int port = bindServerPort(false);
    if (port < 0) GTEST_SKIP() << "port 1986 is in use on the host loopback";
    const int before = openDescriptors();
    SocketHandle handle = 5;  // stale value: connectToServer starts from -1
    StdoutCapture out;
    connectToServer(handle);
    EXPECT_EQ(out.text(), "could not connect socket: 111\n");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_EQ(openDescriptors(), before);  // the socket it made was closed
    close(port);
}

TEST(Connect, WholeSessionWithAServerOnTheGamePort) {
    enterPrivateNetwork();
    const int listener = bindServerPort(true);
    if (listener < 0) GTEST_SKIP() << "port 1986 is in use on the host loopback";
    SocketHandle handle = kNoSocket;
    StdoutCapture out;
    connectToServer(handle);
    ASSERT_NE(handle, kNoSocket);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // All three replies wait in the stream at once, so each call below must stop reading at the
    // end of its own reply.
    writeAll(server,
             "HELLO NIMBRO\n"
             "BEGIN_STATE 12\nYOU 0\nTHUNDERSTORM 100 200 0 0 50\nTHUNDERSTORM 300 400 1 1 40\n"
             "RAINCLOUD 5 5 0 0 3\nEND_STATE\n"
             "WIND OK\n");
    sendName(handle);
    WorldState world;
    fetchState(handle, world);
    sendWind(handle, 2.0f, -3.0f);
    EXPECT_EQ(out.text(),
              "socket up and running\n"
              "sending NAME\nrecieved HELLO NIMBRO\n"
              "sending WIND 2.000000 -3.000000\nrecieved WIND OK\n");
    EXPECT_EQ(world.tick, 12);
    EXPECT_EQ(world.own.x, 100.0f);
    EXPECT_EQ(world.own.vapor, 50.0f);
    ASSERT_EQ(world.storms.size(), 1u);
    EXPECT_EQ(world.storms.front().x, 300.0f);
    ASSERT_EQ(world.rainclouds.size(), 1u);
    // Gives readToEnd its end of stream; the accepted socket has no receive time-out, so with this
    // end open it would block forever.
    close(handle);
    EXPECT_EQ(readToEnd(server), "NAME NIMBRO\nGET_STATE\nWIND 2.000000 -3.000000\n");
    close(server);
    close(listener);
}

}  // namespace nimbro
