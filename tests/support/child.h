// Test support: child processes whose output is captured, every wait bounded
// by a time-out. Shared by every test binary that starts real programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A running child process. Its output goes into an in-memory file, so a
// child that writes a lot never blocks on a reader; output holds what has
// been read of it so far (refreshed by readOutput and the waits below).
// Stopped and reaped when destroyed.
struct Child {
    pid_t pid = -1;      // -1 before the start and once reaped
    int outFd = -1;      // the in-memory file of its output, -1 when none
    std::string output;  // everything read from that file so far
    int status = -1;     // exit code once reaped, -1 before (or when ended by a signal)
    int graceMs = 0;     // on destruction: SIGTERM and this long before SIGKILL; 0: SIGKILL at once
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// Which streams of the child go into its captured output.
enum class Capture {
    OutputAndErrors,  // standard output and standard error
    OutputOnly,       // standard output; standard error stays the test's
};

// Starts path with args (argv[0] is path). Environment entries "NAME=value"
// are set and entries "NAME" without a value are removed. The child is
// killed if the test process dies. False when it could not be started.
bool startChild(Child& child, const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, Capture capture = Capture::OutputAndErrors);

// Reads what the child has written since the last call into child.output.
const std::string& readOutput(Child& child);

// True once the child has ended; it is then reaped (status set) and its
// output read to the end. Does not wait.
bool hasExited(Child& child);

// Reads output until it contains text or the time runs out; true if found.
// Stops early when the child ends without writing it.
bool waitForOutput(Child& child, const std::string& text, double seconds);

// Waits for the child to end; false on time-out (the child is left running).
bool waitForExit(Child& child, double seconds);

// Stops the child as its destruction would (see graceMs) and reaps it.
void stopChild(Child& child);

// Splits text into lines (line feeds removed; a last line without one kept).
std::vector<std::string> splitLines(const std::string& text);

// Seconds on a monotonic clock.
double monotonicSeconds();
