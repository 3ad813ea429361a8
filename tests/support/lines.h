// Test support: line-oriented TCP on loopback, the way both the arena's
// clients and the bot's scripted server talk. Every wait is bounded.
#pragma once

#include <string>

// A connected socket, closed on destruction, with the bytes received from
// it that have not yet been returned as lines.
struct LineSocket {
    int fd = -1;          // -1 when not connected
    std::string pending;  // bytes received but not yet returned as lines
    LineSocket() = default;
    explicit LineSocket(int f) : fd(f) {}
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;
    ~LineSocket();
    // Closes the socket (if open), forgets pending bytes and takes f.
    void reset(int f = -1);
};

// Listens on 127.0.0.1:port (0: a free one); the descriptor, or -1.
int listenOnLoopback(int port);
// Accepts one connection within the time; the descriptor, or -1.
int acceptWithin(int listenFd, double seconds);
// Connects to 127.0.0.1:port; false on failure.
bool connectLoopback(LineSocket& socket, int port);

// Sends all of text; false on failure.
bool sendText(LineSocket& socket, const std::string& text);
// One line without its line feed (a carriage return is kept). On time-out or
// when the peer closed or reset the connection first it returns "" with ok
// false; closed is then true for a close or reset, false for a time-out.
std::string readLine(LineSocket& socket, double seconds, bool* ok = nullptr, bool* closed = nullptr);
// The same, for a test that asserts on the read: true with the line in line,
// false on time-out or close (closed as above).
bool readLine(LineSocket& socket, std::string& line, double seconds, bool* closed = nullptr);
// True when the peer closes the connection within the time (after any bytes
// that were still on the way, which are discarded).
bool waitForClose(LineSocket& socket, double seconds);
// True when nothing is pending and no byte arrives within the time.
bool silentFor(LineSocket& socket, double seconds);
