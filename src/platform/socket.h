// Thin layer over POSIX stream sockets: the only code that touches the
// system's socket interface. Every call blocks without a time-out.
#pragma once

#include <cstddef>

struct addrinfo;  // the resolver's address record; opaque outside this layer

namespace nimbro {

using SocketHandle = int;  // a POSIX descriptor; -1 means no connection
inline constexpr SocketHandle kNoSocket = -1;

// Process start-up of the socket layer: nothing to start on this platform.
// Ignores SIGPIPE so that no send on a closed connection can end the process.
// Returns 0.
int socketStartup();
// Process clean-up of the socket layer: nothing to do on this platform.
void socketCleanup();

// Resolves host and service (both numeric text or names) for a TCP stream,
// any address family. On success stores the address list in *result and
// returns 0; otherwise returns the resolver's (nonzero) result code.
int resolveTcp(const char* host, const char* service, addrinfo** result);
// Releases a list returned by resolveTcp.
void releaseAddresses(addrinfo* list);
// A new socket with the family, type and protocol of the address, or kNoSocket.
SocketHandle openSocket(const addrinfo* address);
// Connects to the address; 0 on success, -1 on failure.
int connectSocket(SocketHandle handle, const addrinfo* address);
// One send call (never raises SIGPIPE); bytes accepted, or -1 on failure.
long sendBytes(SocketHandle handle, const char* data, std::size_t length);
// One receive call; bytes received, 0 when the peer closed, -1 on failure.
long recvBytes(SocketHandle handle, char* buffer, std::size_t length);
// Closes the descriptor.
void closeSocket(SocketHandle handle);
// The error code of the last failed call of this layer (errno).
long lastSocketError();

}  // namespace nimbro
