/*
 * Moves bytes between a client's socket and its queues without blocking. Input goes from readSome
 * through takeBytes into complete lines, which nextLine hands out; replies gather in `out` through
 * queueReply and leave through flushSome. Errors and overfull output only set `drop`, which stops
 * further reading, queuing and sending; the descriptor itself is closed by Socket.
 */
#include "arena/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "arena/protocol.h"

namespace arena {

// The source is left with -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

// Without the self check, moving a socket onto itself would close the descriptor it is meant to
// keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        closeOwnedSocket(*this);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Socket::~Socket() {
    closeOwnedSocket(*this);
}

void closeOwnedSocket(Socket& socket) {
    if (socket.fd < 0) return;
    // The descriptor is gone even when close reports an error (EINTR
    // included on Linux), so it is never closed a second time.
    if (close(std::exchange(socket.fd, -1)) != 0 && errno != EINTR) {
        std::fprintf(stderr, "arena: close: %s\n", std::strerror(errno));
    }
}

// The reader's state lasts between calls, so a line may arrive in pieces: "ab\r\nc" queues "ab"
// and leaves "c" waiting for its line feed.
void takeBytes(LineReader& r, const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char ch = data[i];
        if (ch == '\n') {
            if (!r.discarding) {
                r.queuedBytes += r.line.size();
                r.lines.push_back({std::move(r.line), false});
            }
            // Also needed after the move above, which leaves the string's content unspecified.
            r.line.clear();
            r.discarding = false;
        } else if (ch == '\r' || r.discarding) {
            continue;
        } else if (r.line.size() == kMaxLine) {
            // Tested before the byte is added: a line of exactly kMaxLine bytes passes, and one
            // more byte makes it overlong. Its queued entry has no text, so queuedBytes stays as
            // it is.
            r.line.clear();
            r.discarding = true;
            r.lines.push_back({{}, true});
        } else {
            r.line += ch;
        }
    }
}

void endOfStream(LineReader& r) {
    r.line.clear();
    r.discarding = false;
}

PendingLine nextLine(LineReader& r) {
    PendingLine next = std::move(r.lines.front());
    r.lines.pop_front();
    // Takes off what takeBytes added for this line, so the sum matches the queue.
    r.queuedBytes -= next.text.size();
    return next;
}

bool inputFull(const LineReader& r) {
    // At 16 bytes each, 4096 empty lines reach the 65536 of kMaxQueuedInput.
    return r.queuedBytes + 16 * r.lines.size() >= kMaxQueuedInput;
}

size_t pending(const Connection& c) {
    return c.out.size() - c.outStart;
}

void dropConnection(Connection& c, std::string why) {
    if (!c.drop) c.dropWhy = std::move(why);  // the first reason is the one that counts
    c.drop = true;
}

void queueReply(Connection& c, std::string_view text) {
    if (c.drop) return;
    c.out += text;
    if (pending(c) > kMaxPendingOutput) {
        // The client stopped reading: it gets no more, and the game goes on.
        dropConnection(c, "it stopped reading: more than 1 MiB of its replies waited to be sent");
    }
}

// The input limit is checked between reads, so one buffer of up to 16 KiB may carry the queue past
// it.
size_t readSome(Connection& c, size_t budget) {
    char buf[16 << 10];
    size_t taken = 0;
    while (taken < budget && !c.drop && !c.peerClosed && !inputFull(c.input)) {
        const ssize_t n = recv(c.socket.fd, buf, std::min(sizeof buf, budget - taken), MSG_DONTWAIT);
        if (n > 0) {
            takeBytes(c.input, buf, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        // The loop condition keeps the requested size above 0, so 0 here can only mean end of
        // stream.
        if (n == 0) {
            c.peerClosed = true;
            endOfStream(c.input);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;  // before anything that may allocate: a reset or another error
            dropConnection(c, std::string("its connection broke: ") + std::strerror(err));
        }
        break;
    }
    return taken;
}

void flushSome(Connection& c) {
    while (pending(c) > 0 && !c.drop) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = send(c.socket.fd, c.out.data() + c.outStart, pending(c), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.outStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        const int err = n < 0 ? errno : EPIPE;
        dropConnection(c, std::string("its connection broke: ") + std::strerror(err));
    }
    // Erasing shifts the unsent rest to the front, so it waits until all is sent or more than 64
    // KiB of sent bytes have piled up.
    if (c.outStart > 0 && (c.outStart == c.out.size() || c.outStart > (64 << 10))) {
        c.out.erase(0, c.outStart);
        c.outStart = 0;
    }
}

void closeGently(Connection& c) {
    flushSome(c);
    // Failures only mean the peer is gone already.
    (void)!shutdown(c.socket.fd, SHUT_WR);
    char buf[16 << 10];
    // At most 64 reads of 16 KiB, 1 MiB in all, so a client that keeps sending cannot hold up the
    // caller.
    for (int i = 0; i < 64 && recv(c.socket.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    c.drop = true;
}

size_t unread(const Connection& c) {
    int queued = 0;
    // Without the count only the unsent bytes are known.
    if (ioctl(c.socket.fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    // The two parts do not overlap: bytes from outStart on have not been handed to the socket yet.
    return pending(c) + static_cast<size_t>(queued);
}

}  // namespace arena
