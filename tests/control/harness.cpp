#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

std::string stateBlock(int tick, const Body& own, const std::vector<Body>& storms,
                       const std::vector<Body>& rainclouds) {
    char line[256];
    std::string block;
    std::snprintf(line, sizeof line, "BEGIN_STATE %d\nYOU 0\n", tick);
    block += line;
    auto body = [&](const char* keyword, const Body& b) {
        std::snprintf(line, sizeof line, "%s %f %f %f %f %f\n", keyword, b.x, b.y, b.vx, b.vy, b.vapor);
        block += line;
    };
    body("THUNDERSTORM", own);
    for (const Body& b : storms) body("THUNDERSTORM", b);
    for (const Body& b : rainclouds) body("RAINCLOUD", b);
    block += "END_STATE\n";
    return block;
}

Descriptor::~Descriptor() {
    reset();
}

void Descriptor::reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
}

int listenOnGamePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1986);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept(listenFd, nullptr, nullptr);
}

bool readLineWithin(Peer& peer, std::string& line, int timeoutMs, bool* closed) {
    if (closed != nullptr) *closed = false;
    const double deadline = monotonicSeconds() + timeoutMs / 1000.0;
    for (;;) {
        const auto end = peer.pending.find('\n');
        if (end != std::string::npos) {
            line = peer.pending.substr(0, end);
            peer.pending.erase(0, end + 1);
            return true;
        }
        const int left = static_cast<int>((deadline - monotonicSeconds()) * 1000.0);
        if (left <= 0) return false;
        pollfd p{peer.socket.fd, POLLIN, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return false;
        char buffer[4096];
        const ssize_t got = recv(peer.socket.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (closed != nullptr) *closed = true;
            return false;
        }
        peer.pending.append(buffer, static_cast<size_t>(got));
    }
}

bool sendText(Peer& peer, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = send(peer.socket.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

Child::~Child() {
    if (pid > 0) {
        // A polite stop first, so that a server can remove its lock files.
        kill(pid, SIGTERM);
        int status;
        waitForExit(*this, 2000, status);
    }
}

bool waitForExit(Child& child, int timeoutMs, int& status) {
    if (child.pid <= 0) return false;
    const double deadline = monotonicSeconds() + timeoutMs / 1000.0;
    for (;;) {
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.pid = -1;
            return true;
        }
        if (monotonicSeconds() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            child.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool startBot(Bot& bot, const std::string& display) {
    const int out = memfd_create("nimbro-stdout", MFD_CLOEXEC);
    if (out < 0) return false;
    bot.output.reset(out);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The bot must not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (display.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", display.c_str(), 1);
            // Under the leak checker: the display libraries keep allocations
            // of their own until exit, which are not the bot's to free.
            std::string options = "suppressions=" NIMBRO_LSAN_SUPPRESSIONS ":print_suppressions=0";
            if (const char* given = std::getenv("LSAN_OPTIONS")) options = std::string(given) + ":" + options;
            setenv("LSAN_OPTIONS", options.c_str(), 1);
        }
        // No Wayland session either: the bot sees exactly the display given.
        unsetenv("WAYLAND_DISPLAY");
        dup2(out, STDOUT_FILENO);
        execl(NIMBRO_EXE, "nimbro", static_cast<char*>(nullptr));
        _exit(127);
    }
    bot.process.pid = pid;
    return true;
}

std::string botOutput(const Bot& bot) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(bot.output.fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return text;
}

int botExitCode(Bot& bot, int timeoutMs) {
    int status = 0;
    if (!waitForExit(bot.process, timeoutMs, status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
