#include "arena/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arena/bots.h"
#include "arena/client_log.h"
#include "arena/connection.h"
#include "arena/event_loop.h"
#include "arena/events.h"
#include "arena/exit_codes.h"
#include "arena/game.h"
#include "arena/listener.h"
#include "arena/output_file.h"
#include "arena/protocol.h"
#include "arena/replay_html.h"
#include "arena/report.h"
#include "arena/view.h"

namespace arena {

namespace {

constexpr size_t kReadChunk = 64 << 10;           // bytes read from one client per turn
constexpr size_t kRepliesPerTurn = 16;            // requests answered per client per turn
constexpr size_t kReplyBytesPerTurn = 64 << 10;   // reply bytes formatted per client per turn
constexpr size_t kMaxUnreadWhileFull = 64 << 10;  // unread reply bytes that, with a full input, drop a client
constexpr int kReplayEvery = 5;                   // ticks between two replay frames
constexpr int kComputeChunk = 250;                // ticks computed at once between two turns of serving
constexpr auto kComputeServeTime = std::chrono::milliseconds(2);  // serving time per turn while computing
constexpr auto kProgressEvery = std::chrono::seconds(5);
constexpr auto kFinalFlush = std::chrono::seconds(2);
constexpr auto kQuietAfterEnd = std::chrono::milliseconds(250);  // after the end: silence that closes a client

// A byte count in whole KiB for messages: "64 KiB".
std::string kibText(size_t bytes) {
    return std::to_string(bytes >> 10) + " KiB";
}

// The running server: connections, the game once started, the outputs.
struct Arena {
    Options options;
    Listener listener;
    EventLoop loop;
    std::vector<Connection> connections;
    Game start;                 // the start placed before anyone joins; its client seats are named at the start
    std::optional<Game> game;   // empty until the game starts
    uint64_t nextSerial = 0;    // next NAME's place in the joining order
    size_t firstServed = 0;     // round-robin: the client served first next turn
    uint64_t worldVersion = 0;  // counts changes of the world (ticks, accepted winds)
    uint64_t linesVersion = std::numeric_limits<uint64_t>::max();  // version `lines` were made for
    StateLines lines;                                              // the state's lines, shared by every GET_STATE reply
    OutputFile replay;                                             // --replay; not open without it
    bool pageReplay = false;  // the replay is an HTML page, written at the end from `page`
    ReplayLog page;           // the replay lines kept for the page
    OutputFile result;        // the result line on standard output
    Clock::time_point startedAt;
    Clock::time_point endedAt;  // when the game ended, for the result's seconds
    bool closing = false;       // the game is over: new requests get "game is over", INFO is still answered
    ClientLogs logs;            // --client-log
    EventChannel events;        // --events; not open without it
    size_t lossesTold = 0;      // of logs.losses, those told on the events channel

    // --lockstep: the winds accepted since the last tick, per seat, blown at
    // the next tick in seat order so that the order the clients' lines
    // arrived in changes nothing; per seat the world as that client sees it
    // meanwhile (the last tick with its own winds blown), made on its first
    // wind; and when the world reached its tick, for --step-timeout.
    std::vector<std::vector<std::pair<double, double>>> pendingWinds;
    std::vector<std::optional<Game>> ownViews;
    Clock::time_point tickSince;
};

// ---- Serving the connections: what every phase shares.

void say(const Arena& a, const std::string& line) {
    if (!a.options.quiet) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

// The seats the clients take at the start, in the order they joined: every
// seat of the placed start that no built-in bot holds.
std::vector<size_t> clientSeats(const Game& g) {
    std::vector<size_t> seats;
    for (size_t i = 0; i < g.players.size(); ++i) {
        if (g.players[i].kind == PlayerKind::Client) seats.push_back(i);
    }
    return seats;
}

// Tells on the events channel the client logs lost since the last call.
void tellLostLogs(Arena& a) {
    for (; a.lossesTold < a.logs.losses.size(); ++a.lossesTold) {
        writeEvent(a.events, "output_lost", {{"output", "client_log"}, {"message", a.logs.losses[a.lossesTold]}});
    }
}

// Clients whose NAME waits for the start. One that left while waiting is
// marked to be dropped at once, so it no longer counts.
int heldCount(const Arena& a) {
    int n = 0;
    for (const Connection& c : a.connections) {
        if (c.held && !c.drop) ++n;
    }
    return n;
}

// "(k of n)": k clients waiting now, n awaited. Formatted in a buffer: GCC 12
// at -O3 warns (-Wrestrict, wrongly) about "(" + std::string here.
std::string seatCount(const Arena& a, int waiting) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%d of %d)", waiting, a.options.players);
    return buf;
}

// The client log's line for the tick the arena is at ("-" before the start).
void logLines(Arena& a, Connection& c, char mark, std::string_view text, bool last = false) {
    writeClientLog(a.logs, c, a.game ? a.game->world.tick : -1, mark, text, last);
}

void reply(Arena& a, Connection& c, std::string_view text) {
    if (!c.drop) logLines(a, c, '>', text);
    // A seated client's errors while the game runs are counted for its
    // summary; "game is over" after the end is no fault of the client.
    if (a.game && c.player >= 0 && !a.closing && !c.drop && text.rfind("ERROR ", 0) == 0) {
        ++a.game->players[static_cast<size_t>(c.player)].errors;
    }
    queueReply(c, text);
}

// The clients whose NAME waits for the start, in the order they sent it.
// One whose stream ended while it waited was marked to be dropped at once
// (serveTurn, handleLine), so it is not among them.
std::vector<Connection*> waitingClients(Arena& a) {
    std::vector<Connection*> waiting;
    for (Connection& c : a.connections) {
        if (c.held && !c.drop && !c.peerClosed) waiting.push_back(&c);
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Connection* l, const Connection* r) { return l->joinSerial < r->joinSerial; });
    return waiting;
}

// The INFO facts before the start: the clients waiting so far in NAME order,
// then the built-in bots of the placed start.
InfoFacts joiningInfo(Arena& a) {
    std::vector<std::string> names;
    for (const Connection* c : waitingClients(a)) names.push_back(c->heldName);
    return gameInfo(a.start, a.options.tickRate, -1, &names);
}

const StateLines& currentLines(Arena& a) {
    if (a.linesVersion != a.worldVersion) {
        a.lines = stateLines(*a.game);
        a.linesVersion = a.worldVersion;
    }
    return a.lines;
}

// A wind in a lockstep game: judged against the world as this client sees
// it (its own winds since the last tick blown), which is the world its wind
// meets at the next tick, since another storm's wind changes only that storm
// and adds a raincloud behind every own one. Counted at once, blown at the
// next tick.
std::string lockstepWind(Arena& a, Connection& c, Game& g, double wx, double wy) {
    const size_t seat = static_cast<size_t>(c.player);
    std::optional<Game>& view = a.ownViews[seat];
    if (!view) view = g;
    Player& p = g.players[seat];
    ++p.commands;
    if (playerWind(*view, c.player, wx, wy)) {
        a.pendingWinds[seat].emplace_back(wx, wy);
        reply(a, c, "OK\n");
        return {};
    }
    ++p.refused;
    reply(a, c, "REFUSED\n");
    return windRefusal(*view, c.player, wx, wy);
}

// Answers one complete request line. Returns, for the client log, why the
// reply is a REFUSED or an ERROR (empty otherwise).
std::string handleLine(Arena& a, Connection& c, std::string_view line) {
    const Request r = a.options.lockstep ? parseLockstepRequest(line) : parseRequest(line);
    Game* g = a.game ? &*a.game : nullptr;
    if (a.closing && r.kind != RequestKind::Info && r.kind != RequestKind::Invalid) {
        reply(a, c, errorLine("game is over"));
        return "game over: the request came after the end";
    }
    switch (r.kind) {
        case RequestKind::Invalid: reply(a, c, r.error + "\n"); return r.why;
        case RequestKind::Name:
            if (c.player >= 0 || c.held) {
                reply(a, c, errorLine("NAME already sent"));
                return "NAME already sent";
            } else if (g != nullptr) {
                reply(a, c, errorLine(gameOver(*g) ? "game is over" : "game is full"));
                return gameOver(*g) ? "game over" : "game is full: it started without this client";
            } else if (heldCount(a) >= a.options.players) {
                reply(a, c, errorLine("game is full"));  // the start is due this turn
                return "game is full: every place is taken";
            } else {
                c.held = true;
                c.heldName = r.name;
                c.joinSerial = a.nextSerial++;
                say(a, "arena: joined: " + c.heldName + " " + seatCount(a, heldCount(a)) + "\n");
                // The seat it takes if no one waiting leaves before the start.
                writeEvent(a.events, "joined",
                           {{"name", c.heldName},
                            {"seat", clientSeats(a.start)[static_cast<size_t>(heldCount(a) - 1)]},
                            {"waiting", heldCount(a)},
                            {"players", a.options.players},
                            {"port", c.peerPort}});
                nameClientLog(c);
                logLines(
                    a, c, '#',
                    "joined as " + c.heldName + " " + seatCount(a, heldCount(a)) + "; WELCOME waits for the start");
                // Its stream had already ended: it has left again and frees its place.
                if (c.peerClosed) c.drop = true;
            }
            return {};
        case RequestKind::GetState:
            if (c.player < 0 || g == nullptr) {
                reply(a, c, errorLine("send NAME first"));
                return "send NAME first: GET_STATE before joining";
            }
            if (a.options.lockstep && a.ownViews[static_cast<size_t>(c.player)]) {
                reply(a, c, stateBlock(*a.ownViews[static_cast<size_t>(c.player)], c.player));
            } else {
                reply(a, c, stateBlock(currentLines(a), c.player));
            }
            return {};
        case RequestKind::Wind:
            if (c.player < 0 || g == nullptr) {
                reply(a, c, errorLine("send NAME first"));
                return "send NAME first: WIND before joining";
            }
            if (a.options.lockstep) return lockstepWind(a, c, *g, r.wx, r.wy);
            if (playerWind(*g, c.player, r.wx, r.wy)) {
                ++a.worldVersion;
                reply(a, c, "OK\n");
                return {};
            }
            reply(a, c, "REFUSED\n");
            return windRefusal(*g, c.player, r.wx, r.wy);  // the refused wind changed nothing
        case RequestKind::Step:
            if (c.player < 0 || g == nullptr) {
                reply(a, c, errorLine("send NAME first"));
                return "send NAME first: STEP before joining";
            }
            if (r.tick <= g->world.tick) {
                reply(a, c, errorLine("tick already reached"));
                return "tick already reached: STEP " + std::to_string(r.tick) + " while the world is at tick " +
                       std::to_string(g->world.tick) + "; nothing released";
            }
            c.stepTarget = r.tick;
            c.awaitingTick = true;  // answered once the world is there (answerSteps)
            return {};
        case RequestKind::Info:
            reply(a, c, infoLine(g != nullptr ? gameInfo(*g, a.options.tickRate, c.player) : joiningInfo(a)));
            return {};
    }
    return {};
}

// Answers the waiting lines in order, at most `maxReplies` of them and until
// `maxBytes` of replies were added; stops at a held NAME.
void answerLines(Arena& a, Connection& c, size_t maxReplies, size_t maxBytes) {
    const size_t start = c.out.size();
    for (size_t n = 0; n < maxReplies && !c.held && !c.awaitingTick && !c.drop && !c.input.lines.empty() &&
                       c.out.size() - start < maxBytes;
         ++n) {
        const PendingLine next = nextLine(c.input);
        std::string why;
        if (next.tooLong) {
            logLines(a, c, '<', "(a line longer than " + std::to_string(kMaxLine) + " bytes)");
            reply(a, c, errorLine("line too long"));
            why = "line too long: more than " + std::to_string(kMaxLine) + " bytes before its line feed";
        } else {
            logLines(a, c, '<', next.text);
            why = handleLine(a, c, next.text);
        }
        if (!why.empty()) logLines(a, c, '#', why);
    }
}

bool answerable(const Connection& c) {
    return !c.held && !c.awaitingTick && !c.drop && !c.input.lines.empty();
}

// Answers every client's waiting requests within its budget for one turn,
// round-robin from a different client each turn, and no longer than up to
// the deadline (the next tick): a greedy client delays only itself.
void serveRequests(Arena& a, Clock::time_point deadline) {
    const size_t n = a.connections.size();
    if (n == 0) return;
    const size_t first = a.firstServed++ % n;
    for (size_t k = 0; k < n; ++k) {
        if (k > 0 && Clock::now() >= deadline) break;
        answerLines(a, a.connections[(first + k) % n], kRepliesPerTurn, kReplyBytesPerTurn);
    }
}

void writeReplay(Arena& a, const nlohmann::json& line) {
    if (a.pageReplay)
        addReplayLine(a.page, line);  // the arena's own lines are always well-formed
    else if (a.replay.file != nullptr)
        writeOutput(a.replay, jsonLine(line));
}

// A client gone before the start, `waiting` clients waiting after it left.
void sayLeftEarly(Arena& a, const std::string& name, int waiting) {
    say(a, "arena: left before the start: " + name + " " + seatCount(a, waiting) + "\n");
    writeEvent(a.events, "left", {{"name", name}, {"waiting", waiting}, {"players", a.options.players}});
}

// Notes the players who left, and closes the connections marked for it and
// those done after end of stream. A player has left once it can send
// nothing more: dropped, or its stream ended and every request it sent is
// answered (what is still unsent only has to be delivered). Its storm stays
// in the game. A client that leaves before the start frees its place.
void reap(Arena& a) {
    Game* g = a.game ? &*a.game : nullptr;
    if (g != nullptr) {
        for (const Connection& c : a.connections) {
            if (c.player < 0 || !(c.drop || (c.peerClosed && c.input.lines.empty()))) continue;
            Player& p = g->players[static_cast<size_t>(c.player)];
            if (p.connected && !gameOver(*g) && c.drop) p.dropped = c.dropWhy;
            leaveGame(*g, c.player);
        }
    }
    std::vector<std::string> leftWaiting;
    std::erase_if(a.connections, [&a, g, &leftWaiting](Connection& c) {
        const bool finished = c.peerClosed && pending(c) == 0 && (c.held || c.input.lines.empty());
        if (!c.drop && !finished) return false;
        if (g == nullptr && c.held) leftWaiting.push_back(c.heldName);
        std::string how = "connection closed";
        if (c.drop && !c.dropWhy.empty()) {
            how += c.dropWhy.rfind("it stopped", 0) == 0 ? ": dropped: " + c.dropWhy : ": " + c.dropWhy;
        } else if (c.peerClosed && !a.closing) {
            how += " by the client";
        }
        logLines(a, c, '#', how, true);
        closeClientLog(a.logs, c);
        return true;  // the record closes its socket
    });
    // Told one after another, as if they had left in this order.
    const int waiting = heldCount(a);
    for (size_t i = 0; i < leftWaiting.size(); ++i) {
        const int k = waiting + static_cast<int>(leftWaiting.size() - 1 - i);
        sayLeftEarly(a, leftWaiting[i], k);
    }
}

// A client that sent more requests while its NAME waits than are taken in:
// told so and closed; its place is free again.
void refuseFlood(Arena& a, Connection& c) {
    c.held = false;
    c.input = LineReader{};
    logLines(a, c, '#', "more than " + kibText(kMaxQueuedInput) + " of requests while NAME waits for the start");
    reply(a, c, errorLine("too many requests"));
    sayLeftEarly(a, c.heldName, heldCount(a));
    closeGently(c);
}

// The pending error of a socket that reported one, in words.
std::string socketError(const Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) return "a socket error";
    return std::strerror(error);
}

// Waits for sockets until `wake` (not at all while requests wait for an
// answer) and reads what arrived: the one poll-and-read of the join, the
// play and the end. Slot 0 is the listener when `acceptNew` (its events are
// the caller's). False when a signal ended the wait: nothing was read.
bool pollAndRead(Arena& a, Clock::time_point wake, bool acceptNew) {
    EventLoop& loop = a.loop;
    beginTurn(loop);
    watch(loop, acceptNew ? a.listener.socket.fd : -1, POLLIN);
    bool work = false;
    for (const Connection& c : a.connections) {
        short events = 0;
        if (!c.peerClosed && !inputFull(c.input)) {
            events |= POLLIN;
        } else if (c.held && !c.peerClosed) {
            // Nothing more is read while its NAME waits, but its departure
            // must still be seen: it frees its place.
            events |= POLLRDHUP;
        }
        if (pending(c) > 0) events |= POLLOUT;
        watch(loop, c.socket.fd, events);
        work = work || answerable(c);
    }
    if (!waitForEvents(loop, work ? Clock::now() : wake)) return false;

    // Slot i + 1 is connections[i].
    const size_t polled = a.connections.size();
    for (size_t i = 0; i < polled; ++i) {
        Connection& c = a.connections[i];
        const short ev = fired(loop, i + 1);
        const bool reading = (loop.polled[i + 1].events & POLLIN) != 0;
        if (ev & POLLERR) {
            dropConnection(c, "its connection broke: " + socketError(c));
        } else if (reading && (ev & (POLLIN | POLLRDHUP | POLLHUP))) {
            if (readSome(c, kReadChunk) > 0) c.lastHeard = Clock::now();
        } else if (ev & (POLLRDHUP | POLLHUP)) {
            // Gone while nothing more was read from it. A held client frees
            // its place; one that hung up completely gets no more replies.
            if (c.held || (ev & POLLHUP)) c.drop = true;
        }
        // A client that left while its NAME waited frees its place.
        if (c.held && c.peerClosed) c.drop = true;
        // Nothing more would be read while its NAME waits, so its departure
        // behind the unread requests would never be seen and it would keep
        // its place: so many requests before the start are an error.
        if (c.held && !c.drop && inputFull(c.input)) refuseFlood(a, c);
    }
    return true;
}

// One turn of the join and the play: reads (pollAndRead), accepts new
// connections, answers until `deadline`, sends. Those accepted are served
// from the next turn on.
void serveTurn(Arena& a, Clock::time_point wake, Clock::time_point deadline, bool acceptNew) {
    if (!pollAndRead(a, wake, acceptNew)) return;  // a signal; the caller looks at it
    EventLoop& loop = a.loop;
    if (fired(loop, 0) & POLLIN) {
        acceptWaiting(a.listener, a.connections, kMaxConnections);
        openClientLogs(a.logs, a.connections, a.game ? a.game->world.tick : -1);
    }
    serveRequests(a, deadline);
    for (Connection& c : a.connections) {
        flushSome(c);
        // A full input's worth of requests waits while its replies are not
        // read: a client that stopped reading. Waiting for it would stall
        // both directions of the connection (neither side's window opens).
        if (!c.held && inputFull(c.input) && unread(c) >= kMaxUnreadWhileFull) {
            dropConnection(c, "it stopped reading: " + kibText(kMaxQueuedInput) + " of its requests waited while " +
                                  kibText(kMaxUnreadWhileFull) + " of its replies were unread");
        }
    }
    reap(a);
    tellLostLogs(a);
}

// ---- The start-up and the join: the start is placed, the clients join,
// the game starts.

// The built-in bots' names: kind and a count per kind ("greedy-1").
std::vector<std::string> botNames(const std::vector<PlayerKind>& bots) {
    std::vector<std::string> names;
    std::array<int, std::size(kPlayerKinds)> counts{};
    for (PlayerKind k : bots) {
        const int n = ++counts[static_cast<size_t>(k)];
        names.push_back(std::string(kindName(k)) + "-" + std::to_string(n));
    }
    return names;
}

// A refusal at start-up: "arena: <message>" on stderr and the event
// "refused" naming the problem. Returns the exit code.
int refuse(Arena& a, int code, const std::string& problem, const std::string& message) {
    std::fprintf(stderr, "arena: %s\n", message.c_str());
    writeEvent(a.events, "refused", {{"exit", code}, {"problem", problem}, {"message", message}});
    return code;
}

// Start-up: places the start, opens the outputs and the listener and says
// where it listens. Returns the exit code to stop with, or nothing.
std::optional<int> openArena(Arena& a) {
    const Options& options = a.options;
    useStandardOutput(a.result);
    if (!options.eventsTarget.empty()) {
        if (const std::string problem = openEvents(a.events, options.eventsTarget); !problem.empty()) {
            std::fprintf(stderr, "arena: --events %s: %s\n", options.eventsTarget.c_str(), problem.c_str());
            return kExitBadArguments;
        }
    }

    // The start is placed once, before anyone joins (a start that cannot be
    // placed is refused at once): the client seats first, named when the
    // game starts, then the bots.
    GameSetup setup;
    setup.seed =
        options.seed ? *options.seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    setup.settings = options.game;
    setup.names.assign(static_cast<size_t>(options.players), std::string());
    setup.kinds.assign(setup.names.size(), PlayerKind::Client);
    const std::vector<std::string> bots = botNames(options.bots);
    if (options.botSeats.empty()) {
        setup.names.insert(setup.names.end(), bots.begin(), bots.end());
        setup.kinds.insert(setup.kinds.end(), options.bots.begin(), options.bots.end());
    } else {
        // --bot-seats: each bot at its own seat (checked to be distinct and
        // below the number of storms), the clients in the seats left.
        setup.names.resize(setup.names.size() + bots.size());
        setup.kinds.resize(setup.names.size(), PlayerKind::Client);
        for (size_t b = 0; b < bots.size(); ++b) {
            const auto seat = static_cast<size_t>(options.botSeats[b]);
            setup.names[seat] = bots[b];
            setup.kinds[seat] = options.bots[b];
        }
    }
    std::optional<Game> start = startGame(setup);
    if (!start) {
        return refuse(a, kExitBadArguments, "clouds",
                      std::to_string(options.game.clouds) +
                          " rainclouds do not fit in the field without overlapping; use fewer --clouds");
    }
    a.start = std::move(*start);

    if (!options.replayPath.empty() && !openOutput(a.replay, options.replayPath)) {
        return refuse(a, kExitBadArguments, "replay",
                      "cannot write the replay file " + options.replayPath + ": " + std::strerror(errno));
    }
    if (!options.replayPath.empty()) {
        a.pageReplay = isHtmlReplayPath(options.replayPath);
    }

    if (!options.clientLogDir.empty()) {
        if (const std::string problem = clientLogFolderProblem(options.clientLogDir); !problem.empty()) {
            return refuse(a, kExitBadArguments, "client_log", "--client-log " + options.clientLogDir + ": " + problem);
        }
    }

    std::variant<Listener, int> listening = openListener(options);
    if (const int* code = std::get_if<int>(&listening)) {
        writeEvent(a.events, "refused", {{"exit", *code}, {"problem", "listen"}});  // said on stderr already
        return *code;
    }
    a.listener = std::move(std::get<Listener>(listening));
    if (!setUpSignals(a.loop)) {
        writeEvent(a.events, "refused", {{"exit", kExitFailure}, {"problem", "signals"}});
        return kExitFailure;
    }

    say(a, "arena: listening on " + a.listener.where + ", seed " + std::to_string(a.start.seed) + ", waiting for " +
               std::to_string(options.players) + " client(s)\n");
    writeEvent(a.events, "listening",
               {{"address", a.listener.where},
                {"port", a.listener.port},
                {"seed", a.start.seed},
                {"players", options.players},
                {"lockstep", options.lockstep}});
    return std::nullopt;
}

void closeAll(Arena& a);  // the end, also of a join that failed

// The join: serves the connections until every client seat is taken.
// Returns the exit code to stop with when the join timed out or a stop
// signal came (the connections closed), or nothing.
std::optional<int> awaitClients(Arena& a) {
    const Options& options = a.options;
    const auto joinDeadline = options.joinTimeout > 0
                                  ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(options.joinTimeout))
                                  : Clock::time_point::max();
    while (heldCount(a) < options.players) {
        if (stopSignal != 0 || Clock::now() >= joinDeadline) {
            std::fprintf(stderr, "arena: %s: %d of %d client(s) joined\n",
                         stopSignal != 0 ? "stopped before the game started" : "join timeout", heldCount(a),
                         options.players);
            writeEvent(a.events, "no_game",
                       {{"exit", stopSignal != 0 ? kExitFailure : kExitNoPlayers},
                        {"reason", stopSignal != 0 ? "stopped" : "join_timeout"},
                        {"waiting", heldCount(a)},
                        {"players", options.players}});
            closeAll(a);
            return stopSignal != 0 ? kExitFailure : kExitNoPlayers;
        }
        const auto wake = std::min(joinDeadline, Clock::now() + std::chrono::seconds(1));
        serveTurn(a, wake, wake, true);
    }
    return std::nullopt;
}

// Starts the game with the clients whose NAME waits, in the order they sent
// it. Their requests after NAME are answered from the next turn on.
void startPlay(Arena& a) {
    // The join ends with every client seat taken: as many waiting clients
    // as the placed start has client seats, which they take in seat order
    // (the first seats, unless --bot-seats put bots among them).
    const std::vector<Connection*> joined = waitingClients(a);
    a.game = std::move(a.start);
    a.startedAt = Clock::now();
    const std::vector<size_t> seats = clientSeats(*a.game);
    for (size_t k = 0; k < joined.size() && k < seats.size(); ++k) {
        Connection& c = *joined[k];
        const size_t i = seats[k];
        c.held = false;
        c.player = static_cast<int>(i);
        a.game->players[i].name = c.heldName;
        a.game->players[i].port = c.peerPort;
        logLines(a, c, '#', "the game starts: seat " + std::to_string(i));
        reply(a, c, "WELCOME " + c.heldName + "\n");
    }
    std::string line = "arena: game started:";
    for (size_t i = 0; i < a.game->players.size(); ++i) {
        const Player& p = a.game->players[i];
        line += (i ? ", " : " ") + p.name + " (" + kindName(p.kind) + ")";
    }
    say(a, line + "\n");
    nlohmann::json players = nlohmann::json::array();
    for (size_t i = 0; i < a.game->players.size(); ++i) {
        const Player& p = a.game->players[i];
        players.push_back({{"seat", i},
                           {"name", p.name},
                           {"kind", kindName(p.kind)},
                           {"port", p.kind == PlayerKind::Client ? nlohmann::json(p.port) : nlohmann::json(nullptr)}});
    }
    writeEvent(a.events, "started", {{"players", players}});
    if (a.options.lockstep) {
        a.pendingWinds.assign(a.game->players.size(), {});
        a.ownViews.assign(a.game->players.size(), std::nullopt);
        a.tickSince = Clock::now();
    }
    nlohmann::json header = replayHeader(*a.game, a.options.tickRate);
    if (a.options.lockstep) header["lockstep"] = true;
    writeReplay(a, header);
    writeReplay(a, replayFrame(*a.game));
}

// ---- The play: tick by tick in real time, or at once without clients.

// One tick of the game: the bots blow, the world advances, and every
// kReplayEvery ticks a replay frame is written. The single place where the
// game moves on.
void stepTick(Arena& a, Game& g) {
    // A lockstep game's winds since the last tick, in seat order.
    for (size_t seat = 0; seat < a.pendingWinds.size(); ++seat) {
        for (const auto& [wx, wy] : a.pendingWinds[seat]) blowPlayerWind(g, static_cast<int>(seat), wx, wy);
        a.pendingWinds[seat].clear();
        a.ownViews[seat].reset();
    }
    moveBots(g);
    advanceGame(g);
    ++a.worldVersion;
    if (g.world.tick % kReplayEvery == 0) writeReplay(a, replayFrame(g));
}

// Whether the rest of the game is computed as fast as the machine goes: no
// client is connected (or there never was one), nobody watches in the live
// view, and a tick limit bounds the run.
bool computeAtOnce(const Arena& a, const Game& g) {
    return !a.options.view && g.maxTicks > 0 && !anyClientConnected(g);
}

// A chunk of ticks computed at once. The sockets are served first without
// waiting, so that new connections get their replies and a stop signal is
// seen between two chunks; replay frames are written as in real time.
void computeChunk(Arena& a, Game& g) {
    const auto now = Clock::now();
    serveTurn(a, now, now + kComputeServeTime, true);
    for (int n = 0; n < kComputeChunk && !gameOver(g); ++n) stepTick(a, g);
}

// ---- Lockstep: a tick passes once every client released it.

// Whether every connected client let the world past its tick. One that
// has left no longer counts; its accepted winds are still blown.
bool tickReleased(const Arena& a, const Game& g) {
    for (const Connection& c : a.connections) {
        if (c.player < 0 || c.drop || !g.players[static_cast<size_t>(c.player)].connected) continue;
        if (c.stepTarget <= g.world.tick) return false;
    }
    return true;
}

// Answers the STEPs whose tick the world has reached (or every one once the
// game is over, with the tick it ended at).
void answerSteps(Arena& a, const Game& g) {
    for (Connection& c : a.connections) {
        if (!c.awaitingTick || (c.stepTarget > g.world.tick && !gameOver(g))) continue;
        c.awaitingTick = false;
        if (!c.drop) reply(a, c, "TICK " + std::to_string(g.world.tick) + "\n");
    }
}

// Drops every client that held the current tick longer than --step-timeout,
// as one that stopped reading is dropped: its storm drifts on.
void dropStalled(Arena& a, const Game& g) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", a.options.stepTimeout);
    for (Connection& c : a.connections) {
        if (c.player < 0 || c.drop || c.stepTarget > g.world.tick) continue;
        dropConnection(
            c, "it stopped stepping: tick " + std::to_string(g.world.tick) + " not released within " + seconds + " s");
    }
}

// One turn of a lockstep game: the clients are served (at once when the
// tick is released, else until a request comes or the time-out passes),
// then the world moves one tick if every client released it.
void lockstepTurn(Arena& a, Game& g, View& view) {
    const auto timeout =
        a.tickSince + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.options.stepTimeout));
    if (Clock::now() >= timeout) dropStalled(a, g);
    const auto now = Clock::now();
    const auto wake = tickReleased(a, g) ? now : std::min(timeout, now + kProgressEvery);
    serveTurn(a, wake, Clock::time_point::max(), true);
    if (stopSignal != 0 || !tickReleased(a, g)) return;
    stepTick(a, g);
    a.tickSince = Clock::now();
    answerSteps(a, g);
    updateView(view, g,
               a.tickSince + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(1.0 / a.options.tickRate)));
}

// The play, to the end of the game: in real time, the clock first and the
// clients served in what is left, until no client is connected; then the
// rest is computed at once. A stop signal ends the game.
void playGame(Arena& a, View& view) {
    Game& g = *a.game;
    TickClock ticks = startTicks(a.options.tickRate, Clock::now());
    auto nextProgress = Clock::now() + kProgressEvery;
    bool atOnce = false;  // no client left: the rest is computed without waiting for the clock
    while (!gameOver(g)) {
        if (stopSignal != 0) {
            std::fprintf(stderr, "arena: stopped by signal %d\n", static_cast<int>(stopSignal));
            endGame(g, EndReason::Interrupted);
            break;
        }
        if (!atOnce && computeAtOnce(a, g)) {
            // Nobody can join any more, so this holds to the end.
            atOnce = true;
            say(a, "arena: no client connected at tick " + std::to_string(g.world.tick) +
                       ": computing the rest of the game at once\n");
        }
        if (atOnce) {
            computeChunk(a, g);
            continue;
        }
        if (a.options.lockstep && anyClientConnected(g)) {
            lockstepTurn(a, g, view);
            if (Clock::now() >= nextProgress) {
                say(a, progressLine(g));
                nextProgress = Clock::now() + kProgressEvery;
            }
            continue;
        }
        serveTurn(a, std::min(ticks.next, nextProgress), ticks.next, true);
        const auto now = Clock::now();
        for (int due = takeDueTicks(ticks, now); due > 0 && !gameOver(g); --due) stepTick(a, g);
        updateView(view, g, ticks.next);
        if (now >= nextProgress) {
            say(a, progressLine(g));
            nextProgress = now + kProgressEvery;
        }
    }
}

// ---- The end: the last requests are answered, the connections closed,
// the replay and the result written.

// Completes the replay and moves it into place before the result line
// appears, so that whoever waits for that line finds the replay whole.
// Returns whether the replay was kept (true without one).
bool printResult(Arena& a) {
    Game& g = *a.game;
    const double seconds = std::chrono::duration<double>(a.endedAt - a.startedAt).count();
    nlohmann::json result = resultJson(g, seconds);
    writeReplay(a, replayFrame(g));
    if (a.options.lockstep) {
        // A lockstep replay holds only what the seed, the bots and their
        // settings decide: no wall-clock time, no ports of this machine.
        nlohmann::json kept = result;
        kept.erase("seconds");
        for (nlohmann::json& p : kept["players"]) p["port"] = nullptr;
        writeReplay(a, nlohmann::json{{"type", "result"}, {"result", kept}});
        result["lockstep"] = true;
        result["step_timeout"] = a.options.stepTimeout;
    } else {
        writeReplay(a, nlohmann::json{{"type", "result"}, {"result", result}});
    }
    if (a.pageReplay && a.replay.file != nullptr) writeReplayPage(a.page, a.replay);
    // A stopped game's replay never replaces an earlier file.
    const bool replayKept = commitOutput(a.replay, stopSignal == 0);
    if (a.replay.lost) writeEvent(a.events, "output_lost", {{"output", "replay"}, {"message", a.replay.lostWhy}});
    say(a, resultSummary(g, seconds));
    writeOutput(a.result, jsonLine(result));
    writeEvent(a.events, "result", {{"result", result}});
    return replayKept;
}

// After the end: answers every request received, against the final world;
// a NAME still waiting is told the game did not start. Without a game (the
// join failed, a stop signal) nothing more is read.
void answerReceived(Arena& a) {
    if (a.game) answerSteps(a, *a.game);
    for (Connection& c : a.connections) {
        if (c.held) {
            c.held = false;
            c.input.lines.clear();
            c.input.queuedBytes = 0;
            reply(a, c, errorLine("game not started"));
        }
        answerLines(a, c, std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max());
        c.input.lines.clear();
        c.lastHeard = a.endedAt;
        if (!a.game) {
            // Nothing more is read; a failure here only means the peer is gone.
            (void)!shutdown(c.socket.fd, SHUT_RD);
            c.peerClosed = true;
        }
    }
}

// After a game, for up to kFinalFlush: later requests get "ERROR game is
// over" (INFO is still answered), and a client is closed once it closed, or
// all its replies are sent and it was quiet for kQuietAfterEnd. Nothing new
// is accepted; a stop signal ends it.
void serveAfterEnd(Arena& a) {
    const auto deadline = Clock::now() + kFinalFlush;
    while (!a.connections.empty() && Clock::now() < deadline && stopSignal == 0) {
        const auto now = Clock::now();
        for (Connection& c : a.connections) {
            flushSome(c);
            if (!c.drop && pending(c) == 0 && c.input.lines.empty() && now - c.lastHeard >= kQuietAfterEnd) {
                logLines(a, c, '#', "quiet after the end of the game");
                closeGently(c);
            }
        }
        reap(a);
        if (a.connections.empty()) break;
        // The replies to what a signal cut short are still answered; the
        // loop ends on the signal after them.
        pollAndRead(a, std::min(deadline, now + kQuietAfterEnd / 5), false);
        for (Connection& c : a.connections) answerLines(a, c, kRepliesPerTurn, kReplyBytesPerTurn);
    }
}

// The end of the connections: what was received is answered, the clients
// are served until they are done (serveAfterEnd) and every connection is
// closed gently (closeGently).
void closeAll(Arena& a) {
    a.endedAt = Clock::now();
    answerReceived(a);
    a.closing = a.game.has_value();
    serveAfterEnd(a);
    for (Connection& c : a.connections) {
        if (!c.drop) closeGently(c);
    }
    reap(a);
    a.connections.clear();
}

// The end of a played game: the connections are closed, then the replay
// and the result written. Returns the exit code.
int endArena(Arena& a, View& view) {
    writeEvent(a.events, "ended", {{"tick", a.game->world.tick}, {"reason", reasonName(a.game->reason)}});
    closeAll(a);
    tellLostLogs(a);
    const bool replayKept = printResult(a);
    const bool resultKept = closeOutput(a.result);
    if (!resultKept) writeEvent(a.events, "output_lost", {{"output", "result"}, {"message", a.result.lostWhy}});
    // Closed before the live view lingers: its reader has all it needs.
    const bool eventsKept = closeOutput(a.events.out);
    finishView(view, *a.game, a.options.viewLinger);
    if (stopSignal != 0) return kExitFailure;
    return replayKept && resultKept && eventsKept && !a.logs.lost ? kExitPlayed : kExitOutputLost;
}

}  // namespace

int runArena(const Options& options) {
    Arena a;
    a.options = options;
    a.logs.dir = options.clientLogDir;
    a.logs.limit = options.clientLogLimit;
    if (const std::optional<int> code = openArena(a)) return *code;
    if (const std::optional<int> code = awaitClients(a)) return *code;
    View view;
    if (options.view) view = openView("arena - seed " + std::to_string(a.start.seed), options.tickRate);
    startPlay(a);
    playGame(a, view);
    return endArena(a, view);
}

}  // namespace arena
