// --client-log: one log per client connection of everything it exchanged
// with the arena, with the tick of each line and why a request was refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arena/connection.h"

namespace arena {

// The client logs of one run. A log's own state (its file, size, cut and
// loss) is kept in its connection.
struct ClientLogs {
    std::string dir;                  // the folder of the logs; empty: no logs
    uint64_t limit = 0;               // bytes per log before it is cut; 0: no limit
    uint64_t opened = 0;              // connections given a log so far
    bool lost = false;                // a log could not be completely written
    std::vector<std::string> losses;  // each lost log's failure as reported, without "arena: ", in order
};

// Makes the log folder if missing and checks that a file can be made in it;
// what is wrong, or "" when it can be used.
std::string clientLogFolderProblem(const std::string& dir);

// Opens the logs of the connections accepted since the last call
// (DIR/client-N.log, N counting from 1), each with a note of where the
// connection came from. `tick` is the game's tick, -1 before the start.
void openClientLogs(ClientLogs& logs, std::vector<Connection>& connections, int64_t tick);

// Renames a client's log after its NAME, once that is taken.
void nameClientLog(Connection& c);

// One line per line of `text`, received ('<'), sent ('>') or a note ('#'),
// each after the tick it happened at ("-" for -1, before the start). A log
// that reaches the limit ends with a note saying so; only the note of the
// connection's close (`last`) is written after it. A log that cannot be
// written is reported once on stderr and left as it is.
void writeClientLog(ClientLogs& logs, Connection& c, int64_t tick, char mark, std::string_view text, bool last = false);

// Closes a client's log, reporting a failure to write its last lines.
void closeClientLog(ClientLogs& logs, Connection& c);

}  // namespace arena
