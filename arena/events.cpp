#include "arena/events.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arena/report.h"

namespace arena {

namespace {

// "fd:N" as the descriptor N; -1 for anything else (then a path). A
// malformed number is -2.
int descriptorOf(const std::string& target) {
    if (target.rfind("fd:", 0) != 0) return -1;
    int fd = -1;
    const char* begin = target.data() + 3;
    const char* end = target.data() + target.size();
    const auto [at, error] = std::from_chars(begin, end, fd);
    if (begin == end || error != std::errc() || at != end || fd < 0) return -2;
    return fd;
}

}  // namespace

std::string openEvents(EventChannel& events, const std::string& target) {
    OutputFile& out = events.out;
    out.path = target;
    out.temporary.clear();
    out.owned = true;
    out.lost = false;
    const int given = descriptorOf(target);
    if (given == -2) return "expected fd:N with N a descriptor number, got '" + target + "'";
    int fd = given;
    if (given >= 0) {
        out.name = "the events to descriptor " + std::to_string(given);
        const int flags = ::fcntl(given, F_GETFL);
        if (flags < 0) return "descriptor " + std::to_string(given) + " is not open";
        if ((flags & O_ACCMODE) == O_RDONLY) return "descriptor " + std::to_string(given) + " is not open for writing";
        // Standard output and standard error stay open for the arena's own
        // lines: a copy of them is written and closed.
        if (given <= STDERR_FILENO) fd = ::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd < 0) return std::strerror(errno);
    } else {
        out.name = "the events file " + target;
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::strerror(errno);
    }
    out.file = ::fdopen(fd, "w");
    if (out.file == nullptr) {
        const int error = errno;
        ::close(fd);
        return std::strerror(error);
    }
    // A reader that went away must not end the arena: its writes fail
    // (EPIPE) and the channel is lost, the game plays on.
    std::signal(SIGPIPE, SIG_IGN);
    return {};
}

void writeEvent(EventChannel& events, const std::string& name, nlohmann::json fields) {
    if (events.out.file == nullptr) return;
    fields["event"] = name;
    fields["version"] = kEventsVersion;
    writeOutput(events.out, jsonLine(fields));
}

}  // namespace arena
