// Line transport over the one connection to the game server. Failures are
// never returned: each prints one line, closes the socket and sets the
// handle to kNoSocket, which is final.
#pragma once

#include "platform/socket.h"

namespace nimbro {

// Connects to the game server at 127.0.0.1, service "1986". On return the
// handle holds a connected socket or kNoSocket.
void connectToServer(SocketHandle& handle);
// Sends the zero-terminated line (line feed included) in one send call.
// Does nothing on kNoSocket.
void sendLine(SocketHandle& handle, const char* line);
// Reads one line byte by byte into buffer (limit bytes, limit > 0), dropping
// carriage returns; never takes a byte past the line feed. Returns the
// length stored, 0..limit-1, with a zero byte at that index. A line of limit
// bytes or more is cut: the first limit-1 bytes are returned and the line's
// rest stays in the connection. Returns 0 on an empty line, on a closed or
// failed connection (the buffer then holds an empty text) and on kNoSocket
// (the buffer is then left untouched).
int readLine(SocketHandle& handle, char* buffer, int limit);

}  // namespace nimbro
