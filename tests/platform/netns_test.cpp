/*
 * Checks that a TCP client can reach a listener over loopback once the test has entered its own
 * network namespace.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbro {

TEST(PrivateNetwork, LoopbackWorksInsideIt) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no network namespaces on this machine";
    // A fresh namespace: port 1986 is free even if the host uses it.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1986);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 1), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // No accept is needed: the kernel completes the handshake into the listen backlog, so one
    // thread can play both ends without blocking here.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(client);
    close(server);
}

}  // namespace nimbro
