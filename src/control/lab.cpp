// nimbro-lab: the bot playing a strategy record read from a JSON file, so
// that a candidate strategy is played without a build of its own. Not a
// shipped bot: those take no command line and play their built-in records.
//
// Unlike the bots, the socket layer is started in main, once the command
// line is read, so that --show and --check print nothing else. Its exit step
// then runs before predictedWorld's destruction, which prints nothing:
// "WSACleanup done" is still the last line printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/game.h"
#include "control/lockstep.h"
#include "control/process.h"
#include "control/strategy_file.h"
#include "model/field.h"
#include "planner/strategy.h"
#include "platform/display.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr size_t kMaxFileBytes = 1 << 20;  // a record is a few kilobytes at most

// What a file that is not a regular one is, for the message.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}

// The file's text, or an error message in error. Only a regular file is
// read: the open never waits (O_NONBLOCK: a named pipe would block it until
// a writer comes), and a device such as /dev/zero is refused rather than
// read without end.
std::string readFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        return "";
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        ::close(fd);
        return "";
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::string("cannot read it: it is ") + kindOf(info.st_mode) + ", not a regular file";
        ::close(fd);
        return "";
    }
    std::string text(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read it: ") + std::strerror(errno);
            ::close(fd);
            return "";
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (got > static_cast<size_t>(kMaxFileBytes)) error = "larger than 1 MiB: not a strategy record";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string bots = nimbro::builtInNames('\0');
    CLI::App app{
        "Plays one game as the bot with the strategy record read from a JSON file: every field of the\n"
        "record by its code name, the others taken from the record named by \"base\" (" +
            bots +
            ";\nnimbro when absent); the player name is \"playerName\" (NIMBRO-LAB when absent).\n"
            "Exit code 2 for a bad command line or a record it refuses (the message names the field).",
        "nimbro-lab"};
    std::string file;
    std::string show;
    bool check = false;
    CLI::Option* strategyOpt = app.add_option("--strategy", file, "JSON file of the strategy record to play");
    CLI::Option* showOpt =
        app.add_option("--show", show, "print the built-in record of " + bots + " as JSON")->excludes(strategyOpt);
    bool lockstep = false;
    nimbro::ComputeClock computeClock;
    uint32_t seed = 0;
    app.add_flag("--lockstep", lockstep,
                 "play in a lockstep arena (arena --lockstep), timed by a compute clock instead of the wall clock");
    app.add_option("--compute-fraction", computeClock.fraction,
                   "with --lockstep: the share of the real-time bot's generations per tick on a quiet machine")
        ->check(CLI::Range(0.001, 16.0))
        ->needs("--lockstep")
        ->capture_default_str();
    CLI::Option* seedOpt =
        app.add_option("--seed", seed,
                       "with --lockstep: seed of the planner's draws (0 to 4294967295; made from the game's "
                       "first state when absent)")
            ->needs("--lockstep");
    bool fields = false;
    app.add_flag("--fields", fields,
                 "print the fields a tuner may move, with their ranges and the values of the record of --strategy "
                 "(of nimbro without it), as JSON {name, type, low, high, value}")
        ->excludes(showOpt);
    app.add_flag("--check", check, "with --strategy: print the record it would play as JSON instead of playing")
        ->needs(strategyOpt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitBadArguments;
    }

    if (!std::isfinite(computeClock.fraction)) {
        std::fprintf(stderr, "nimbro-lab: --compute-fraction must be a finite number\n");
        return kExitBadArguments;
    }
    if (showOpt->count() > 0) {
        const nimbro::Strategy* builtIn = nimbro::builtInStrategy(show);
        if (builtIn == nullptr) {
            std::fprintf(stderr, "nimbro-lab: --show: expected %s, got '%s'\n", bots.c_str(), show.c_str());
            return kExitBadArguments;
        }
        std::fputs(nimbro::strategyJson(*builtIn).c_str(), stdout);
        return 0;
    }
    if (fields && strategyOpt->count() == 0) {
        std::fputs(nimbro::tunableFieldsJson(nimbro::kStandardStrategy).c_str(), stdout);
        return 0;
    }
    if (strategyOpt->count() == 0) {
        std::fprintf(stderr, "nimbro-lab: give --strategy FILE.json to play, or --show NAME (see --help)\n");
        return kExitBadArguments;
    }

    std::string error;
    const std::string text = readFile(file, error);
    nimbro::Strategy strategy;
    std::string name;  // the player name's storage, alive until the end of main
    if (error.empty()) error = nimbro::parseStrategy(text, strategy, name);
    if (!error.empty()) {
        std::fprintf(stderr, "nimbro-lab: --strategy %s: %s\n", file.c_str(), error.c_str());
        return kExitBadArguments;
    }
    if (fields) {
        std::fputs(nimbro::tunableFieldsJson(strategy).c_str(), stdout);
        return 0;
    }
    if (check) {
        std::fputs(nimbro::strategyJson(strategy).c_str(), stdout);
        return 0;
    }

    // Progress lines go out whole, one by one, as the bots print them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    nimbro::startNetworking();
    nimbro::useStrategy(strategy);  // checked by parseStrategy
    // One pixel per field unit: the window is the game field's size.
    nimbro::createDisplay(static_cast<int>(nimbro::kFieldWidth), static_cast<int>(nimbro::kFieldHeight));
    if (lockstep) {
        if (seedOpt->count() > 0) computeClock.seed = seed;
        return nimbro::playLockstepGame(computeClock);
    }
    return nimbro::playGame();
}
