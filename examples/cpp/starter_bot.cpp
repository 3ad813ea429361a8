// A starter bot for the arena in plain C++ with POSIX sockets: no library of
// the project. The same simple strategy as the Python starter bot: flee the
// nearest larger storm that comes close, else chase the smaller body that
// pays best, and blow only when off course, at most every kBlowEvery ticks,
// never more than kSpend of the storm's vapor and never below strength 1.
// It stays connected until the arena closes the connection.
//
// Usage: starter-bot-cpp [--host HOST] [--port N] [--name NAME] [--verbose] [--lockstep]
// With --lockstep it plays in a lockstep arena (arena --lockstep): it
// releases every tick with STEP once it has looked at it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kSpeed = 4.0;         // wanted chasing speed, field units per 10 ticks
constexpr double kFleeSpeed = 5.5;     // wanted speed away from a danger
constexpr long kBlowEvery = 20;        // ticks between two winds at least
constexpr double kSpend = 0.05;        // largest share of the vapor one wind may cost
constexpr double kMinStrength = 1.05;  // winds below strength 1 are refused; keep clear of rounding
constexpr double kDanger = 200.0;      // a larger storm whose edge is this close is fled

// A storm or raincloud as the state block lists it.
struct Body {
    double x = 0, y = 0;    // centre, field units (origin top left, y grows downwards)
    double vx = 0, vy = 0;  // velocity, field units per 10 ticks
    double vapor = 0;       // mass; the radius is sqrt(vapor)
};

// One state block.
struct State {
    long tick = 0;             // the world's tick
    Body own;                  // our storm (vapor 0 once out of the game)
    std::vector<Body> storms;  // every other storm in the game
    std::vector<Body> clouds;  // every raincloud
};

// The connection and the bytes received but not yet returned as lines.
struct Link {
    int fd = -1;           // the socket
    std::string pending;   // received bytes after the last line returned
    bool verbose = false;  // print every line sent and received
};

bool sendLine(Link& link, const std::string& line) {
    if (link.verbose) std::printf("> %s\n", line.c_str());
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(link.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The next line without its line feed; nothing at the end of stream.
std::optional<std::string> readLine(Link& link) {
    for (;;) {
        const size_t end = link.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = link.pending.substr(0, end);
            link.pending.erase(0, end + 1);
            if (link.verbose) std::printf("< %s\n", line.c_str());
            return line;
        }
        char buf[4096];
        const ssize_t n = recv(link.fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        link.pending.append(buf, static_cast<size_t>(n));
    }
}

Body parseBody(std::istringstream& words) {
    Body b;
    words >> b.x >> b.y >> b.vx >> b.vy >> b.vapor;
    return b;
}

// Asks for the state; nothing once the game is over.
std::optional<State> getState(Link& link) {
    if (!sendLine(link, "GET_STATE")) return std::nullopt;
    State s;
    int you = 0;
    std::vector<Body> storms;
    for (;;) {
        const std::optional<std::string> line = readLine(link);
        if (!line || line->rfind("ERROR", 0) == 0) return std::nullopt;  // "ERROR game is over"
        std::istringstream words(*line);
        std::string key;
        words >> key;
        if (key == "BEGIN_STATE") {
            words >> s.tick;
        } else if (key == "YOU") {
            words >> you;
        } else if (key == "THUNDERSTORM") {
            storms.push_back(parseBody(words));
        } else if (key == "RAINCLOUD") {
            s.clouds.push_back(parseBody(words));
        } else if (key == "END_STATE") {
            break;
        }
    }
    if (you < 0 || you >= static_cast<int>(storms.size())) return std::nullopt;
    s.own = storms[you];
    storms.erase(storms.begin() + you);
    s.storms = storms;
    return s;
}

double gap(const Body& a, const Body& b) {
    return std::hypot(b.x - a.x, b.y - a.y) - std::sqrt(a.vapor) - std::sqrt(b.vapor);
}

// The velocity we want: away from the nearest larger storm close by, else
// towards where the best prey will be when we get there.
std::optional<std::pair<double, double>> wantedVelocity(const State& s) {
    const Body* threat = nullptr;
    for (const Body& b : s.storms) {
        if (b.vapor >= s.own.vapor && gap(s.own, b) < kDanger && (!threat || gap(s.own, b) < gap(s.own, *threat)))
            threat = &b;
    }
    double dx = 0, dy = 0, speed = kSpeed;
    if (threat != nullptr) {
        dx = s.own.x - threat->x;
        dy = s.own.y - threat->y;
        speed = kFleeSpeed;
    } else {
        const Body* target = nullptr;
        double best = 0;
        for (const std::vector<Body>* list : {&s.storms, &s.clouds}) {
            for (const Body& b : *list) {
                const double score = b.vapor / (std::max(gap(s.own, b), 0.0) + 30.0);
                if (b.vapor < s.own.vapor * 0.9 && score > best) {
                    best = score;
                    target = &b;
                }
            }
        }
        if (target == nullptr) return std::nullopt;
        const double ticks = 10.0 * std::max(gap(s.own, *target), 0.0) / kSpeed;
        dx = target->x + target->vx * ticks / 10.0 - s.own.x;
        dy = target->y + target->vy * ticks / 10.0 - s.own.y;
    }
    const double d = std::max(std::hypot(dx, dy), 1e-9);
    return std::make_pair(dx / d * speed, dy / d * speed);
}

// The wind that turns our velocity towards the wanted one, or nothing.
std::optional<std::pair<double, double>> chooseWind(const State& s) {
    const auto want = wantedVelocity(s);
    if (!want) return std::nullopt;
    const double dvx = want->first - s.own.vx, dvy = want->second - s.own.vy;
    if (std::hypot(dvx, dvy) < 0.5) return std::nullopt;  // on course: save the vapor
    // A wind w changes the velocity by w * 5 / sqrt(vapor left).
    const double wx = dvx * std::sqrt(s.own.vapor) / 5.0, wy = dvy * std::sqrt(s.own.vapor) / 5.0;
    const double strength = std::hypot(wx, wy);
    const double most = std::min(kSpend * s.own.vapor, 0.5 * s.own.vapor);  // never more than it can pay
    if (most < kMinStrength) return std::nullopt;
    const double scale = std::max(std::min(1.0, most / strength), kMinStrength / strength);
    return std::make_pair(wx * scale, wy * scale);
}

// Blows the wind chooseWind picks, if any; false once the game is over.
bool blow(Link& link, const State& s, long& lastBlow) {
    const auto wind = chooseWind(s);
    if (!wind) return true;
    char line[128];
    // %.17g keeps every digit: the arena sees the strength we computed.
    std::snprintf(line, sizeof line, "WIND %.17g %.17g", wind->first, wind->second);
    if (!sendLine(link, line)) return false;
    const std::optional<std::string> reply = readLine(link);
    if (!reply || reply->rfind("ERROR", 0) == 0) return false;
    lastBlow = s.tick;
    return true;
}

// Lockstep: lets the world advance to `tick`; false once the game is over
// (the arena answers a STEP past the end with the tick it ended at).
bool step(Link& link, long tick) {
    if (!sendLine(link, "STEP " + std::to_string(tick))) return false;
    const std::optional<std::string> reply = readLine(link);
    return reply && reply->rfind("TICK ", 0) == 0 && std::strtol(reply->c_str() + 5, nullptr, 10) >= tick;
}

int play(Link& link, const std::string& name, bool lockstep) {
    sendLine(link, "NAME " + name);
    const std::optional<std::string> welcome = readLine(link);  // waits for the start
    if (!welcome || welcome->rfind("WELCOME", 0) != 0) {
        std::fprintf(stderr, "not admitted: %s\n", welcome ? welcome->c_str() : "(connection closed)");
        return 1;
    }
    long lastTick = -1, lastBlow = -kBlowEvery;
    for (;;) {
        const std::optional<State> s = getState(link);
        if (!s) return 0;  // the game is over
        if (lockstep) {
            const bool in = s->own.vapor >= 1.0;
            if (in && s->tick - lastBlow >= kBlowEvery && !blow(link, *s, lastBlow)) return 0;
            // Out of the game nothing is left to look at: release every tick.
            if (!step(link, in ? s->tick + 1 : 1L << 40)) return 0;
            continue;
        }
        if (s->tick == lastTick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // wait for the next tick
            continue;
        }
        lastTick = s->tick;
        if (s->own.vapor < 1.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out: stay until the end
            continue;
        }
        if (s->tick - lastBlow < kBlowEvery) continue;
        if (!blow(link, *s, lastBlow)) return 0;
    }
}

// The port of a --port value: a whole number from 1 to 65535, nothing else
// (atoi would take "80x", wrap 99999 and overflow on longer numbers).
std::optional<int> parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// A name the arena shows as given: printable ASCII (it shows any other byte
// as '?', and a line break would end the request).
bool printableName(const std::string& name) {
    if (name.find_first_not_of(' ') == std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Connects to host:port (an address or a host name); the socket, or -1 with
// the reason in `why`.
int dial(const std::string& host, int port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked != 0) {
        why = gai_strerror(looked);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", name = "STARTER-CPP";
    int port = 1986;
    bool verbose = false, lockstep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--lockstep") {
            lockstep = true;
        } else if ((arg == "--host" || arg == "--port" || arg == "--name") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--host") host = value;
            if (arg == "--name") name = value;
            if (arg == "--port") {
                const std::optional<int> parsed = parsePort(value);
                if (!parsed) {
                    std::fprintf(stderr, "starter-bot-cpp: --port must be a whole number from 1 to 65535, got '%s'\n",
                                 value.c_str());
                    return 2;
                }
                port = *parsed;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--host ADDR] [--port N] [--name NAME] [--verbose] [--lockstep]\n",
                         argv[0]);
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!printableName(name)) {
        std::fprintf(stderr,
                     "starter-bot-cpp: --name needs a name of ASCII letters, digits, blanks and punctuation "
                     "(the arena shows other characters as '?')\n");
        return 2;
    }
    Link link;
    link.verbose = verbose;
    std::string why;
    link.fd = dial(host, port, why);
    if (link.fd < 0) {
        std::fprintf(stderr, "starter-bot-cpp: cannot connect to %s:%d: %s\n", host.c_str(), port, why.c_str());
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int code = play(link, name, lockstep);
    close(link.fd);
    return code;
}
