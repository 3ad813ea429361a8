/*
 * Checks line-based reading and sending over a connected socket pair: the fixture opens a fresh
 * pair for each of its tests, the server end plays the peer with raw writes and closes, and the
 * client end goes through readLine and sendLine. Those calls can change the handle passed to them,
 * so the tests look at the handle afterwards as well as at the result, the buffer and the captured
 * standard output. The last two tests need no pair: one starts from a disabled handle, the other
 * checks the process-wide SIGPIPE setting.
 */
#include "link/transport.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "loopback.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

struct Transport : ::testing::Test {
    void TearDown() override {
        // pair.client still holds the number from the opening, so the current handle is copied
        // back first; otherwise closePair would get a descriptor that is already closed.
        pair.client = handle;  // -1 when the link already closed it
        closePair(pair);
    }
    LoopbackPair pair = openLoopbackPair();
    SocketHandle handle = pair.client;
};

struct ReadCase {
    const char* name;
    std::string sent;      // bytes the server sends
    // Includes the terminating zero, so at most limit - 1 characters of text fit: 31 for a limit
    // of 32, none for a limit of 1.
    int limit;             // read limit = buffer size
    int result;            // expected readLine result
    std::string text;      // expected text in the buffer
    std::string leftover;  // bytes that must still wait in the connection
};

}  // namespace

TEST_F(Transport, ReadsLinesAndLeavesTheRestInTheConnection) {
    const std::string s31(31, 'a');
    const std::string s32 = s31 + "b";
    const ReadCase cases[] = {
        {"crlf", "AB\r\nnext\n", 32, 2, "AB", "next\n"},
        {"cr inside", "A\rB\n", 32, 2, "AB", ""},
        {"only crs", "\r\r\n", 32, 0, "", ""},
        {"empty line", "\nX\n", 32, 0, "", "X\n"},
        {"no read-ahead", "ONE\nTWO\n", 32, 3, "ONE", "TWO\n"},
        {"31 chars fit", s31 + "\n" + "Z\n", 32, 31, s31, "Z\n"},
        {"31 chars and cr", s31 + "\r\n", 32, 31, s31, ""},
        // The 32nd character fills the buffer: it gives way to the
        // terminating zero, and the line feed stays in the connection.
        {"32 chars", s32 + "\n", 32, 31, s31, "\n"},
        {"long line", s32 + "cdef\n", 32, 31, s31, "cdef\n"},
        {"nul byte kept", std::string("A\0B\n", 4), 32, 3, std::string("A\0B", 3), ""},
        {"limit 1", "Q\n", 1, 0, "", "\n"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(pair.server, c.sent);
        // The buffer has exactly limit bytes, and the '#' fill makes a missing terminating zero
        // show up in the comparison.
        std::string buffer(static_cast<size_t>(c.limit), '#');
        StdoutCapture out;
        const int n = readLine(handle, buffer.data(), c.limit);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(n, c.result);
        ASSERT_NE(handle, kNoSocket);
        // Compares n + 1 bytes by length, so the terminating zero is checked too and a zero inside
        // the text does not end the comparison: "A\0B" gives n = 3 and four bytes.
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n) + 1), c.text + std::string(1, '\0'));
        EXPECT_EQ(peekWaiting(handle), c.leftover);
        // Take the leftover so the next case starts on a clean connection.
        char sink[64];
        // Without this, the "\n" left by "32 chars" would be read as an empty line by "long line".
        if (!c.leftover.empty()) {
            ASSERT_EQ(recv(handle, sink, c.leftover.size(), 0), static_cast<ssize_t>(c.leftover.size()));
        }
    }
}

TEST_F(Transport, ReadLimitOfZeroIsAFaultWhereChecksRun) {
    if (!kAssertsActive) GTEST_SKIP() << "checks are compiled out of this build";
    char buffer[1];
    // The death test runs the call in a child process, so the handle here stays usable for
    // TearDown.
    EXPECT_DEATH(readLine(handle, buffer, 0), "invariant failed: limit > 0");
}

TEST_F(Transport, PeerClosingMidLineDropsThePartAndDisablesTheHandle) {
    writeAll(pair.server, "AB");
    close(pair.server);
    // Marks the end as closed, so that TearDown does not pass on a stale descriptor number.
    pair.server = -1;
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    StdoutCapture out;
    EXPECT_EQ(readLine(handle, buffer, 32), 0);
    EXPECT_EQ(out.text(), "connection closed while waiting for data\n");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_EQ(buffer[0], '\0');

    // The handle stays disabled: later calls are silent and touch nothing.
    std::memset(buffer, '#', sizeof buffer);
    StdoutCapture again;
    EXPECT_EQ(readLine(handle, buffer, 32), 0);
    sendLine(handle, "WIND 1.000000 1.000000\n");
    EXPECT_EQ(again.text(), "");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(32, '#'));
}

TEST_F(Transport, ResetByPeerIsAReceiveFailure) {
    // A close with linger time 0 resets the connection.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(pair.server);
    pair.server = -1;
    char buffer[64] = "stale";
    StdoutCapture out;
    EXPECT_EQ(readLine(handle, buffer, 64), 0);
    // 104 is ECONNRESET on Linux; an orderly close gives the other message, "connection closed
    // while waiting for data".
    EXPECT_EQ(out.text(), "socket recv failed: 104, disabling socket\n");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(Transport, SendLineTransmitsExactlyTheText) {
    StdoutCapture out;
    sendLine(handle, "GET_STATE\n");
    // An empty text must add nothing to the stream, not even a line feed.
    sendLine(handle, "");
    sendLine(handle, "WIND 1.500000 -2.000000\n");
    EXPECT_EQ(out.text(), "");
    // Ends the stream so that readToEnd can finish, while the handle itself stays open.
    ASSERT_EQ(shutdown(handle, SHUT_WR), 0);
    EXPECT_EQ(readToEnd(pair.server), "GET_STATE\nWIND 1.500000 -2.000000\n");
    EXPECT_NE(handle, kNoSocket);
}

TEST_F(Transport, FailedSendIsReportedWithoutSigpipe) {
    // SIGPIPE keeps its default action here: only the send flag protects us.
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    // With its own sending side shut down, the first send fails at once with EPIPE (32 on Linux),
    // without depending on when the peer closes.
    ASSERT_EQ(shutdown(handle, SHUT_WR), 0);
    StdoutCapture out;
    sendLine(handle, "NAME NIMBRO\n");
    // The first call has already disabled the handle, so this one must stay silent and the message
    // appears just once.
    sendLine(handle, "NAME NIMBRO\n");
    EXPECT_EQ(out.text(), "socket send failed: 32, disabling socket\n");
    EXPECT_EQ(handle, kNoSocket);
}

TEST(TransportNoSocket, CallsOnMinusOneDoNothing) {
    SocketHandle handle = kNoSocket;
    char buffer[8] = "keepme";
    StdoutCapture out;
    sendLine(handle, "GET_STATE\n");
    EXPECT_EQ(readLine(handle, buffer, 8), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(handle, kNoSocket);
    EXPECT_STREQ(buffer, "keepme");
}

// The signal action belongs to the whole process, so an ignored SIGPIPE left in place before
// FailedSendIsReportedWithoutSigpipe would fail its SIG_DFL check.
TEST(SocketLayer, StartupIgnoresSigpipe) {
    EXPECT_EQ(socketStartup(), 0);
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    socketCleanup();
}

}  // namespace nimbro
