// arena-load: measures the arena under many clients. Starts the arena, joins
// a 10 ms asker (one GET_STATE every 10 ms, the latency measured) and N
// loaders, then for a while either keeps K GET_STATE in flight per loader
// (reading every reply) or, with --flood, has each loader send that many
// GET_STATE at once and never read. Prints the tick rate seen by the asker
// (mean and worst second), its latency p50/p99, replies per second and the
// arena's resident memory before and after. With --lockstep N it measures
// instead the ticks per second of a lockstep arena whose N clients release
// every tick at once (STEP), against real time's 70.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One client of the load.
struct Peer {
    int fd = -1;        // socket, -1 once closed
    std::string in;     // bytes received, not yet split into lines
    int inFlight = 0;   // GET_STATE sent and not answered
    long replies = 0;   // state blocks received
    bool gone = false;  // the arena closed the connection
    std::string out;    // flood bytes not yet sent
};

// Sends what the socket takes now of the flood; false once the arena closed it.
bool pushFlood(Peer& p) {
    while (!p.out.empty()) {
        const ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p.out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads what is there; returns the complete lines.
std::vector<std::string> readLines(Peer& p) {
    std::vector<std::string> lines;
    char buf[65536];
    while (true) {
        const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            p.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) p.gone = true;
        break;
    }
    size_t start = 0;
    for (size_t lf; (lf = p.in.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(p.in.substr(start, lf - start));
    }
    p.in.erase(0, start);
    return lines;
}

// Starts the arena with `args` (after --port 0) and returns its port, read
// from its listening event (arena --events), 0 when it did not start
// listening within 10 s. The events go to an in-memory file, which never
// fills as a pipe would; its terminal output is left unread.
int startArena(const std::string& path, const std::vector<std::string>& args, pid_t& pid) {
    int out[2];
    if (pipe(out) != 0) return 0;
    const int events = memfd_create("arena-events", 0);  // inherited by the arena
    if (events < 0) return 0;
    const std::string target = "fd:" + std::to_string(events);
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<const char*> argv = {path.c_str(), "--port", "0", "--events", target.c_str()};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(path.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    int port = 0;
    const std::string marker = "\"event\":\"listening\"";
    for (int waited = 0; port == 0 && waited < 1000 && waitpid(pid, nullptr, WNOHANG) == 0; ++waited) {
        char buf[4096];
        const ssize_t n = pread(events, buf, sizeof buf - 1, 0);
        const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        const size_t line = text.find(marker);
        const size_t at = line == std::string::npos ? line : text.find("\"port\":", line);
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 7);
        if (port == 0) usleep(10000);
    }
    close(events);
    return port;
}

// Reads from p until a line that starts with `prefix` came; false when the
// connection ended first or nothing came for 10 s. Lines after it in the
// same read are dropped: a lockstep client waits for one reply at a time.
bool awaitLine(Peer& p, const char* prefix, std::string* found = nullptr) {
    while (!p.gone) {
        pollfd f{p.fd, POLLIN, 0};
        if (poll(&f, 1, 10000) <= 0) return false;
        for (const std::string& line : readLines(p)) {
            if (line.rfind(prefix, 0) != 0) continue;
            if (found != nullptr) *found = line;
            return true;
        }
    }
    return false;
}

// --lockstep N: N clients that release every tick at once, for `duration`.
int measureLockstep(const std::string& arenaPath, int clients, double duration) {
    pid_t pid = -1;
    const int port = startArena(arenaPath,
                                {"--lockstep", "--players", std::to_string(clients), "--bots", "greedy,greedy",
                                 "--max-ticks", "100000000", "--join-timeout", "20", "--seed", "5"},
                                pid);
    if (port == 0) {
        std::fprintf(stderr, "arena-load: the arena did not start listening\n");
        return 1;
    }
    std::vector<Peer> peers(static_cast<size_t>(clients));
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i].fd = connectTo(port);
        if (peers[i].fd < 0 || !sendAll(peers[i].fd, "NAME p" + std::to_string(i) + "\n")) return 1;
    }
    for (Peer& p : peers) {
        if (!awaitLine(p, "WELCOME")) return 1;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    long tick = 0;
    bool ok = true;
    bool over = false;  // the game ended by its rules before the time was up
    while (ok && !over && Clock::now() < end) {
        const std::string step = "STEP " + std::to_string(tick + 1) + "\n";
        for (Peer& p : peers) ok = ok && sendAll(p.fd, step);
        for (Peer& p : peers) {
            std::string reply;
            ok = ok && awaitLine(p, "", &reply);
            // The game ends by its rules: TICK with the tick it ended at,
            // then "ERROR game is over".
            over = over || reply.rfind("TICK ", 0) != 0 || std::atol(reply.c_str() + 5) <= tick;
        }
        if (ok && !over) ++tick;
    }
    const double elapsed = seconds(Clock::now() - start);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    for (Peer& p : peers) close(p.fd);
    if (!ok) {
        std::fprintf(stderr, "arena-load: a client lost its connection at tick %ld\n", tick);
        return 1;
    }
    const double rate = static_cast<double>(tick) / elapsed;
    std::printf("lockstep clients %d, %.1f s%s: %ld ticks, %.0f ticks/s, %.0f times real time's 70/s\n", clients,
                elapsed, over ? " (the game ended)" : "", tick, rate, rate / 70.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"arena-load: the arena's tick rate, latency and memory under many clients"};
    std::string arenaPath = "build/arena/arena";
    int loaders = 62;
    int inFlight = 32;
    int flood = 0;
    double duration = 20;
    app.add_option("--arena", arenaPath, "the arena executable");
    app.add_option("--loaders", loaders,
                   "loading clients besides the 10 ms asker (0 to 62; one greedy bot makes 64 storms)")
        ->check(CLI::Range(0, 62));
    app.add_option("--in-flight", inFlight, "GET_STATE each loader keeps in flight")->check(CLI::Range(1, 1000));
    app.add_option("--flood", flood, "instead: GET_STATE each loader sends at once, never reading")
        ->check(CLI::Range(0, 1000000));
    app.add_option("--seconds", duration, "length of the measurement")->check(CLI::Range(1.0, 600.0));
    int lockstep = 0;
    app.add_option("--lockstep", lockstep,
                   "instead: the ticks per second of a lockstep arena with this many clients that release "
                   "every tick at once (1 to 62)")
        ->check(CLI::Range(1, 62));
    CLI11_PARSE(app, argc, argv);
    if (lockstep > 0) return measureLockstep(arenaPath, lockstep, duration);

    const std::string players = std::to_string(loaders + 1);
    pid_t pid = -1;
    const int port = startArena(
        arenaPath,
        {"--players", players, "--bots", "greedy", "--max-ticks", "0", "--join-timeout", "20", "--seed", "5"}, pid);
    if (port == 0) {
        std::fprintf(stderr, "arena-load: the arena did not start listening\n");
        return 1;
    }

    std::vector<Peer> peers(static_cast<size_t>(loaders) + 1);  // peers[0] is the asker
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i].fd = connectTo(port);
        if (peers[i].fd < 0 || !sendAll(peers[i].fd, "NAME p" + std::to_string(i) + "\n")) return 1;
        if (i == 0) usleep(20000);  // the asker joins first
    }
    for (Peer& p : peers) {
        for (bool welcome = false; !welcome && !p.gone;) {
            pollfd f{p.fd, POLLIN, 0};
            poll(&f, 1, 5000);
            for (const std::string& l : readLines(p)) welcome = welcome || l.rfind("WELCOME", 0) == 0;
        }
    }
    const long rssBefore = rssKiB(pid);

    const std::string ask = "GET_STATE\n";
    for (size_t i = 1; i < peers.size(); ++i) {
        Peer& p = peers[i];
        std::string burst;
        const int n = flood > 0 ? flood : inFlight;
        for (int k = 0; k < n; ++k) burst += ask;
        if (flood > 0) {
            int small = 4096;
            setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        p.inFlight = n;
        if (flood > 0) {
            p.out = burst;  // sent during the measurement, as fast as the arena takes it
        } else if (!sendAll(p.fd, burst)) {
            p.gone = true;
        }
    }

    std::vector<double> latencies;
    std::vector<std::pair<double, long>> ticks;  // (seconds since start, tick) per asker reply
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    auto nextAsk = start;
    Clock::time_point asked{};
    long tick = -1;
    long loaderReplies = 0;
    while (Clock::now() < end) {
        Peer& asker = peers[0];
        if (asker.inFlight == 0 && Clock::now() >= nextAsk) {
            asked = Clock::now();
            if (!sendAll(asker.fd, ask)) break;
            asker.inFlight = 1;
            nextAsk = asked + std::chrono::milliseconds(10);
        }
        for (size_t i = 1; i < peers.size() && flood > 0; ++i) {
            if (!peers[i].gone && !pushFlood(peers[i])) peers[i].gone = true;
        }
        std::vector<pollfd> fds;
        for (const Peer& p : peers) fds.push_back({p.gone ? -1 : p.fd, POLLIN, 0});
        if (flood > 0) {
            for (size_t i = 1; i < fds.size(); ++i) fds[i].fd = -1;  // loaders never read
        }
        poll(fds.data(), fds.size(), 2);
        for (size_t i = 0; i < peers.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Peer& p = peers[i];
            for (const std::string& l : readLines(p)) {
                if (i == 0 && l.rfind("BEGIN_STATE ", 0) == 0) tick = std::atol(l.c_str() + 12);
                if (l != "END_STATE") continue;
                ++p.replies;
                --p.inFlight;
                if (i == 0) {
                    const auto now = Clock::now();
                    latencies.push_back(seconds(now - asked) * 1e3);
                    ticks.push_back({seconds(now - start), tick});
                } else {
                    ++loaderReplies;
                    if (!sendAll(p.fd, ask)) p.gone = true;
                    ++p.inFlight;
                }
            }
        }
    }
    const double elapsed = seconds(Clock::now() - start);
    const long rssAfter = rssKiB(pid);
    int dropped = 0;
    for (size_t i = 1; i < peers.size(); ++i) dropped += peers[i].gone ? 1 : 0;
    // With --flood the loaders do not read; whether the arena dropped them
    // shows as a failed send or a closed connection.
    if (flood > 0) {
        dropped = 0;
        for (size_t i = 1; i < peers.size(); ++i) {
            // Drain what was sent to it: a dropped loader then sees the end or a reset.
            Peer& p = peers[i];
            while (!p.gone) {
                char buf[65536];
                const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) p.gone = true;
                if (n <= 0) break;
            }
            dropped += p.gone ? 1 : 0;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    for (Peer& p : peers) close(p.fd);

    if (ticks.size() < 2) {
        std::fprintf(stderr, "arena-load: the asker got fewer than two states\n");
        return 1;
    }
    const double rate =
        static_cast<double>(ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
    double worst = 1e9;
    size_t j = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        while (j < ticks.size() && ticks[j].first < ticks[i].first + 1.0) ++j;
        if (j == ticks.size()) break;
        // Ticks over the second that starts at reply i (scaled to exactly one second).
        const double span = ticks[j].first - ticks[i].first;
        worst = std::min(worst, static_cast<double>(ticks[j].second - ticks[i].second) / span);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double q) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
    };
    std::printf("loaders %d, %s %d, %.1f s\n", loaders, flood > 0 ? "flood" : "in flight", flood > 0 ? flood : inFlight,
                elapsed);
    std::printf("tick rate: mean %.1f/s, worst second %.1f/s\n", rate, worst == 1e9 ? rate : worst);
    std::printf("asker latency: p50 %.1f ms, p99 %.1f ms, %zu replies\n", pct(0.5), pct(0.99), latencies.size());
    std::printf("replies per second: %.0f\n",
                static_cast<double>(loaderReplies + static_cast<long>(latencies.size())) / elapsed);
    std::printf("arena resident memory: %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
    if (flood > 0) std::printf("loaders dropped or gone: %d of %d\n", dropped, loaders);
    return 0;
}
