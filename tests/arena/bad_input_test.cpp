// Bad input to the arena and to replay-html, through the real programs:
// refused options exit 2 with a message, and no failed, refused or stopped
// run empties or half-replaces an output file that stood there.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "harness.h"

namespace {

// A folder of its own for each test, removed at the end.
using Folder = TempFolder;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns, so a program started next sees the whole text. Binary mode keeps
// every byte as given, and whatever the file held before is dropped.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Names in the folder that are neither "." nor "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            // The name is copied because the next readdir call may reuse the entry it points into.
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order, so the names are sorted to let two listings of one folder be
    // compared with ==. Only names are compared this way; contents are checked separately.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a program to its end (10 s at most); its exit code and output.
int run(Child& c, const std::string& path, const std::vector<std::string>& args) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function returning int. A failed start is therefore recorded and the function still goes on
    // to its return.
    EXPECT_TRUE(startChild(c, path, args));
    EXPECT_TRUE(waitForExit(c, 20)) << c.output;
    return c.status;
}

// The text the output files hold before a run. It is compared whole afterwards, so a file that was
// emptied, cut short or partly overwritten fails as surely as one that was replaced.
const std::string kKeep = "an earlier file that must survive\n";
// With no players to wait for, the game starts by itself and ends at tick 30. Its two built-in
// bots are its only storms, which the seat cases of the last test rely on: the seats are 0 and 1.
// Port 0 lets the system pick a free port.
const std::vector<std::string> kTiny = {"--players",   "0",      "--bots", "idle,greedy", "--clouds",
                                        "5",           "--port", "0",      "--tick-rate", "1000",
                                        "--max-ticks", "30",     "--quiet"};

// Starts a long game with a replay in the folder, sends `sig` once it has
// started (or, with `beforeStart`, while it waits for its client) and
// returns the exit code.
std::function<int(Child&, const Folder&)> stoppedBy(int sig, bool beforeStart = false);

// The extra options go after those of kTiny, so a case may give one a second time: {"--clouds",
// "1e2"} yields "--clouds 5 ... --clouds 1e2", and the expected message quotes the later value.
std::vector<std::string> tinyWith(std::vector<std::string> more) {
    std::vector<std::string> all = kTiny;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::function<int(Child&, const Folder&)> stoppedBy(int sig, bool beforeStart) {
    // Captured by value, since the case table calls the returned function long after stoppedBy and
    // its parameters are gone.
    return [sig, beforeStart](Child& c, const Folder& f) {
        // One expected player who never connects holds the arena in its waiting phase; with none
        // the game starts at once. The test counts on the limit of 100000 ticks not being reached
        // before the signal arrives.
        const int port = startArena(c, {"--players", beforeStart ? "1" : "0", "--bots", "idle", "--tick-rate", "50",
                                        "--max-ticks", "100000", "--replay", f / "r.jsonl"});
        EXPECT_NE(port, 0) << c.output;
        if (!beforeStart) {
            // The signal must not be sent before this line appears: an arena stopped earlier
            // reports "stopped before the game started" instead of a result with the reason
            // "interrupted", and the mid-game cases would fail.
            EXPECT_TRUE(waitForOutput(c, "game started", 10)) << c.output;
        }
        if (c.pid > 0) kill(c.pid, sig);  // kill(-1) would reach every process
        EXPECT_TRUE(waitForExit(c, 20)) << c.output;
        return c.status;
    };
}

}  // namespace

// Each case gets a new folder with an earlier r.jsonl, lets `act` run the arena to its end, then
// checks four things: the exit code, the message, what r.jsonl holds and the names in the folder.
// The codes expected are 2 for refused options, 3 when nobody joins in time, 1 for a game that
// could not start or was stopped, and 0 for one played out.
TEST(ArenaBadInput, RefusedOptionsAndFailedRunsLeaveTheReplayAsItWas) {
    struct Case {
        std::string what;
        // Runs the arena against the folder's replay file "r.jsonl" (holding
        // kKeep) and returns its exit code; the output goes to `c`.
        std::function<int(Child& c, const Folder& f)> act;
        int code;                  // expected exit code
        std::string message;       // expected in the output
        bool replaced;             // the replay now holds the game, else still kKeep
        bool throughLink = false;  // r.jsonl is a symbolic link to "target", which must stay a link
    };
    const std::vector<Case> cases = {
        {"negative seed",
         [](Child& c, const Folder& f) {
             return run(c, ARENA_PATH, tinyWith({"--seed", "-5", "--replay", f / "r.jsonl"}));
         },
         2, "--seed: expected a whole number from 0 to 18446744073709551615, got '-5'", false},
        {"seed 2^64",
         [](Child& c, const Folder& f) {
             // This is 2^64, one more than the largest seed allowed. Kept in 64 bits it would wrap
             // round to 0, a valid seed, so the refusal shows that the overflow is noticed.
             return run(c, ARENA_PATH, tinyWith({"--seed", "18446744073709551616", "--replay", f / "r.jsonl"}));
         },
         2, "got '18446744073709551616'", false},
        {"empty seed",
         [](Child& c, const Folder&) {
             // No replay is asked for here, so the checks on r.jsonl after the run only confirm
             // that the file was not touched.
             return run(c, ARENA_PATH, tinyWith({"--seed", ""}));
         },
         2, "got ''", false},
        {"seed with a blank",
         [](Child& c, const Folder&) {
             return run(c, ARENA_PATH, tinyWith({"--seed", " 5"}));
         },
         2, "got ' 5'", false},
        {"view-linger nan",
         [](Child& c, const Folder&) {
             return run(c, ARENA_PATH, tinyWith({"--view-linger", "nan"}));
         },
         2, "--view-linger must be finite", false},
        {"empty replay name",
         [](Child& c, const Folder&) {
             return run(c, ARENA_PATH, tinyWith({"--replay", ""}));
         },
         2, "--replay needs a file name", false},
        {"replay is a folder",
         [](Child& c, const Folder& f) {
             // The replay name is the folder itself, which exists but cannot be written as a file.
             return run(c, ARENA_PATH, tinyWith({"--replay", f.path}));
         },
         2, "Is a directory", false},
        {"nobody joins",
         [](Child& c, const Folder& f) {
             // kTiny is not used because its "--players 0" leaves nobody to wait for, and the join
             // timeout could not be reached.
             return run(c, ARENA_PATH, {"--port", "0", "--join-timeout", "0.2", "--replay", f / "r.jsonl"});
         },
         3, "join timeout", false},
        {"port in use",
         [](Child& c, const Folder& f) {
             // The first arena waits for players and so holds its port while the second one runs.
             // It has a Child of its own, so that `c` holds only the output and exit code of the
             // second, which are what the case checks.
             Child first;
             const int port = startArena(first, {"--join-timeout", "30"});
             EXPECT_NE(port, 0) << first.output;
             return run(c, ARENA_PATH, {"--port", std::to_string(port), "--replay", f / "r.jsonl"});
         },
         1, "Address already in use", false},
        {"stopped by a signal mid-game",
         [](Child& c, const Folder& f) {
             // The same steps as in stoppedBy, but checked for another part of the output: the
             // notice that the earlier replay was kept.
             const int port = startArena(c, {"--players", "0", "--bots", "idle", "--tick-rate", "50", "--max-ticks",
                                             "100000", "--replay", f / "r.jsonl"});
             EXPECT_NE(port, 0) << c.output;
             EXPECT_TRUE(waitForOutput(c, "game started", 10)) << c.output;
             kill(c.pid, SIGTERM);
             EXPECT_TRUE(waitForExit(c, 20)) << c.output;
             return c.status;
         },
         1, "already exists and is left as it was", false},
        // Every stop signal ends the game as interrupted, with its result
        // line, and leaves no temporary replay.
        {"SIGHUP mid-game", stoppedBy(SIGHUP), 1, "\"reason\":\"interrupted\"", false},
        {"SIGUSR1 mid-game", stoppedBy(SIGUSR1), 1, "\"reason\":\"interrupted\"", false},
        {"SIGUSR2 mid-game", stoppedBy(SIGUSR2), 1, "\"reason\":\"interrupted\"", false},
        {"SIGALRM mid-game", stoppedBy(SIGALRM), 1, "\"reason\":\"interrupted\"", false},
        {"SIGHUP before the start", stoppedBy(SIGHUP, true), 1, "stopped before the game started", false},
        {"played to the end",
         [](Child& c, const Folder& f) {
             return run(c, ARENA_PATH, tinyWith({"--replay", f / "r.jsonl"}));
         },
         0, "\"ticks\":30", true},
        {"played, through a link",
         [](Child& c, const Folder& f) {
             // The command is that of the case before; only `throughLink` differs. The new replay
             // has to arrive in "target" while r.jsonl stays a link.
             return run(c, ARENA_PATH, tinyWith({"--replay", f / "r.jsonl"}));
         },
         0, "\"ticks\":30", true, true},
        {"stopped, through a link",
         [](Child& c, const Folder& f) {
             const int port = startArena(c, {"--players", "0", "--bots", "idle", "--tick-rate", "50", "--max-ticks",
                                             "100000", "--replay", f / "r.jsonl"});
             EXPECT_NE(port, 0) << c.output;
             EXPECT_TRUE(waitForOutput(c, "game started", 10)) << c.output;
             kill(c.pid, SIGINT);
             EXPECT_TRUE(waitForExit(c, 20)) << c.output;
             return c.status;
         },
         1, "already exists and is left as it was", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Declared before the Child below and so destroyed after it: the folder outlives the
        // object of the program that writes in it.
        Folder f;
        if (k.throughLink) {
            writeFile(f / "target", kKeep);
            // The link text is relative, so it resolves inside the folder, and it is the exact
            // text readlink must give back after the run.
            EXPECT_EQ(symlink("target", (f / "r.jsonl").c_str()), 0);
        } else {
            writeFile(f / "r.jsonl", kKeep);
        }
        // Taken once the set-up is complete, so the list already holds r.jsonl and, for a link,
        // "target". Any name added or lost by the run makes the later comparison fail.
        const std::vector<std::string> before = entries(f.path);
        Child c;
        EXPECT_EQ(k.act(c, f), k.code) << c.output;
        EXPECT_NE(c.output.find(k.message), std::string::npos) << c.output;
        // Reading follows a link, so in the link cases this is the content of "target".
        const std::string replay = readFile(f / "r.jsonl");
        if (k.replaced) {
            // rfind with position 0 matches only at the very beginning, so this is a "starts with"
            // test for the header. Together with the result line looked for next, it shows that
            // the new replay has both its beginning and its end.
            EXPECT_EQ(replay.rfind("{\"height\":720", 0), 0u) << replay.substr(0, 200);
            EXPECT_NE(replay.find("\"type\":\"result\""), std::string::npos);
        } else {
            EXPECT_EQ(replay, kKeep);
        }
        if (k.throughLink) {
            // readlink adds no terminating zero, so the buffer starts zeroed and one byte is held
            // back. On a plain file readlink returns -1, so a run that put a regular file in the
            // link's place fails the first check.
            char link[64] = {};
            EXPECT_GT(readlink((f / "r.jsonl").c_str(), link, sizeof link - 1), 0) << "the link was replaced";
            EXPECT_STREQ(link, "target");
        }
        EXPECT_EQ(entries(f.path), before) << "a temporary file was left behind";
    }
}

// A stop signal the arena was started ignoring (nohup ignores SIGHUP) stays
// ignored: the game plays to its end and the replay is written.
TEST(ArenaBadInput, AHangupIgnoredAtTheStartStaysIgnored) {
    Folder f;
    Child c;
    struct sigaction ignore {
    }, old{};
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default. Ignoring SIGHUP in the test process while the arena starts therefore passes the
    // setting on, as nohup does.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
    const int port = startArena(
        c, {"--players", "1", "--bots", "idle", "--tick-rate", "100", "--max-ticks", "200", "--replay", f / "r.jsonl"});
    // Restored before the port is checked, since a failed ASSERT leaves the test at once and would
    // leave later tests running with SIGHUP ignored.
    sigaction(SIGHUP, &old, nullptr);
    ASSERT_NE(port, 0) << c.output;
    Client client;  // a client in the game keeps it in real time
    // A fatal failure inside joinAs returns only from joinAs; the wrapper makes it end this test
    // too.
    ASSERT_NO_FATAL_FAILURE(joinAs(client, port, "A"));
    ASSERT_TRUE(waitForOutput(c, "game started", 10)) << c.output;
    ASSERT_GT(c.pid, 0) << "the arena ended before the hangup";  // kill(-1) would reach every process
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(waitForExit(c, 20)) << c.output;
    // The same signal in mid-game gives code 1 and the reason "interrupted" in the cases above.
    // Code 0 and "max_ticks" show that here it had no effect.
    EXPECT_EQ(c.status, 0) << c.output;
    EXPECT_NE(resultLine(c).find("\"reason\":\"max_ticks\""), std::string::npos) << c.output;
    // The folder started out empty, so the file can only come from this run.
    EXPECT_TRUE(std::filesystem::exists(f / "r.jsonl"));
}

// The bad replays are a good one with a single part changed, so the message can be pinned to one
// cause. Every run finds an earlier page in g.html, which must be kept unless the program
// succeeds, and the replay itself must never change.
TEST(ReplayHtmlBadInput, BadReplaysAreRefusedAndThePageLeftAsItWas) {
    const std::string header = R"({"type":"header","width":1280,"height":720,"seed":4,"tick_rate":70.0,)"
                               R"("players":[{"name":"a","kind":"client"},{"name":"b","kind":"greedy"}]})";
    const std::string frame0 = R"({"type":"frame","tick":0,"storms":[[0,10,10,0,0,100],[1,90,90,0,0,100]],)"
                               R"("clouds":[[50,50,1,0,5]]})";
    const std::string frame5 = R"({"type":"frame","tick":5,"storms":[[0,11,10,0,0,100],[1,90,91,0,0,100]],)"
                               R"("clouds":[[51,50,1,0,5]]})";
    const std::string result =
        R"({"type":"result","result":{"reason":"max_ticks","winner":"a","ticks":5,"seconds":0.1,"players":[]}})";
    // A text that is not found fails the test, because the case would otherwise run with an
    // unchanged replay. It is then returned as it is, since std::string::replace throws when given
    // npos as its position.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // One argument for each line, which fixes the numbers in the messages: header 1, first frame
    // 2, second frame 3, result 4. An empty result leaves a blank fourth line.
    auto replay = [&](const std::string& h, const std::string& f0, const std::string& f5, const std::string& r) {
        return h + "\n" + f0 + "\n" + f5 + "\n" + r + "\n";
    };
    const std::string good = replay(header, frame0, frame5, result);
    struct Case {
        std::string what;
        std::string content;  // of g.jsonl
        std::string page;     // the page argument ("" for the default g.html)
        int code;             // expected exit code
        std::string message;  // expected in the output
    };
    // The ends of the signed 64-bit range. The step from the first to the second is -(2^64 - 1),
    // which does not fit in 64 signed bits, so a plain subtraction of the two ticks would
    // overflow.
    const std::string bigTick = R"("tick":9223372036854775807)", smallTick = R"("tick":-9223372036854775808)";
    // The edits keep the JSON well formed, so the program's own checks are reached and not a parse
    // error. For "players not a list", "[" becomes "{"x":[" and the "}" appended to the header
    // closes the extra object. A tick of 2^64-1 is a valid JSON number but above the signed 64-bit
    // maximum. A missing result line is only remarked on: the page is still written, with code 0.
    const std::vector<Case> cases = {
        {"type a number", replay(replace(header, R"("type":"header")", R"("type":5)"), frame0, frame5, result), "", 1,
         R"(line 1: "type" must be a string (not number))"},
        {"kind a number", replay(replace(header, R"("kind":"greedy")", R"("kind":5)"), frame0, frame5, result), "", 1,
         R"(line 1: a player's "kind" must be a string (not number))"},
        {"width a word", replay(replace(header, R"("width":1280)", R"("width":"wide")"), frame0, frame5, result), "", 1,
         R"(line 1: the header's "width" must be a number (not string))"},
        {"tick rate a word",
         replay(replace(header, R"("tick_rate":70.0)", R"("tick_rate":"fast")"), frame0, frame5, result), "", 1,
         R"(line 1: the header's "tick_rate" must be a number (not string))"},
        {"negative seed", replay(replace(header, R"("seed":4)", R"("seed":-4)"), frame0, frame5, result), "", 1,
         R"(line 1: the header's "seed" must be a whole number)"},
        {"players not a list",
         replay(replace(header, R"("players":[)", R"("players":{"x":[)") + "}", frame0, frame5, result), "", 1,
         R"(line 1: the header's "players" must be an array)"},
        {"reason a number", replay(header, frame0, frame5, replace(result, R"("reason":"max_ticks")", R"("reason":7)")),
         "", 1, R"(line 4: the result's "reason" must be a string (not number))"},
        {"result not an object", replay(header, frame0, frame5, R"({"type":"result","result":3})"), "", 1,
         R"(line 4: a result line without a "result" object)"},
        {"storm too short", replay(header, replace(frame0, "[0,10,10,0,0,100]", "[0,10]"), frame5, result), "", 1,
         "line 2: a frame's storm must be six numbers"},
        {"raincloud of words", replay(header, frame0, replace(frame5, "[51,50,1,0,5]", R"(["a","b"])"), result), "", 1,
         "line 3: a frame's raincloud must be five numbers"},
        {"tick 2^63-1 then -2^63",
         replay(header, replace(frame0, R"("tick":0)", bigTick), replace(frame5, R"("tick":5)", smallTick), result), "",
         1, "line 3: tick -9223372036854775808 is too far from the previous frame's tick 9223372036854775807"},
        {"tick 2^64-1",
         replay(header, replace(frame0, R"("tick":0)", R"("tick":18446744073709551615)"), frame5, result), "", 1,
         R"(line 2: a frame without an integer "tick")"},
        {"the page is the replay by another name", good, "./g.jsonl", 2, "would overwrite the replay"},
        {"the page is a link to the replay", good, "link.html", 2, "would overwrite the replay"},
        {"the page in a missing folder", good, "missing/g.html", 1, "cannot write missing/g.html"},
        {"no result line", replay(header, frame0, frame5, ""), "", 0, "has no result line"},
        {"a good replay", good, "", 0, "wrote"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Folder f;
        writeFile(f / "g.jsonl", k.content);
        writeFile(f / "g.html", kKeep);
        // Made in every case so that the set-up is the same, though only one case names it as the
        // page.
        EXPECT_EQ(symlink("g.jsonl", (f / "link.html").c_str()), 0);
        const std::vector<std::string> before = entries(f.path);
        Child c;
        std::vector<std::string> args = {"g.jsonl"};
        if (!k.page.empty()) args.push_back(k.page);
        // From inside the folder, so that "./g.jsonl" names the replay.
        const std::string command = "cd '" + f.path + "' && exec '" + REPLAY_HTML_PATH + "' \"$@\"";
        // After "-c" and the command, sh takes the next word as $0, so "$@" starts at g.jsonl: the
        // words are -c, command, replay-html, g.jsonl and perhaps the page. With exec the program
        // takes the shell's place, and the exit code is its own.
        args.insert(args.begin(), {"-c", command, "replay-html"});
        EXPECT_EQ(run(c, "/bin/sh", args), k.code) << c.output;
        EXPECT_NE(c.output.find(k.message), std::string::npos) << c.output;
        // libstdc++ prints "terminate called ..." for an uncaught exception, so this tells a crash
        // from an orderly refusal.
        EXPECT_EQ(c.output.find("terminate"), std::string::npos) << c.output;
        EXPECT_EQ(readFile(f / "g.jsonl"), k.content) << "the replay was changed";
        const std::string page = readFile(f / "g.html");
        // Both cases that succeed use the default page, so the new page is found in g.html. Where
        // another page was named and refused, g.html must be untouched as well.
        if (k.code == 0) {
            EXPECT_NE(page.find("id=\"replay-data\""), std::string::npos);
        } else {
            EXPECT_EQ(page, kKeep);
        }
        EXPECT_EQ(entries(f.path), before) << "a temporary file was left behind";
    }
    {  // what cannot be read
        // One empty folder serves both inputs. It must still be empty after each run: neither
        // out.html nor a temporary file may appear when the input cannot be read.
        Folder f;
        for (const auto& [input, message] : std::vector<std::pair<std::string, std::string>>{
                 {f / "missing.jsonl", "No such file or directory"}, {f.path, "Is a directory"}}) {
            SCOPED_TRACE(input);
            Child c;
            EXPECT_EQ(run(c, REPLAY_HTML_PATH, {input, f / "out.html"}), 1) << c.output;
            EXPECT_NE(c.output.find("cannot read " + input + ": " + message), std::string::npos) << c.output;
            EXPECT_TRUE(entries(f.path).empty());
        }
    }
}

TEST(ArenaBadInput, NumbersAreTakenInPlainDecimalOnly) {
    struct Case {
        std::vector<std::string> args;
        int code;             // expected exit code
        std::string message;  // expected in the output
    };
    // Whole-number options refuse an exponent that decimal ones accept: "1e2" fails for --clouds
    // but gives 100.0 for --storm-vapor in the last case. "-1" for --clouds is read as a number
    // and fails on its range, hence the different message. The seat 18446744073709551617 is 2^64 +
    // 1; wrapped to 64 bits it would be 1, making "1,0" a valid list.
    const std::vector<Case> cases = {
        {{"--clouds", "1e2"}, 2, "--clouds: expected a whole number in plain decimal digits, got '1e2'"},
        {{"--clouds", "2.0"}, 2, "--clouds: expected a whole number in plain decimal digits, got '2.0'"},
        {{"--clouds", "0x10"}, 2, "got '0x10'"},
        {{"--clouds", "+5"}, 2, "got '+5'"},
        {{"--clouds", " 5"}, 2, "got ' 5'"},
        {{"--max-ticks", "1e3"}, 2, "--max-ticks: expected a whole number in plain decimal digits, got '1e3'"},
        {{"--port", "0x10"}, 2, "--port: expected a whole number in plain decimal digits, got '0x10'"},
        {{"--storm-vapor", "0x10"}, 2, "--storm-vapor: expected a plain decimal number, got '0x10'"},
        {{"--storm-vapor", " 5"}, 2, "got ' 5'"},
        {{"--storm-vapor", "5 "}, 2, "got '5 '"},
        {{"--storm-vapor", "+5"}, 2, "got '+5'"},
        {{"--tick-rate", "1e2x"}, 2, "--tick-rate: expected a plain decimal number, got '1e2x'"},
        {{"--cloud-vapor", "0x5,6"}, 2, "--cloud-vapor: expected MIN,MAX"},
        {{"--cloud-vapor", " 5,6"}, 2, "--cloud-vapor: expected MIN,MAX"},
        {{"--clouds", "-1"}, 2, "--clouds: Value -1 not in range 0 to 300"},
        // The seats of the two built-ins of the tiny game, of its two storms.
        {{"--bot-seats", "0"}, 2, "--bot-seats: expected one seat for each of the 2 built-in bot(s), got '0'"},
        {{"--bot-seats", "0,1,"}, 2, "--bot-seats: expected one seat for each of the 2"},
        {{"--bot-seats", "1,1"}, 2, "--bot-seats: seat 1 is given twice"},
        {{"--bot-seats", "0,2"}, 2, "--bot-seats: expected seats from 0 to 1, got '2'"},
        {{"--bot-seats", "+1,0"}, 2, "--bot-seats: expected seats from 0 to 1, got '+1'"},
        {{"--bot-seats", "-1,0"}, 2, "got '-1'"},
        {{"--bot-seats", "18446744073709551617,0"}, 2, "got '18446744073709551617'"},
        // Plain decimals, with a point or an exponent where the value may have one.
        {{"--storm-vapor", "1e2", "--cloud-vapor", "2.5,3e1", "--join-timeout", "007", "--view-linger", ".5"},
         0,
         "\"vapor\":100.0"},
    };
    for (const Case& k : cases) {
        // Every case needs at least one option with its value, as the first two words label the
        // trace.
        SCOPED_TRACE(k.args[0] + " '" + k.args[1] + "'");
        Child c;
        EXPECT_EQ(run(c, ARENA_PATH, tinyWith(k.args)), k.code) << c.output;
        EXPECT_NE(c.output.find(k.message), std::string::npos) << c.output;
    }
}
