#include "lines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "child.h"

namespace {

// Milliseconds left until deadline (monotonicSeconds), at least 0.
int msUntil(double deadline) {
    const double left = (deadline - monotonicSeconds()) * 1000.0;
    // Rounds to the nearest millisecond, so 0.6 ms left gives 1 and 0.4 gives 0. A negative value
    // must not get through, as poll would then wait without limit.
    return left <= 0 ? 0 : static_cast<int>(left + 0.5);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

LineSocket::~LineSocket() {
    reset();
}

void LineSocket::reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
    pending.clear();
}

int listenOnLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // Lets bind succeed while old connections on the same port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listenFd, double seconds) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, msUntil(monotonicSeconds() + seconds)) != 1) return -1;
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool connectLoopback(LineSocket& socket, int port) {
    socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0) return false;
    const sockaddr_in addr = loopback(port);
    return connect(socket.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool sendText(LineSocket& socket, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; SIGPIPE would by default end the test process.
        const ssize_t n = send(socket.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readLine(LineSocket& socket, double seconds, bool* ok, bool* closed) {
    if (ok != nullptr) *ok = false;
    if (closed != nullptr) *closed = false;
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        // Looked for before polling, so a line already buffered is returned even with no time
        // left. With "a\nb" pending, "a" is returned and "b" stays for the next call.
        const size_t lf = socket.pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = socket.pending.substr(0, lf);
            socket.pending.erase(0, lf + 1);
            if (ok != nullptr) *ok = true;
            return line;
        }
        pollfd p{socket.fd, POLLIN, 0};
        const int ready = poll(&p, 1, msUntil(deadline));
        // An interrupted poll is retried with only the time that remains, so signals do not extend
        // the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return {};
        char buffer[4096];
        const ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            return {};
        }
        socket.pending.append(buffer, static_cast<size_t>(n));
    }
}

bool readLine(LineSocket& socket, std::string& line, double seconds, bool* closed) {
    bool ok = false;
    line = readLine(socket, seconds, &ok, closed);
    return ok;
}

bool waitForClose(LineSocket& socket, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        pollfd p{socket.fd, POLLIN, 0};
        if (poll(&p, 1, msUntil(deadline)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A reset counts as a close too; other errors do not.
        if (n < 0) return errno == ECONNRESET;
    }
}

bool silentFor(LineSocket& socket, double seconds) {
    // Bytes already taken off the socket are invisible to poll, so even part of a line here counts
    // as not silent.
    if (!socket.pending.empty()) return false;
    pollfd p{socket.fd, POLLIN, 0};
    // A close by the peer also makes the socket readable, so it gives false as well.
    return poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
}
