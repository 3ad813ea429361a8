/*
 * Each function hands its arguments to the matching POSIX call and turns the outcome into a handle
 * or kNoSocket, a count or -1. A caller resolves a name, opens and connects a socket with one
 * entry of the list, exchanges bytes and closes it. No state is kept here but errno, so
 * lastSocketError has to be read before another call overwrites it.
 */
#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/invariant.h"

namespace nimbro {

int socketStartup() {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void socketCleanup() {}

int resolveTcp(const char* host, const char* service, addrinfo** result) {
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *result = nullptr;
    return getaddrinfo(host, service, &hints, result);
}

void releaseAddresses(addrinfo* list) {
    if (list != nullptr) freeaddrinfo(list);
}

SocketHandle openSocket(const addrinfo* address) {
    NIMBRO_ASSERT(address != nullptr, "an address from a successful resolveTcp");
    const int fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    return fd < 0 ? kNoSocket : fd;
}

int connectSocket(SocketHandle handle, const addrinfo* address) {
    NIMBRO_ASSERT(address != nullptr, "an address from a successful resolveTcp");
    return connect(handle, address->ai_addr, address->ai_addrlen) == 0 ? 0 : -1;
}

long sendBytes(SocketHandle handle, const char* data, std::size_t length) {
    // MSG_NOSIGNAL: a closed peer yields EPIPE here instead of a signal.
    const ssize_t sent = send(handle, data, length, MSG_NOSIGNAL);
    // The count can be smaller than length; sending the rest is up to the caller.
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long recvBytes(SocketHandle handle, char* buffer, std::size_t length) {
    const ssize_t got = recv(handle, buffer, length, 0);
    return got < 0 ? -1 : static_cast<long>(got);
}

void closeSocket(SocketHandle handle) {
    close(handle);
}

long lastSocketError() {
    return errno;
}

}  // namespace nimbro
