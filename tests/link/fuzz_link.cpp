// Fuzz harness: arbitrary bytes play the server's side of one exchange.
// The first input byte picks the exchange: even for a state fetch, odd for a
// WIND exchange, whose wind components are the next eight bytes (any float
// bit patterns, NaN and infinities included). The rest is what the server
// sends before it closes its side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nimbro::socketStartup();
    // The link prints every reply; keep that out of the fuzzer's log.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool wind = (data[0] & 1) != 0;
    ++data;
    --size;
    float wx = 0.0f;
    float wy = 0.0f;
    if (wind) {
        if (size < 2 * sizeof(float)) return 0;
        std::memcpy(&wx, data, sizeof wx);
        std::memcpy(&wy, data + sizeof wx, sizeof wy);
        data += 2 * sizeof(float);
        size -= 2 * sizeof(float);
    }
    // Keep within the socket buffer so the write below never blocks.
    if (size > 64 * 1024) return 0;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    int sndbuf = 256 * 1024;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(ends[0], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    // End of stream after the bytes; the server end still takes the request.
    shutdown(ends[0], SHUT_WR);

    nimbro::SocketHandle handle = ends[1];
    if (wind) {
        nimbro::sendWind(handle, wx, wy);
    } else {
        nimbro::WorldState world;
        world.storms.push_back(nimbro::CloudState{1, 2, 3, 4, 5});
        nimbro::fetchState(handle, world);
    }
    if (handle != nimbro::kNoSocket) close(handle);
    close(ends[0]);
    return 0;
}
