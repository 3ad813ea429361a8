// Process-level test harness of the bot: a scripted game server on
// 127.0.0.1:1986 and the real nimbro executable as a child process, built on
// the shared child-process and line libraries of tests/support.
#pragma once

#include <string>
#include <vector>

#include "child.h"
#include "lines.h"

// One body of a scripted state block.
struct Body {
    float x, y, vx, vy, vapor;
};

// A state block as the server sends it, the own storm listed first
// (YOU 0), then the other storms, then the rainclouds.
std::string stateBlock(int tick, const Body& own, const std::vector<Body>& storms, const std::vector<Body>& rainclouds);

// The server's end of the bot's connection, with its read buffer.
using Peer = LineSocket;

// Listens on 127.0.0.1:1986; the descriptor, or -1.
int listenOnGamePort();

// The bot: its standard output is captured (standard error stays the
// test's, so that the captured lines are the bot's own).
struct Bot {
    Child process;  // the nimbro process
};

// Starts the bot under test (nimbro, or the program and command line the
// test is built for) with DISPLAY set to display, or with no DISPLAY when display
// is empty. False when it could not be started.
bool startBot(Bot& bot, const std::string& display = "");
// Everything the bot has written to standard output so far.
std::string botOutput(Bot& bot);
// Runs the bot to its end (at most the given seconds, then it is killed) and
// returns its exit code, or -1 when it had to be killed or ended by a signal.
int botExitCode(Bot& bot, double seconds);
