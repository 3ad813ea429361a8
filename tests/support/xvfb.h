// Test support: a virtual X server for tests that look at a real window, and
// the small shell helpers such tests use to inspect it.
#pragma once

#include <string>

#include "child.h"

// True when the program is found on PATH.
bool onPath(const char* program);

// Standard output of a shell command, bounded by timeout(1) to the given
// seconds; standard error is discarded.
std::string capture(const std::string& command, int seconds = 10);

// Starts Xvfb with one screen of width x height (24-bit) on a free display
// number and waits until it answers. Returns the number, or -1. The server
// runs as `server` and is stopped politely with it, so that it removes its
// lock file.
int startXvfb(Child& server, int width, int height);
