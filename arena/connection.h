// One client connection of the arena: the socket it owns, its input split
// into request lines and its unsent replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace arena {

inline constexpr size_t kMaxPendingOutput = 1 << 20;  // bytes; a client this far behind is dropped
inline constexpr size_t kMaxQueuedInput = 64 << 10;   // bytes of unanswered requests taken in per client

// A socket descriptor owned by one record: move-only, closed exactly once.
struct Socket {
    int fd = -1;  // -1 when it owns none
    Socket() = default;
    explicit Socket(int owned) : fd(owned) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
};

// Closes the socket now, if it owns one; a failure is reported on stderr.
void closeOwnedSocket(Socket& socket);

// A received request line waiting for its answer.
struct PendingLine {
    std::string text;      // the line, without carriage returns and line feed
    bool tooLong = false;  // the line passed kMaxLine: answered with one ERROR
};

// Received bytes split into request lines.
struct LineReader {
    std::string line;               // the line being received, at most kMaxLine bytes
    bool discarding = false;        // inside an overlong line: bytes dropped up to its line feed
    std::deque<PendingLine> lines;  // complete lines not yet answered
    size_t queuedBytes = 0;         // text bytes in `lines`
};

// Splits received bytes into lines. A line that passes kMaxLine is queued at
// once as one overlong line (a client waiting on it gets its answer without
// sending the line feed); its remaining bytes are dropped up to the line feed.
void takeBytes(LineReader& reader, const char* data, size_t size);

// End of stream: a line cut off by it is not a request.
void endOfStream(LineReader& reader);

// The next complete line, removed from the queue. Only when one is queued.
PendingLine nextLine(LineReader& reader);

// Whether the unanswered lines reach kMaxQueuedInput (each line counts 16
// bytes beyond its text, so empty lines are bounded as well): no more is read.
bool inputFull(const LineReader& reader);

// Closes a client log's file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One client connection.
struct Connection {
    Socket socket;            // the connection's socket, closed with the record
    LineReader input;         // requests received and not yet answered
    std::string out;          // reply bytes not yet sent, from outStart on
    size_t outStart = 0;      // bytes of `out` already sent
    int player = -1;          // player index once the game started with it
    bool held = false;        // sent NAME before the game started: its replies wait
    std::string heldName;     // the name it asked for
    uint64_t joinSerial = 0;  // order of the NAME requests
    bool peerClosed = false;  // end of stream seen: finish replies, then close
    bool drop = false;        // close at once
    std::string dropWhy;      // why it was dropped or broke; empty when it left by itself or was closed
    int peerPort = 0;         // the client's own port of the connection (0 when unknown)

    // Lockstep: the tick its last STEP lets the world reach (it released
    // every tick below), and whether that STEP's reply and so its later
    // requests wait for the tick.
    int64_t stepTarget = 0;
    bool awaitingTick = false;

    // The client log (--client-log), and the time after the end of the game.
    uint64_t serial = 0;                                // accept order from 1, once its client log was opened
    std::unique_ptr<std::FILE, FileCloser> log;         // the client log; none without --client-log
    std::string logPath;                                // its file name
    uint64_t logBytes = 0;                              // bytes written to it so far
    bool logCut = false;                                // it reached --client-log-limit: no more lines but the last
    bool logLost = false;                               // a write failed: it is left incomplete
    std::chrono::steady_clock::time_point lastHeard{};  // after the end: when it last sent anything
};

// Reply bytes not yet sent.
size_t pending(const Connection& c);

// Marks the connection to be dropped, with the reason (the first one is kept).
void dropConnection(Connection& c, std::string why);

// Appends a reply. A client whose unsent replies pass kMaxPendingOutput
// stopped reading: it is marked to be dropped.
void queueReply(Connection& c, std::string_view text);

// Reads at most `budget` bytes (less once the input is full) into the line
// reader. Marks end of stream, and marks the connection to be dropped on a
// socket error. Returns the bytes read.
size_t readSome(Connection& c, size_t budget);

// Reply bytes the client has not read: unsent ones and those still in the
// socket's send queue.
size_t unread(const Connection& c);

// Sends what the socket takes now; marks the connection to be dropped on a
// socket error.
void flushSome(Connection& c);

// Ends the connection the way that keeps every reply sent: sends what the
// socket takes, shuts down writing (the client reads the end of stream
// after the last reply) and reads away what the client still sent, so that
// closing unread requests does not reset the connection and destroy the
// replies on their way. Marks it to be dropped.
void closeGently(Connection& c);

}  // namespace arena
