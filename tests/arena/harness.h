// Test harness for the arena: runs the real executable as a child process and
// talks to it over loopback TCP, every wait bounded by a time-out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A running child process whose standard output (and error) is read through
// a pipe. Killed and reaped when destroyed.
struct Child {
    pid_t pid = -1;      // -1 once reaped
    int outFd = -1;      // read end of the child's stdout and stderr
    std::string output;  // everything read from it so far
    int status = -1;     // exit code once reaped, -1 before (or when killed by a signal)
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// Starts `path` with `args`; environment entries "NAME=value" are set, and
// entries "NAME" without a value are removed.
void startChild(Child& child, const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});

// Reads output until it contains `text` or the time runs out; true if found.
bool waitForOutput(Child& child, const std::string& text, double seconds);

// Waits for the child to exit (reading its output); false on time-out.
bool waitForExit(Child& child, double seconds);

// Starts the arena with `args` plus "--port 0" and returns its port, read
// from its listening line; 0 when it did not start listening in time.
int startArena(Child& child, const std::vector<std::string>& args);

// The last line of the output that starts with '{': the result JSON.
std::string resultLine(const Child& child);

// A TCP client of the arena.
struct Client {
    int fd = -1;         // -1 when not connected
    std::string buffer;  // bytes received and not yet returned as lines
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();
};

// Connects to 127.0.0.1:port; false on failure.
bool connectClient(Client& client, int port);
// Connects and joins the game as `name`: NAME sent and WELCOME received
// (a test failure otherwise). Use in a test with ASSERT_NO_FATAL_FAILURE
// where a failed join must stop the test.
void joinAs(Client& client, int port, const std::string& name);
// Sends all of `text`; false on failure.
bool sendText(Client& client, const std::string& text);
// One line without its line feed; `ok` false on time-out or closed connection.
std::string readLine(Client& client, double seconds, bool* ok = nullptr);
// True when the server closes the connection within the time (after any
// bytes that were still on the way, which are discarded).
bool waitForClose(Client& client, double seconds);
// True when no byte arrives within the time.
bool silentFor(Client& client, double seconds);

// A parsed state block.
struct StateReply {
    bool ok = false;                          // every line in its place and form
    long tick = -1;                           // BEGIN_STATE's number
    int you = -1;                             // YOU's number
    std::vector<std::vector<double>> storms;  // x, y, vx, vy, vapor per THUNDERSTORM line
    std::vector<std::vector<double>> clouds;  // the same per RAINCLOUD line
    std::string error;                        // what was wrong, when not ok
};

// Sends GET_STATE and reads the block, checking its form ("%f" numbers).
StateReply getState(Client& client, double seconds = 5.0);
