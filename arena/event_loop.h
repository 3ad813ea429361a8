// The arena's event loop: file events (sockets under ppoll) and time events
// (the tick clock), signals let through only while waiting. Plain records;
// the server decides what to do with what fired.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace arena {

using Clock = std::chrono::steady_clock;

// The sockets watched in one turn of the loop and the events they report.
struct EventLoop {
    std::vector<pollfd> polled;  // this turn's file events, in the order they were watched
    sigset_t waitMask{};         // the signal mask while waiting: the stop signals let through
};

// The signals that stop the arena the same way: the game ends as
// interrupted, its result is printed and its outputs are finished. SIGHUP
// is what a closed terminal or ssh session sends; SIGUSR1, SIGUSR2 and
// SIGALRM would otherwise end the process at once and leave a temporary
// replay behind.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Set by a stop signal: the signal number, 0 while none came.
extern volatile sig_atomic_t stopSignal;

// Installs the handlers of the stop signals and blocks them except while
// waiting in waitForEvents, so none is missed; SIGPIPE is ignored. False
// with a message on stderr when a call fails.
bool setUpSignals(EventLoop& loop);

// Starts a new turn: no socket watched.
void beginTurn(EventLoop& loop);

// Watches `fd` for `events` (POLLIN, POLLOUT, POLLRDHUP; errors and hang-ups
// are always reported) this turn; returns its slot. A negative fd is a slot
// that never fires.
size_t watch(EventLoop& loop, int fd, short events);

// Waits until a watched event fires or the deadline passes (at once for a
// deadline in the past). False when a signal interrupted the wait; a failure
// other than that is reported on stderr and counts as an interruption too,
// with stopSignal left as it is.
bool waitForEvents(EventLoop& loop, Clock::time_point deadline);

// What fired for a slot in the last wait.
short fired(const EventLoop& loop, size_t slot);

// A periodic time event: the game's ticks.
struct TickClock {
    Clock::duration period{};  // real time between two ticks
    Clock::time_point next{};  // when the next tick is due
};

inline constexpr int kMaxCatchUpTicks = 10;  // ticks run back to back after a stall

// A clock whose first tick is due one period from now.
TickClock startTicks(double ticksPerSecond, Clock::time_point now);

// The ticks due at `now` (at most kMaxCatchUpTicks), advancing the clock past
// them. After a longer stall the clock restarts from now, so the game resumes
// in real time rather than racing to catch up.
int takeDueTicks(TickClock& clock, Clock::time_point now);

}  // namespace arena
