// The arena's listening socket: set-up and accepting new connections.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "arena/connection.h"
#include "arena/connection_limit.h"
#include "arena/exit_codes.h"
#include "arena/options.h"

namespace arena {

// The listening socket and the address it is bound to.
struct Listener {
    Socket socket;              // non-blocking listening socket
    std::string where;          // bound address as "host:port" or "[host]:port"
    int port = 0;               // the bound port (the one picked for --port 0)
    bool acceptFailed = false;  // an accept error was reported already (reported once)
};

// Opens the non-blocking listening socket on --host and --port. On failure a
// message on stderr and the exit code to stop with (kExitBadArguments for an
// address that is not numeric, kExitFailure otherwise).
std::variant<Listener, int> openListener(const Options& options);

// Accepts the connections waiting (at most 128 per call). Beyond
// `maxConnections` a connection gets "ERROR too many connections" and is closed.
void acceptWaiting(Listener& listener, std::vector<Connection>& connections, size_t maxConnections);

}  // namespace arena
