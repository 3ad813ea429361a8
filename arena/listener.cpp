/*
 * Turns a numeric host and port into a bound, listening TCP socket, then moves waiting peers from
 * its backlog into the caller's vector of connections. Set-up reads the bound address back from
 * the kernel, which is how port 0 becomes a real port number. Accepting is a bounded sweep that
 * does not block, so the caller repeats it; it needs a Listener whose set-up succeeded.
 * Descriptors sit in Socket objects from the moment they exist, so early returns need no clean-up
 * of their own.
 */
#include "arena/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "arena/exit_codes.h"
#include "arena/protocol.h"

namespace arena {

namespace {

std::string endpointText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        if (inet_ntop(AF_INET, &a->sin_addr, host, sizeof host) == nullptr) std::strcpy(host, "?");
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host) == nullptr) std::strcpy(host, "?");
    // Built by appending: a literal in front of a temporary string (insert at
    // position 0) trips GCC 12's -Wrestrict false positive at -O3.
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return text;
}

}  // namespace

std::variant<Listener, int> openListener(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out a name lookup, so start-up cannot hang on a name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.port);
    const int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(stderr, "arena: --host %s is not a numeric address: %s\n", o.host.c_str(), gai_strerror(rc));
        return kExitBadArguments;
    }
    // Frees the address list on every return below; only its first entry is used.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);

    Listener l;
    // Non-blocking, because acceptWaiting calls accept4 until it reports EAGAIN; a blocking socket
    // would stall there once the backlog is empty.
    l.socket = Socket(socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
    if (l.socket.fd < 0) {
        std::fprintf(stderr, "arena: socket: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. It
    // has to be set before bind.
    const int one = 1;
    if (setsockopt(l.socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        std::fprintf(stderr, "arena: setsockopt SO_REUSEADDR: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    if (bind(l.socket.fd, found->ai_addr, found->ai_addrlen) != 0 || listen(l.socket.fd, 128) != 0) {
        // Saved first, since fprintf may change errno before the EADDRINUSE test.
        const int err = errno;
        std::fprintf(stderr, "arena: cannot listen on %s port %d: %s\n", o.host.c_str(), o.port, std::strerror(err));
        if (err == EADDRINUSE) {
            std::fprintf(stderr,
                         "arena: another program is using port %d; stop it or pick "
                         "another with --port\n",
                         o.port);
        }
        return kExitFailure;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(l.socket.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        std::fprintf(stderr, "arena: getsockname: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    l.where = endpointText(bound);
    l.port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return l;
}

void acceptWaiting(Listener& l, std::vector<Connection>& connections, size_t maxConnections) {
    // Refused and aborted connections use up passes too, so a flood of them cannot keep the caller
    // here.
    for (int i = 0; i < 128; ++i) {
        sockaddr_storage peer{};
        // Set anew on each pass, because accept4 overwrites it with the length of the peer's
        // address.
        socklen_t peerLength = sizeof peer;
        Socket s(accept4(l.socket.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (s.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // one that went away already
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors or memory: the connection waits in the backlog.
            if (!l.acceptFailed) std::fprintf(stderr, "arena: accept: %s\n", std::strerror(errno));
            l.acceptFailed = true;
            return;
        }
        // Tested after accepting, as only an accepted connection can be told why it is turned
        // away.
        if (connections.size() >= maxConnections) {
            const std::string line = errorLine("too many connections");
            // Best effort: the connection is closed whether or not the line went out.
            (void)!send(s.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
        }
        const int one = 1;
        // Without it replies may wait for the peer's acknowledgement; the
        // connection still works.
        (void)!setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.socket = std::move(s);
        if (peer.ss_family == AF_INET) {
            c.peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            c.peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        connections.push_back(std::move(c));
    }
}

}  // namespace arena
