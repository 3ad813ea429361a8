// Test harness for the arena: runs the real executable as a child process and
// talks to it over loopback TCP, every wait bounded by a time-out.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "lines.h"

// Starts the arena with `args` plus "--port 0" and returns its port, read
// from its listening line; 0 when it did not start listening in time.
int startArena(Child& child, const std::vector<std::string>& args);

// The last line of the output that starts with '{': the result JSON.
std::string resultLine(const Child& child);

// The WIND line of a wind of `strength` along (dx, dy), in nine decimals.
std::string windAlong(double dx, double dy, double strength);

// A folder of its own for a test under the test's temporary folder, named
// `<prefix>XXXXXX`, removed with all it holds at the end.
struct TempFolder {
    std::string path;
    explicit TempFolder(const std::string& prefix = "nimbro-arena-test-");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The whole contents of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// A TCP client of the arena.
using Client = LineSocket;

// Connects and joins the game as `name`: NAME sent and WELCOME received
// (a test failure otherwise). Use in a test with ASSERT_NO_FATAL_FAILURE
// where a failed join must stop the test.
void joinAs(Client& client, int port, const std::string& name);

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

// Fixture of the tests that talk to one running arena: start(args) launches
// it (startArena) and fails the test when it does not listen; call it under
// ASSERT_NO_FATAL_FAILURE. The arena is stopped when the test ends.
struct ArenaTest : ::testing::Test {
    Child arena;   // the arena process and its output
    int port = 0;  // its listening port once started
    void start(const std::vector<std::string>& args);
    // Connects `client`, sends NAME `name` and waits for the arena's line
    // "arena: joined: <name> <seats>", seats as "(k of n)". Use under
    // ASSERT_NO_FATAL_FAILURE.
    void joinWaiting(Client& client, const std::string& name, const std::string& seats);
};
