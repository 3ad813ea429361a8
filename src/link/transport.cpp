#include "link/transport.h"

#include <cstdio>
#include <cstring>

#include "platform/invariant.h"

namespace nimbro {

namespace {

constexpr const char* kServerHost = "127.0.0.1";
constexpr const char* kServerService = "1986";

void disable(SocketHandle& handle) {
    closeSocket(handle);
    handle = kNoSocket;
}

}  // namespace

void connectToServer(SocketHandle& handle) {
    handle = kNoSocket;
    addrinfo* addresses = nullptr;
    const int resolved = resolveTcp(kServerHost, kServerService, &addresses);
    if (resolved != 0) {
        std::printf("getaddrinfo failed: %d\n", resolved);
        return;
    }
    // Only the first address is tried: the host is a numeric IPv4 address.
    handle = openSocket(addresses);
    if (handle == kNoSocket) {
        std::printf("socket error: %ld\n", lastSocketError());
        releaseAddresses(addresses);
        return;
    }
    if (connectSocket(handle, addresses) != 0) {
        std::printf("could not connect socket: %ld\n", lastSocketError());
        disable(handle);
        releaseAddresses(addresses);
        return;
    }
    std::printf("socket up and running\n");
    releaseAddresses(addresses);
}

void sendLine(SocketHandle& handle, const char* line) {
    if (handle == kNoSocket) return;
    // One send; a short count is not retried.
    if (sendBytes(handle, line, std::strlen(line)) < 0) {
        std::printf("socket send failed: %ld, disabling socket\n", lastSocketError());
        disable(handle);
    }
}

int readLine(SocketHandle& handle, char* buffer, int limit) {
    NIMBRO_ASSERT(limit > 0, "the text is terminated inside the buffer");
    if (handle == kNoSocket) return 0;
    int i = 0;
    while (i < limit) {
        // One byte per call: nothing past the line feed leaves the connection
        // (deliberate; docs/design.md, Deliberate oddities).
        const long got = recvBytes(handle, buffer + i, 1);
        if (got <= 0) {
            if (got == 0) {
                std::printf("connection closed while waiting for data\n");
            } else {
                std::printf("socket recv failed: %ld, disabling socket\n", lastSocketError());
            }
            disable(handle);
            buffer[0] = '\0';
            return 0;
        }
        if (buffer[i] == '\n') {
            buffer[i] = '\0';
            return i;
        }
        if (buffer[i] != '\r') ++i;  // a carriage return is overwritten by the next byte
    }
    // limit bytes stored without a line feed: keep limit-1 of them so the text
    // stays terminated inside the buffer; the line's rest stays in the connection.
    buffer[limit - 1] = '\0';
    return limit - 1;
}

}  // namespace nimbro
