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
#include <sstream>

#include <gtest/gtest.h>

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

// Digits only, at least one.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "<prefix><digits>" into the number.
bool prefixedNumber(const std::string& line, const std::string& prefix, long& out) {
    if (line.rfind(prefix, 0) != 0 || !allDigits(line.substr(prefix.size()))) return false;
    out = std::stol(line.substr(prefix.size()));
    return true;
}

// A number in "%f" form: optional minus, digits, a point, six digits.
bool fixedNumber(const std::string& word, double& out) {
    const size_t start = !word.empty() && word[0] == '-' ? 1 : 0;
    const size_t point = word.find('.');
    if (point == std::string::npos || point == start || word.size() != point + 7) return false;
    if (!allDigits(word.substr(start, point - start)) || !allDigits(word.substr(point + 1))) return false;
    out = std::stod(word);
    return true;
}

// "<keyword> a b c d e" with five "%f" numbers.
bool bodyLine(const std::string& line, std::string& keyword, std::vector<double>& values) {
    std::istringstream in(line);
    std::string word;
    in >> keyword;
    values.clear();
    while (in >> word) {
        double v = 0;
        if (!fixedNumber(word, v)) return false;
        values.push_back(v);
    }
    // Exactly one blank between words.
    std::string rebuilt = keyword;
    std::istringstream again(line);
    again >> word;
    while (again >> word) rebuilt += " " + word;
    return rebuilt == line && values.size() == 5;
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
    const std::string marker = "listening on 127.0.0.1:";
    const size_t at = child.output.find(marker);
    if (at == std::string::npos) return 0;
    const size_t from = at + marker.size();
    const size_t end = child.output.find(',', from);
    const std::string digits = child.output.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return allDigits(digits) ? std::stoi(digits) : 0;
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

void joinAs(Client& client, int port, const std::string& name) {
    ASSERT_TRUE(connectClient(client, port));
    ASSERT_TRUE(sendText(client, "NAME " + name + "\n"));
    ASSERT_EQ(readLine(client, 5), "WELCOME " + name);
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
    bool ok = false;
    long number = 0;
    std::string line = readLine(client, seconds, &ok);
    if (!ok || !prefixedNumber(line, "BEGIN_STATE ", number)) {
        r.error = "bad first line: " + line;
        return r;
    }
    r.tick = number;
    line = readLine(client, seconds, &ok);
    if (!ok || !prefixedNumber(line, "YOU ", number)) {
        r.error = "bad YOU line: " + line;
        return r;
    }
    r.you = static_cast<int>(number);
    while (true) {
        line = readLine(client, seconds, &ok);
        if (!ok) {
            r.error = "block cut off";
            return r;
        }
        if (line == "END_STATE") break;
        std::string keyword;
        std::vector<double> values;
        if (!bodyLine(line, keyword, values) || (keyword != "THUNDERSTORM" && keyword != "RAINCLOUD")) {
            r.error = "bad body line: " + line;
            return r;
        }
        if (keyword == "THUNDERSTORM") {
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
