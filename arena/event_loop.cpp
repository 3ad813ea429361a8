/*
 * Waits for sockets and stop signals with ppoll and counts the game ticks that are due. After
 * setUpSignals, a turn runs beginTurn, watch, waitForEvents and fired in that order; a slot is an
 * index into `polled` and holds only until the next beginTurn. The stop signals stay blocked
 * outside the wait, and their handler just leaves the number in stopSignal.
 */
#include "arena/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace arena {

volatile sig_atomic_t stopSignal = 0;

namespace {

void onSignal(int sig) {
    stopSignal = sig;
}

timespec untilTime(Clock::time_point when) {
    // Held at zero because ppoll rejects a negative timeout.
    const auto left = std::max(when - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

bool setUpSignals(EventLoop& loop) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool ok = sigaction(SIGPIPE, &ignore, nullptr) == 0;
    // A stop signal the arena was started ignoring stays ignored (nohup
    // ignores SIGHUP, so that a closed terminal does not end the game).
    sigset_t handled;
    sigemptyset(&handled);
    for (const int sig : kStopSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaddset(&handled, sig);
        ok = ok && sigaction(sig, &sa, nullptr) == 0;
    }
    if (!ok || sigprocmask(SIG_BLOCK, &handled, &loop.waitMask) != 0) {
        std::fprintf(stderr, "arena: cannot set up the signal handlers: %s\n", std::strerror(errno));
        return false;
    }
    // The saved mask may already block these signals if the process inherited it so; they are
    // taken out, or the wait would never let them through.
    for (const int sig : kStopSignals) {
        if (sigismember(&handled, sig) == 1) sigdelset(&loop.waitMask, sig);
    }
    return true;
}

void beginTurn(EventLoop& loop) {
    loop.polled.clear();
}

size_t watch(EventLoop& loop, int fd, short events) {
    loop.polled.push_back({fd, events, 0});
    return loop.polled.size() - 1;
}

bool waitForEvents(EventLoop& loop, Clock::time_point deadline) {
    const timespec ts = untilTime(deadline);
    if (ppoll(loop.polled.data(), loop.polled.size(), &ts, &loop.waitMask) >= 0) return true;
    // Makes fired report nothing for a wait that failed.
    for (pollfd& p : loop.polled) p.revents = 0;
    if (errno != EINTR) std::fprintf(stderr, "arena: ppoll: %s\n", std::strerror(errno));
    return false;
}

short fired(const EventLoop& loop, size_t slot) {
    return loop.polled[slot].revents;
}

TickClock startTicks(double ticksPerSecond, Clock::time_point now) {
    TickClock c;
    c.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / ticksPerSecond));
    c.next = now + c.period;
    return c;
}

// With a period of 10 ms, `next` at 100 and now at 125, three ticks are due and `next` becomes
// 130, so lateness does not add up. With now at 300, ten ticks bring `next` to 200, still past
// due, and it restarts at 310.
int takeDueTicks(TickClock& c, Clock::time_point now) {
    int due = 0;
    while (due < kMaxCatchUpTicks && now >= c.next) {
        ++due;
        c.next += c.period;
    }
    if (now >= c.next) c.next = now + c.period;  // a long stall: do not race to catch up
    return due;
}

}  // namespace arena
