// Process start-up and exit steps of the socket layer.
#pragma once

namespace nimbro {

// Starts the socket layer (which on this platform only keeps SIGPIPE from
// ending the process), prints "WSAStartup result: %d" with its result and
// registers stopNetworking to run at exit, whatever the result.
void startNetworking();

// Stops the socket layer and prints "WSACleanup done".
void stopNetworking();

}  // namespace nimbro
