// Process-level test harness: a scripted game server on 127.0.0.1:1986 and
// the real nimbro executable as a child process. Every wait is bounded, and
// every child is killed and reaped when its record goes out of scope.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One body of a scripted state block.
struct Body {
    float x, y, vx, vy, vapor;
};

// A state block as the server sends it, the own storm listed first
// (YOU 0), then the other storms, then the rainclouds.
std::string stateBlock(int tick, const Body& own, const std::vector<Body>& storms,
                       const std::vector<Body>& rainclouds);

// A descriptor closed on destruction.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    void reset(int f = -1);
};

// The server's end of the bot's connection, with its read buffer.
struct Peer {
    Descriptor socket;
    std::string pending;  // bytes received but not yet returned as lines
};

// Listens on 127.0.0.1:1986; the descriptor, or -1.
int listenOnGamePort();
// Accepts one connection within timeoutMs; the descriptor, or -1.
int acceptWithin(int listenFd, int timeoutMs);
// Reads one line (without its line feed; any carriage return is kept) within
// timeoutMs. False on time-out or when the bot closed the connection first;
// closed is then set when it was a close.
bool readLineWithin(Peer& peer, std::string& line, int timeoutMs, bool* closed = nullptr);
// Sends all of text; false on failure.
bool sendText(Peer& peer, const std::string& text);

// A child process, stopped (SIGTERM, then SIGKILL after 2 s) and reaped on
// destruction if it still runs.
struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// Waits up to timeoutMs for the child to end; kills it when it does not.
// Returns true and sets status (as waitpid reports it) when it ended in time.
bool waitForExit(Child& child, int timeoutMs, int& status);

// The bot, its standard output captured in an in-memory file.
struct Bot {
    Child process;
    Descriptor output;
};

// Starts nimbro with DISPLAY set to display, or with no DISPLAY when display
// is empty. False when it could not be started.
bool startBot(Bot& bot, const std::string& display = "");
// Everything the bot has written to standard output so far.
std::string botOutput(const Bot& bot);
// Runs the bot to its end (at most timeoutMs) and returns its exit code, or
// -1 when it had to be killed or ended by a signal.
int botExitCode(Bot& bot, int timeoutMs);

// Splits text into lines (line feeds removed; a last line without one kept).
std::vector<std::string> splitLines(const std::string& text);

// Seconds on a monotonic clock.
double monotonicSeconds();
