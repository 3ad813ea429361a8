/*
 * Keeps a text log for each client connection in one folder. openClientLogs gives a numbered file
 * to connections that have none yet, writeClientLog appends to it, nameClientLog renames it and
 * closeClientLog flushes and closes it. The file, its size and its cut and lost flags sit in the
 * Connection, while ClientLogs numbers the logs and collects the failures.
 */
#include "arena/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace arena {

namespace {

// A log's text: bytes below 0x20 (but the tab), 0x7f and the backslash
// written as \xHH and \\, so that a NUL or a terminal's escape sequence in a
// request shows as what it is and cuts nothing.
std::string logText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20;
        // unsigned, UTF-8 text passes unchanged.
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if ((u < 0x20 && ch != '\t') || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

// A log that cannot be written is reported once and left as it is; the game
// plays on and the exit code tells of the lost output.
void logLost(ClientLogs& logs, Connection& c, int error) {
    if (!c.logLost) {
        logs.losses.push_back("cannot write the client log " + c.logPath + ": " +
                              std::strerror(error != 0 ? error : EIO) + "; that log is incomplete");
        std::fprintf(stderr, "arena: %s\n", logs.losses.back().c_str());
    }
    c.logLost = true;
    logs.lost = true;
}

void writeLine(ClientLogs& logs, Connection& c, const std::string& line) {
    // Cleared so that no stale error is reported; a failure that sets no errno reaches logLost as
    // 0 and shows as EIO.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), c.log.get()) != line.size() || std::ferror(c.log.get())) {
        logLost(logs, c, errno);
        return;
    }
    c.logBytes += line.size();
}

}  // namespace

std::string clientLogFolderProblem(const std::string& dir) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::string("cannot make the folder: ") + std::strerror(errno);
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    // Permissions alone do not tell (a read-only file system, root): try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe =
            dir + "/.client-log-probe." + std::to_string(getpid()) + "." + std::to_string(attempt);
        // O_EXCL fails on a name that exists, so the probe never touches a file it did not make; a
        // taken name leads to the next number.
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::string("cannot write in it: ") + std::strerror(errno);
        close(fd);
        unlink(probe.c_str());
        return {};
    }
    return "cannot write in it: every probe name is taken";
}

void openClientLogs(ClientLogs& logs, std::vector<Connection>& connections, int64_t tick) {
    if (logs.dir.empty()) return;
    for (Connection& c : connections) {
        if (c.serial != 0) continue;
        // Numbered before the open is tried, so a connection whose file cannot be opened is not
        // tried again on the next call.
        c.serial = ++logs.opened;
        c.logPath = logs.dir + "/client-" + std::to_string(c.serial) + ".log";
        c.log.reset(std::fopen(c.logPath.c_str(), "w"));
        if (!c.log) {
            logLost(logs, c, errno);
            continue;
        }
        writeClientLog(logs, c, tick, '#',
                       "connected as client " + std::to_string(c.serial) + " from port " + std::to_string(c.peerPort));
    }
}

void nameClientLog(Connection& c) {
    if (!c.log) return;
    // Client 3 asking for "a/b c" gets client-3-a_b_c.log: without slashes the name cannot lead
    // out of the folder, and the number keeps equal names apart.
    std::string safe;
    for (char ch : c.heldName) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '_' || ch == '.';
        safe += plain ? ch : '_';
    }
    const size_t slash = c.logPath.rfind('/');
    const std::string named =
        c.logPath.substr(0, slash + 1) + "client-" + std::to_string(c.serial) + "-" + safe + ".log";
    if (std::rename(c.logPath.c_str(), named.c_str()) == 0) c.logPath = named;
}

void writeClientLog(ClientLogs& logs, Connection& c, int64_t tick, char mark, std::string_view text, bool last) {
    if (!c.log || c.logLost || (c.logCut && !last)) return;
    const std::string at = tick >= 0 ? std::to_string(tick) : "-";
    // At tick 12 with mark '<', "A\nB\n" gives "12 < A" and "12 < B"; the last line feed leaves an
    // empty rest, which ends the loop.
    while (!text.empty() && !c.logLost) {
        const size_t end = text.find('\n');
        std::string line = at + " " + mark + " " + logText(text.substr(0, end)) + "\n";
        // The tick, mark and line feed count too: with a limit of 100 and 95 bytes written, a
        // 6-byte line is dropped. The note about the cut goes past the limit.
        if (logs.limit > 0 && !last && c.logBytes + line.size() > logs.limit) {
            c.logCut = true;
            writeLine(logs, c,
                      at + " # the log is cut here: it reached its limit of " + std::to_string(logs.limit) +
                          " bytes (--client-log-limit); the game went on\n");
            return;
        }
        writeLine(logs, c, line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

void closeClientLog(ClientLogs& logs, Connection& c) {
    if (!c.log) return;
    errno = 0;
    // fclose writes out what stdio still buffers, so a full disk may show only here. release()
    // keeps FileCloser from closing the file a second time.
    if (std::fclose(c.log.release()) != 0 && !c.logLost) logLost(logs, c, errno);
}

}  // namespace arena
