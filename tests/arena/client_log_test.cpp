// The client logs (--client-log) against the real arena: a folder that
// cannot take them is refused at the start, a log that cannot be written
// (a full disk) is a lost output, every log is bounded, and every byte a
// client sent shows in it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

// A folder of its own for each test, removed at the end.
using Folder = TempFolder;

// The one file in the folder whose name starts with `prefix`, or "".
std::string onlyFile(const std::string& dir, const std::string& prefix) {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        if (!found.empty()) return "";
        found = e.path().string();
    }
    return found;
}

const std::vector<std::string> kSolo = {"--players",   "1",   "--bots",      "idle", "--clouds", "20",
                                        "--tick-rate", "500", "--max-ticks", "2000", "--seed",   "4"};

std::vector<std::string> soloWith(std::vector<std::string> more) {
    std::vector<std::string> all = kSolo;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The port from the arena's listening line, 0 when it has none (yet).
int listeningPort(Child& c) {
    if (!waitForOutput(c, " client(s)\n", 10)) return 0;
    const std::string marker = "listening on 127.0.0.1:";
    const size_t at = c.output.find(marker);
    return at == std::string::npos ? 0 : std::atoi(c.output.c_str() + at + marker.size());
}

// Joins as A, asks for the state `states` times, reading every reply, and
// leaves.
void playStates(int port, int states) {
    Client a;
    ASSERT_NO_FATAL_FAILURE(joinAs(a, port, "A"));
    for (int i = 0; i < states; ++i) {
        const StateReply s = getState(a);
        ASSERT_TRUE(s.ok) << s.error;
    }
}

}  // namespace

TEST(ArenaClientLog, AFolderThatCannotTakeTheLogsIsRefusedAtTheStart) {
    Folder f;
    std::ofstream(f / "file") << "a file\n";
    ASSERT_EQ(mkdir((f / "read-only").c_str(), 0555), 0);
    ASSERT_EQ(mkdir((f / "mounted").c_str(), 0755), 0);
    struct Case {
        std::string what;
        std::string dir;        // --client-log
        std::string message;    // expected in the output
        bool readOnly = false;  // the folder is made read-only in a private mount namespace
    };
    std::vector<Case> cases = {
        {"empty", "", "arena: --client-log needs a folder name"},
        {"a file", f / "file", "arena: --client-log " + (f / "file") + ": not a folder"},
        {"below a file", f / "file/logs", ": cannot make the folder: Not a directory"},
        {"in a missing folder", f / "missing/logs", ": cannot make the folder: No such file or directory"},
        {"on a read-only file system", f / "mounted", ": cannot write in it: Read-only file system", true},
    };
    // Root writes in any folder whatever its permissions.
    if (geteuid() != 0) {
        cases.push_back({"without write permission", f / "read-only", ": cannot write in it: Permission denied"});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Child c;
        std::vector<std::string> args = soloWith({"--port", "0", "--client-log", k.dir});
        std::string program = ARENA_PATH;
        if (k.readOnly) {
            args.insert(args.begin(), {geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
                                       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && "
                                       "exec \"$@\"",
                                       "sh", k.dir, ARENA_PATH});
            program = "/usr/bin/unshare";
        }
        ASSERT_TRUE(startChild(c, program, args));
        ASSERT_TRUE(waitForExit(c, 20)) << c.output;
        if (k.readOnly && c.output.find("arena:") == std::string::npos) {
            std::printf("no read-only mount here, case left out: %s\n", c.output.c_str());
            continue;
        }
        EXPECT_EQ(c.status, 2) << c.output;
        EXPECT_NE(c.output.find(k.message), std::string::npos) << c.output;
        EXPECT_EQ(c.output.find("listening"), std::string::npos) << c.output;
    }
    EXPECT_FALSE(std::filesystem::exists(f / "file/logs"));
    EXPECT_TRUE(std::filesystem::is_empty(f / "read-only"));
    EXPECT_TRUE(std::filesystem::is_empty(f / "mounted"));
}

// The logs go to a 16 KiB file system of their own (a tmpfs in a private
// mount namespace): the client's exchange fills it, the arena says which
// log is incomplete and why, plays the game to its end and exits with 4.
TEST(ArenaClientLog, AFullDiskLosesTheLogAndSaysSo) {
    Folder f;
    const std::string logs = f / "logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = {geteuid() == 0 ? "-m" : "-rm",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs -o size=16k nimbro-logs \"$1\" && shift && exec \"$@\"",
                                     "sh",
                                     logs,
                                     ARENA_PATH};
    const std::string events = f / "events.jsonl";
    for (const std::string& a : soloWith({"--port", "0", "--client-log", logs, "--events", events})) args.push_back(a);
    Child c;
    ASSERT_TRUE(startChild(c, "/usr/bin/unshare", args));
    const int port = listeningPort(c);
    if (port == 0 && hasExited(c)) GTEST_SKIP() << "no private mount namespace here: " << c.output;
    ASSERT_NE(port, 0) << c.output;
    ASSERT_NO_FATAL_FAILURE(playStates(port, 60));  // about 80 KiB of log
    ASSERT_TRUE(waitForExit(c, 20)) << c.output;
    EXPECT_EQ(c.status, 4) << c.output;
    const std::string lost =
        "cannot write the client log " + logs + "/client-1-A.log: No space left on device; " + "that log is incomplete";
    EXPECT_NE(c.output.find("arena: " + lost), std::string::npos) << c.output;
    EXPECT_NE(c.output.find("\"reason\":\"max_ticks\""), std::string::npos) << "the game was not played to its end";
    // Told once on the events channel too, before the result.
    const std::string told = readFile(events);
    const std::string event = "{\"event\":\"output_lost\",\"message\":\"" + lost + "\",\"output\":\"client_log\",";
    const size_t at = told.find(event);
    EXPECT_NE(at, std::string::npos) << told;
    EXPECT_EQ(told.find(event, at + 1), std::string::npos) << told;
    EXPECT_LT(at, told.find("{\"event\":\"result\"")) << told;
}

// A log stops at --client-log-limit with a note where it was cut, and the
// close of the connection is still noted. Bytes that would cut a line or
// play tricks on a terminal (a NUL, an escape) and the backslash are
// written escaped.
TEST(ArenaClientLog, ALogIsBoundedAndShowsEveryByte) {
    Folder f;
    const std::string logs = f / "logs";
    Child arena;
    const int port = startArena(arena, soloWith({"--client-log", logs, "--client-log-limit", "6000"}));
    ASSERT_NE(port, 0) << arena.output;
    {
        Client a;
        ASSERT_NO_FATAL_FAILURE(joinAs(a, port, "A"));
        ASSERT_TRUE(sendText(a, std::string("WIND 1\0 2\nJUMP\\\x1b[31m\n", 21)));
        EXPECT_EQ(readLine(a, 5), "ERROR bad number");
        EXPECT_EQ(readLine(a, 5), "ERROR unknown command");
        for (int i = 0; i < 20; ++i) {
            const StateReply s = getState(a);
            ASSERT_TRUE(s.ok) << s.error;
        }
    }
    ASSERT_TRUE(waitForExit(arena, 20)) << arena.output;
    EXPECT_EQ(arena.status, 0) << arena.output;
    const std::string log = readFile(logs + "/client-1-A.log");
    EXPECT_NE(log.find(" < WIND 1\\x00 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" # bad number: '1\\x00' is not a decimal number\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" < JUMP\\\\\\x1b[31m\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const std::string cut =
        " # the log is cut here: it reached its limit of 6000 bytes (--client-log-limit); "
        "the game went on\n";
    const size_t at = log.find(cut);
    ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 500 ? log.size() - 500 : 0);
    EXPECT_LE(at, 6000u);
    // After the cut only the close.
    const std::string rest = log.substr(log.find('\n', at) + 1);
    EXPECT_EQ(splitLines(rest).size(), 1u) << rest;
    EXPECT_NE(rest.find(" # connection closed"), std::string::npos) << rest;
    EXPECT_EQ(onlyFile(logs, "client-"), logs + "/client-1-A.log");
}
