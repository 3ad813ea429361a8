#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Reads what is available from the child's pipe within `ms`; false at end.
bool pump(Child& child, int ms) {
    if (child.outFd < 0) return false;
    pollfd p{child.outFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(child.outFd, buf, sizeof buf);
    if (n <= 0) {
        close(child.outFd);
        child.outFd = -1;
        return false;
    }
    child.output.append(buf, static_cast<size_t>(n));
    return true;
}

bool reap(Child& child, bool block) {
    if (child.pid < 0) return true;
    int st = 0;
    const pid_t r = waitpid(child.pid, &st, block ? 0 : WNOHANG);
    if (r != child.pid) return false;
    child.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    child.pid = -1;
    return true;
}

}  // namespace

Child::~Child() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        reap(*this, true);
    }
    if (outFd >= 0) close(outFd);
}

void startChild(Child& child, const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const std::string& e : env) {
            if (e.find('=') == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                putenv(strdup(e.c_str()));
            }
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    child.pid = pid;
    child.outFd = fds[0];
}

bool waitForOutput(Child& child, const std::string& text, double seconds) {
    const auto end = after(seconds);
    while (child.output.find(text) == std::string::npos) {
        if (Clock::now() >= end) return false;
        if (!pump(child, std::min(msLeft(end), 50))) {
            return child.output.find(text) != std::string::npos;
        }
    }
    return true;
}

bool waitForExit(Child& child, double seconds) {
    const auto end = after(seconds);
    while (true) {
        pump(child, std::min(msLeft(end), 20));
        if (child.outFd < 0 && reap(child, true)) return true;
        if (reap(child, false)) {
            while (pump(child, 0) && child.outFd >= 0) {
            }
            return true;
        }
        if (Clock::now() >= end) return false;
    }
}

int startArena(Child& child, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("--port");
    all.push_back("0");
    startChild(child, ARENA_PATH, all);
    if (!waitForOutput(child, " client(s)\n", 10.0)) return 0;
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    if (!std::regex_search(child.output, m, listening)) return 0;
    return std::stoi(m[1]);
}

std::string resultLine(const Child& child) {
    std::istringstream in(child.output);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '{') last = line;
    }
    return last;
}

Client::~Client() {
    if (fd >= 0) close(fd);
}

bool connectClient(Client& client, int port) {
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool sendText(Client& client, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(client.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readLine(Client& client, double seconds, bool* ok) {
    const auto end = after(seconds);
    while (true) {
        const size_t lf = client.buffer.find('\n');
        if (lf != std::string::npos) {
            std::string line = client.buffer.substr(0, lf);
            client.buffer.erase(0, lf + 1);
            if (ok) *ok = true;
            return line;
        }
        pollfd p{client.fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = -1;
        if (poll(&p, 1, msLeft(end)) > 0) n = recv(client.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (ok) *ok = false;
            return {};
        }
        client.buffer.append(buf, static_cast<size_t>(n));
    }
}

bool waitForClose(Client& client, double seconds) {
    const auto end = after(seconds);
    while (true) {
        pollfd p{client.fd, POLLIN, 0};
        if (poll(&p, 1, msLeft(end)) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(client.fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

bool silentFor(Client& client, double seconds) {
    if (!client.buffer.empty()) return false;
    pollfd p{client.fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
}

StateReply getState(Client& client, double seconds) {
    StateReply r;
    if (!sendText(client, "GET_STATE\n")) {
        r.error = "send failed";
        return r;
    }
    static const std::regex begin(R"(BEGIN_STATE (\d+))");
    static const std::regex you(R"(YOU (\d+))");
    static const std::string num = R"((-?\d+\.\d{6}))";
    static const std::regex body("(THUNDERSTORM|RAINCLOUD) " + num + " " + num + " " + num + " " + num + " " + num);
    bool ok = false;
    std::smatch m;
    std::string line = readLine(client, seconds, &ok);
    if (!ok || !std::regex_match(line, m, begin)) {
        r.error = "bad first line: " + line;
        return r;
    }
    r.tick = std::stol(m[1]);
    line = readLine(client, seconds, &ok);
    if (!ok || !std::regex_match(line, m, you)) {
        r.error = "bad YOU line: " + line;
        return r;
    }
    r.you = std::stoi(m[1]);
    while (true) {
        line = readLine(client, seconds, &ok);
        if (!ok) {
            r.error = "block cut off";
            return r;
        }
        if (line == "END_STATE") break;
        if (!std::regex_match(line, m, body)) {
            r.error = "bad body line: " + line;
            return r;
        }
        std::vector<double> values;
        for (int i = 2; i <= 6; ++i) values.push_back(std::stod(m[i]));
        if (m[1] == "THUNDERSTORM") {
            if (!r.clouds.empty()) {
                r.error = "storm after a raincloud";
                return r;
            }
            r.storms.push_back(values);
        } else {
            r.clouds.push_back(values);
        }
    }
    r.ok = r.you >= 0 && r.you < static_cast<int>(r.storms.size());
    if (!r.ok) r.error = "YOU index outside the storms";
    return r;
}
