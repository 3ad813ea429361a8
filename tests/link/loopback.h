// Helpers for the link tests: a real TCP connection on loopback.
#pragma once

#include <string>
#include <string_view>

#include "capture.h"

// Both ends of one TCP connection on 127.0.0.1 (ephemeral port). The
// client end has a receive time-out of a few seconds, so that a read that
// would block forever fails instead of hanging the test.
struct LoopbackPair {
    int client = -1;  // the bot's end, handed to the code under test
    int server = -1;  // the test's end, playing the game server
};

LoopbackPair openLoopbackPair();
// Closes whichever ends are still open (-1 is skipped).
void closePair(LoopbackPair& pair);
// Writes every byte or fails the current test.
void writeAll(int fd, std::string_view bytes);
// Reads until the peer stops sending (end of stream or a short time-out).
std::string readToEnd(int fd);
// Bytes already waiting in fd's receive queue, without taking them.
std::string peekWaiting(int fd);
