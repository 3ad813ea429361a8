#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bots.h"
#include "game.h"
#include "protocol.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPendingOutput = 1 << 20;  // bytes; a client this far behind is dropped
constexpr size_t kMaxHeldInput = 64 << 10;     // bytes kept from a client whose NAME waits
constexpr size_t kReadChunk = 64 << 10;        // bytes read from one client per loop turn
constexpr int kReplayEvery = 5;                // ticks between two replay frames
constexpr int kMaxCatchUpTicks = 10;           // ticks run back to back after a stall
constexpr auto kProgressEvery = std::chrono::seconds(5);
constexpr auto kFinalFlush = std::chrono::seconds(2);

volatile sig_atomic_t stopSignal = 0;

void onSignal(int sig) {
    stopSignal = sig;
}

// A received request line waiting for its answer.
struct PendingLine {
    std::string text;      // the line, without carriage returns and line feed
    bool tooLong = false;  // the line passed kMaxLine: answered with one ERROR
};

// One client connection.
struct Connection {
    int fd = -1;
    std::string line;              // the line being received, at most kMaxLine bytes
    bool discarding = false;       // inside an overlong line: bytes dropped up to its line feed
    std::deque<PendingLine> lines; // complete lines not yet answered
    size_t queuedBytes = 0;        // text bytes in `lines`
    std::string out;               // reply bytes not yet sent, from outStart on
    size_t outStart = 0;           // bytes of `out` already sent
    int player = -1;               // player index once the game started with it
    bool held = false;             // sent NAME before the game started: its replies wait
    std::string heldName;          // the name it asked for
    uint64_t joinSerial = 0;       // order of the NAME requests
    bool peerClosed = false;       // end of stream seen: finish replies, then close
    bool drop = false;             // close at once
};

size_t pending(const Connection& c) {
    return c.out.size() - c.outStart;
}

std::string endpointText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Opens the non-blocking listening socket; -1 with a message on failure.
int openListener(const Options& o, std::string& where, int& exitCode) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.port);
    const int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(stderr, "arena: --host %s is not a numeric address: %s\n", o.host.c_str(),
                     gai_strerror(rc));
        exitCode = kExitBadArguments;
        return -1;
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          found->ai_protocol);
    if (fd < 0) {
        std::fprintf(stderr, "arena: socket: %s\n", std::strerror(errno));
        freeaddrinfo(found);
        exitCode = kExitFailure;
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        const int err = errno;
        std::fprintf(stderr, "arena: cannot listen on %s port %d: %s\n", o.host.c_str(), o.port,
                     std::strerror(err));
        if (err == EADDRINUSE) {
            std::fprintf(stderr, "arena: another program is using port %d; stop it or pick "
                         "another with --port\n", o.port);
        }
        close(fd);
        freeaddrinfo(found);
        exitCode = kExitFailure;
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    where = endpointText(bound);
    return fd;
}

// The running server: connections, the game once started, the outputs.
struct Arena {
    Options options;
    int listener = -1;
    std::vector<Connection> connections;
    std::vector<Game> game;              // empty until the game starts, then exactly one
    GameSetup setup;                     // names and kinds are filled in at the start
    uint64_t nextSerial = 0;
    std::ofstream replay;
    Clock::time_point startedAt;
    bool quiet = false;
};

void say(const Arena& a, const std::string& line) {
    if (!a.quiet) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

Game* running(Arena& a) {
    return a.game.empty() ? nullptr : &a.game.front();
}

void reply(Connection& c, const std::string& text) {
    c.out += text;
    if (pending(c) > kMaxPendingOutput) {
        // The client stopped reading: it gets no more, and the game goes on.
        c.drop = true;
    }
}

int heldCount(const Arena& a) {
    int n = 0;
    for (const Connection& c : a.connections) {
        if (c.held && !c.drop && !c.peerClosed) ++n;
    }
    return n;
}

// Answers one complete request line.
void handleLine(Arena& a, Connection& c, std::string_view line) {
    const Request r = parseRequest(line);
    Game* g = running(a);
    switch (r.kind) {
        case RequestKind::Invalid:
            reply(c, r.error + "\n");
            return;
        case RequestKind::Name:
            if (c.player >= 0 || c.held) {
                reply(c, errorLine("NAME already sent"));
            } else if (g != nullptr) {
                reply(c, errorLine(gameOver(*g) ? "game is over" : "game is full"));
            } else if (heldCount(a) >= a.options.players) {
                reply(c, errorLine("game is full"));  // the start is due this turn
            } else {
                c.held = true;
                c.heldName = r.name;
                c.joinSerial = a.nextSerial++;
            }
            return;
        case RequestKind::GetState:
            if (c.player < 0 || g == nullptr) {
                reply(c, errorLine("send NAME first"));
            } else {
                reply(c, stateBlock(*g, c.player));
            }
            return;
        case RequestKind::Wind:
            if (c.player < 0 || g == nullptr) {
                reply(c, errorLine("send NAME first"));
            } else {
                reply(c, playerWind(*g, c.player, r.wx, r.wy) ? "OK\n" : "REFUSED\n");
            }
            return;
    }
}

// Answers the waiting lines in order, unless a NAME is held.
void handleInput(Arena& a, Connection& c) {
    while (!c.held && !c.drop && !c.lines.empty()) {
        const PendingLine next = std::move(c.lines.front());
        c.lines.pop_front();
        c.queuedBytes -= next.text.size();
        if (next.tooLong) {
            reply(c, errorLine("line too long"));
        } else {
            handleLine(a, c, next.text);
        }
    }
}

// Splits received bytes into lines. A line that passes kMaxLine is queued at
// once as one ERROR (a client waiting on it gets its answer without sending
// the line feed); its remaining bytes are dropped up to the line feed.
void takeBytes(Connection& c, const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char ch = data[i];
        if (ch == '\n') {
            if (!c.discarding) {
                c.queuedBytes += c.line.size();
                c.lines.push_back({std::move(c.line), false});
            }
            c.line.clear();
            c.discarding = false;
        } else if (ch == '\r' || c.discarding) {
            continue;
        } else if (c.line.size() == kMaxLine) {
            c.line.clear();
            c.discarding = true;
            c.lines.push_back({{}, true});
        } else {
            c.line += ch;
        }
    }
}

bool inputFull(const Connection& c) {
    return c.queuedBytes + 16 * c.lines.size() >= kMaxHeldInput;
}

void readFrom(Arena& a, Connection& c) {
    char buf[16 << 10];
    size_t budget = kReadChunk;
    while (budget > 0 && !c.drop && !c.peerClosed) {
        if (c.held && inputFull(c)) return;
        const ssize_t n = recv(c.fd, buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
        if (n > 0) {
            takeBytes(c, buf, static_cast<size_t>(n));
            budget -= static_cast<size_t>(n);
            handleInput(a, c);
            continue;
        }
        if (n == 0) {
            // A line cut off by the disconnect is not a request.
            c.peerClosed = true;
            c.line.clear();
            handleInput(a, c);
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.drop = true;
        return;
    }
}

void flush(Connection& c) {
    while (pending(c) > 0 && !c.drop) {
        const ssize_t n = send(c.fd, c.out.data() + c.outStart, pending(c), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.outStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.drop = true;
    }
    if (c.outStart > 0 && (c.outStart == c.out.size() || c.outStart > (64 << 10))) {
        c.out.erase(0, c.outStart);
        c.outStart = 0;
    }
}

void acceptAll(Arena& a) {
    for (int i = 0; i < 128; ++i) {
        const int fd = accept4(a.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went away already
        if (a.connections.size() >= static_cast<size_t>(kMaxConnections)) {
            const std::string line = errorLine("too many connections");
            (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        a.connections.push_back(std::move(c));
    }
}

std::vector<std::string> botNames(const std::vector<PlayerKind>& bots) {
    std::vector<std::string> names;
    int counts[4] = {0, 0, 0, 0};
    for (PlayerKind k : bots) {
        const int n = ++counts[static_cast<int>(k)];
        names.push_back(std::string(kindName(k)) + "-" + std::to_string(n));
    }
    return names;
}

void writeReplay(Arena& a, const nlohmann::json& line) {
    if (a.replay.is_open()) a.replay << jsonLine(line);
}

// Starts the game with the clients whose NAME waits, in the order they sent it.
void startPlay(Arena& a) {
    std::vector<Connection*> joined;
    for (Connection& c : a.connections) {
        if (c.held && !c.drop && !c.peerClosed) joined.push_back(&c);
    }
    std::sort(joined.begin(), joined.end(),
              [](const Connection* l, const Connection* r) { return l->joinSerial < r->joinSerial; });
    GameSetup s = a.setup;
    s.names.clear();
    s.kinds.clear();
    for (Connection* c : joined) {
        s.names.push_back(c->heldName);
        s.kinds.push_back(PlayerKind::Client);
    }
    const std::vector<std::string> bots = botNames(a.options.bots);
    for (size_t i = 0; i < bots.size(); ++i) {
        s.names.push_back(bots[i]);
        s.kinds.push_back(a.options.bots[i]);
    }
    a.game.push_back(*startGame(s));  // placement was checked at start-up
    a.startedAt = Clock::now();
    for (size_t i = 0; i < joined.size(); ++i) {
        Connection& c = *joined[i];
        c.held = false;
        c.player = static_cast<int>(i);
        reply(c, "WELCOME " + c.heldName + "\n");
    }
    std::string line = "arena: game started:";
    for (size_t i = 0; i < s.names.size(); ++i) {
        line += (i ? ", " : " ") + s.names[i] + " (" + kindName(s.kinds[i]) + ")";
    }
    say(a, line + "\n");
    writeReplay(a, replayHeader(a.game.front(), a.options.tickRate));
    writeReplay(a, replayFrame(a.game.front()));
    // The held requests after NAME are answered now, in order.
    for (Connection* c : joined) handleInput(a, *c);
}

// Closes the connections marked for it, and those done after end of stream.
void reap(Arena& a) {
    Game* g = running(a);
    for (Connection& c : a.connections) {
        const bool finished = c.peerClosed && pending(c) == 0;
        if (!c.drop && !finished) continue;
        close(c.fd);
        c.fd = -1;
        if (g != nullptr && c.player >= 0) g->players[c.player].connected = false;
    }
    std::erase_if(a.connections, [](const Connection& c) { return c.fd < 0; });

    if (g != nullptr && a.options.players > 0 && !gameOver(*g)) {
        const bool anyone = std::any_of(g->players.begin(), g->players.end(), [](const Player& p) {
            return p.kind == PlayerKind::Client && p.connected;
        });
        if (!anyone) endGame(*g, EndReason::Disconnected);
    }
}

timespec untilTime(Clock::time_point when) {
    const auto left = std::max(when - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// One turn of the loop: waits for sockets until `wake`, then serves them.
void serveOnce(Arena& a, Clock::time_point wake, const sigset_t& waitMask, bool acceptNew) {
    std::vector<pollfd> fds;
    fds.reserve(a.connections.size() + 1);
    fds.push_back({acceptNew ? a.listener : -1, POLLIN, 0});
    for (const Connection& c : a.connections) {
        short events = POLLRDHUP;
        if (!c.peerClosed && !(c.held && inputFull(c))) events |= POLLIN;
        if (pending(c) > 0) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
    }
    const timespec ts = untilTime(wake);
    const int rc = ppoll(fds.data(), fds.size(), &ts, &waitMask);
    if (rc < 0) return;  // EINTR: a signal; the caller looks at it

    if (fds[0].revents & POLLIN) acceptAll(a);
    // Accepted connections come after the polled ones; they are served next turn.
    for (size_t i = 1; i < fds.size(); ++i) {
        Connection& c = a.connections[i - 1];
        const short ev = fds[i].revents;
        if (ev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) readFrom(a, c);
        if (ev & POLLERR) c.drop = true;
        // A client that left while its NAME waited frees its place.
        if (c.held && c.peerClosed) c.drop = true;
    }
    for (Connection& c : a.connections) flush(c);
    reap(a);
}

void printResult(Arena& a) {
    Game& g = a.game.front();
    const double seconds = std::chrono::duration<double>(Clock::now() - a.startedAt).count();
    const nlohmann::json result = resultJson(g, seconds);
    say(a, resultSummary(g, seconds));
    std::fputs(jsonLine(result).c_str(), stdout);
    std::fflush(stdout);
    writeReplay(a, replayFrame(g));
    writeReplay(a, nlohmann::json{{"type", "result"}, {"result", result}});
}

// After the end: answers what was asked, sends it for a short while, closes.
void closeAll(Arena& a, const sigset_t& waitMask) {
    for (Connection& c : a.connections) {
        if (c.held) {
            c.held = false;
            c.lines.clear();
            c.queuedBytes = 0;
            reply(c, errorLine("game not started"));
        }
        handleInput(a, c);
        shutdown(c.fd, SHUT_RD);
        c.peerClosed = true;
    }
    const auto deadline = Clock::now() + kFinalFlush;
    while (!a.connections.empty() && Clock::now() < deadline && stopSignal == 0) {
        for (Connection& c : a.connections) flush(c);
        reap(a);
        if (a.connections.empty()) break;
        std::vector<pollfd> fds;
        for (const Connection& c : a.connections) fds.push_back({c.fd, POLLOUT, 0});
        const timespec ts = untilTime(deadline);
        ppoll(fds.data(), fds.size(), &ts, &waitMask);
    }
    for (Connection& c : a.connections) close(c.fd);
    a.connections.clear();
}

}  // namespace

int runArena(const Options& options) {
    Arena a;
    a.options = options;
    a.quiet = options.quiet;

    const uint64_t seed = options.seed ? *options.seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    a.setup.seed = seed;
    a.setup.clouds = options.clouds;
    a.setup.stormVapor = options.stormVapor;
    a.setup.cloudVaporMin = options.cloudVaporMin;
    a.setup.cloudVaporMax = options.cloudVaporMax;
    a.setup.maxTicks = options.maxTicks;
    // Same player count as the real start, so the same placement.
    a.setup.names.assign(static_cast<size_t>(options.players) + options.bots.size(), "x");
    a.setup.kinds.assign(a.setup.names.size(), PlayerKind::Client);
    if (!startGame(a.setup)) {
        std::fprintf(stderr, "arena: %d rainclouds do not fit in the field without overlapping; "
                     "use fewer --clouds\n", options.clouds);
        return kExitBadArguments;
    }

    if (!options.replayPath.empty()) {
        a.replay.open(options.replayPath, std::ios::out | std::ios::trunc);
        if (!a.replay) {
            std::fprintf(stderr, "arena: cannot write the replay file %s: %s\n",
                         options.replayPath.c_str(), std::strerror(errno));
            return kExitBadArguments;
        }
    }

    int code = kExitFailure;
    std::string where;
    a.listener = openListener(options, where, code);
    if (a.listener < 0) return code;

    // Signals are blocked except while waiting in ppoll, so none is missed.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    say(a, "arena: listening on " + where + ", seed " + std::to_string(seed) + ", waiting for " +
               std::to_string(options.players) + " client(s)\n");

    // Waiting for the clients.
    const auto joinStart = Clock::now();
    const auto joinDeadline = options.joinTimeout > 0
        ? joinStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.joinTimeout))
        : Clock::time_point::max();
    while (heldCount(a) < options.players) {
        if (stopSignal != 0 || Clock::now() >= joinDeadline) {
            std::fprintf(stderr, "arena: %s: %d of %d client(s) joined\n",
                         stopSignal != 0 ? "stopped before the game started" : "join timeout",
                         heldCount(a), options.players);
            closeAll(a, waitMask);
            close(a.listener);
            return stopSignal != 0 ? kExitFailure : kExitNoPlayers;
        }
        serveOnce(a, std::min(joinDeadline, Clock::now() + std::chrono::seconds(1)), waitMask, true);
    }
    startPlay(a);
    Game& g = a.game.front();

    // Playing in real time.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.tickRate));
    auto nextTick = Clock::now() + period;
    auto nextProgress = Clock::now() + kProgressEvery;
    if (g.players.empty() || a.options.players == 0) {
        // Nothing to wait for from clients.
    }
    while (!gameOver(g)) {
        if (stopSignal != 0) {
            std::fprintf(stderr, "arena: stopped by signal %d\n", static_cast<int>(stopSignal));
            endGame(g, EndReason::Interrupted);
            break;
        }
        serveOnce(a, std::min(nextTick, nextProgress), waitMask, true);
        const auto now = Clock::now();
        for (int i = 0; i < kMaxCatchUpTicks && now >= nextTick && !gameOver(g); ++i) {
            moveBots(g);
            advanceGame(g);
            if (g.world.tick % kReplayEvery == 0) writeReplay(a, replayFrame(g));
            nextTick += period;
        }
        if (now >= nextTick) nextTick = now + period;  // a long stall: do not race to catch up
        if (now >= nextProgress) {
            say(a, progressLine(g));
            nextProgress = now + kProgressEvery;
        }
    }
    closeAll(a, waitMask);
    close(a.listener);
    printResult(a);
    a.replay.close();
    return stopSignal != 0 ? kExitFailure : kExitPlayed;
}
