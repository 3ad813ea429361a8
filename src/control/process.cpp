#include "control/process.h"

#include <cstdio>
#include <cstdlib>

#include "platform/socket.h"

namespace nimbro {

void startNetworking() {
    const int result = socketStartup();
    // Printed on every platform (deliberate; docs/design.md, Deliberate oddities).
    std::printf("WSAStartup result: %d\n", result);
    // A failed start is not acted on: the connect attempt reports itself.
    std::atexit(stopNetworking);
}

void stopNetworking() {
    socketCleanup();
    std::printf("WSACleanup done\n");
}

}  // namespace nimbro
