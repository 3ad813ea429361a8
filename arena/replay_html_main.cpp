// replay-html: turns an arena JSON Lines replay into the self-contained HTML
// page that `arena --replay FILE.html` writes.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arena/event_loop.h"
#include "arena/replay_html.h"

namespace {

using arena::kStopSignals;

// The page's temporary file while it is being written, for the signal
// handler; empty when there is none. A plain array, so that no destructor
// frees it while a signal may still come; set and cleared with the stop
// signals blocked.
char gTemporary[8192];

// A stop signal removes the unfinished page, then ends the program by the
// same signal, so that its caller sees the usual status (128 + signal).
void stopHandler(int sig) {
    if (gTemporary[0] != '\0') ::unlink(gTemporary);
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

void blockStopSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    ::sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Handles the stop signals, but one the program was started ignoring (nohup
// ignores SIGHUP) stays ignored.
void handleStopSignals() {
    for (int sig : kStopSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = stopHandler;
        sigemptyset(&act.sa_mask);
        for (int other : kStopSignals) sigaddset(&act.sa_mask, other);
        ::sigaction(sig, &act, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    CLI::App app{
        "replay-html: writes an arena JSON Lines replay as one self-contained HTML page\n"
        "(open it in any browser; it loads nothing from outside)."};
    app.add_option("replay", input, "the JSON Lines replay (arena --replay FILE.jsonl)")->required();
    app.add_option("page", output, "the HTML page to write (default: the replay's name with .html)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (output.empty()) {
        const size_t dot = input.find_last_of('.');
        const size_t slash = input.find_last_of('/');
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        output = (hasExtension ? input.substr(0, dot) : input) + ".html";
    }
    // The same file under another name (./x, a link) is the same inode.
    struct stat in {
    }, out{};
    if (output == input || (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
                            in.st_dev == out.st_dev && in.st_ino == out.st_ino)) {
        std::fprintf(stderr, "replay-html: the page would overwrite the replay %s; name another file\n", input.c_str());
        return 2;
    }
    std::ifstream file(input);
    if (!file || (::stat(input.c_str(), &in) == 0 && S_ISDIR(in.st_mode))) {
        std::fprintf(stderr, "replay-html: cannot read %s: %s\n", input.c_str(), std::strerror(file ? EISDIR : errno));
        return 1;
    }
    // The page's place is checked before the replay is read: a long replay
    // is not read in vain.
    arena::OutputFile page;
    page.program = "replay-html";
    handleStopSignals();
    blockStopSignals(true);
    if (!arena::openOutput(page, output, "the page")) {
        std::fprintf(stderr, "replay-html: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    if (page.temporary.size() < sizeof gTemporary) std::strcpy(gTemporary, page.temporary.c_str());
    blockStopSignals(false);
    arena::ReplayLog log;
    if (const std::string err = arena::readReplayLog(file, log); !err.empty()) {
        std::fprintf(stderr, "replay-html: %s: %s\n", input.c_str(), err.c_str());
        return 1;
    }
    if (log.cutLine != 0) {
        std::fprintf(stderr,
                     "replay-html: warning: %s: line %lld, the last, was cut off mid-way and is left out; the page "
                     "says the replay is incomplete\n",
                     input.c_str(), static_cast<long long>(log.cutLine));
    }
    if (log.result.is_null()) {
        std::fprintf(stderr,
                     "replay-html: warning: %s has no result line (its game did not end); the page shows none\n",
                     input.c_str());
    }
    if (arena::tickRateOf(log) == 0.0 && log.header.contains("tick_rate")) {
        std::fprintf(stderr,
                     "replay-html: warning: %s: the tick rate %s is not a rate; the page plays at 70 ticks a second "
                     "and shows no clock times\n",
                     input.c_str(), log.header["tick_rate"].dump().c_str());
    }
    if (!arena::writeReplayPage(log, page)) return 1;  // the page's destructor removes the temporary file
    // Renamed into place with the stop signals held off, so that the handler
    // never removes a name that is no longer the temporary file.
    blockStopSignals(true);
    const bool kept = arena::commitOutput(page);
    gTemporary[0] = '\0';
    blockStopSignals(false);
    if (!kept) return 1;
    std::printf("replay-html: wrote %s (%zu frames)\n", output.c_str(), log.frameCount);
    return 0;
}
