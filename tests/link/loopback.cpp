/*
 * Builds a connected TCP pair inside one thread and moves raw bytes through it for the link tests.
 * The kernel queues the connection while the listener waits, so connect can return before accept
 * is called. Reads then end at the peer's close or at the five-second time-out set on both ends.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

LoopbackPair openLoopbackPair() {
    LoopbackPair pair;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    // Port 0 made the kernel pick a free port; this writes it back into addr for connect.
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    pair.client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pair.server = accept(listener, nullptr, nullptr);
    EXPECT_GE(pair.server, 0);
    close(listener);
    timeval timeout{5, 0};
    setsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(pair.server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return pair;
}

void closePair(LoopbackPair& pair) {
    if (pair.client >= 0) close(pair.client);
    if (pair.server >= 0) close(pair.server);
    // With both at -1, a second call cannot close a descriptor number reused since.
    pair.client = pair.server = -1;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and kill the test
        // process.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "test server could not send";
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string readToEnd(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // End of stream, error and time-out all return the bytes gathered so far.
        if (n <= 0) return all;
        all.append(chunk, static_cast<size_t>(n));
    }
}

std::string peekWaiting(int fd) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : std::string();
}
