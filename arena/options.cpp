/*
 * Turns the command line into an Options record or an exit code. Numbers pass a check on their
 * spelling before CLI11 converts them; lists, ranges and the seed are taken as text and go through
 * parsers here. Those parsers for lists and ranges return an error message, empty on success,
 * which parseOptions prints behind the option's name. Checks that involve several options come
 * after parsing, and their order matters: the bots must be known before the storms are counted,
 * and the count before seats are assigned.
 */
#include "arena/options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "arena/connection_limit.h"
#include "arena/exit_codes.h"

namespace arena {

namespace {

// Whether the text is a whole number in plain decimal digits, with a minus
// sign at most: no blank, no plus sign, no hex, no exponent or point.
bool plainWhole(const std::string& text) {
    // A lone "-" has size 1 and start 1, and empty text has size 0 and start 0, so one comparison
    // refuses both.
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == start) return false;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Whether the text is a plain decimal number: an optional minus sign,
// digits with at most one point (a digit on one side of it at least), and
// an optional exponent of decimal digits ("2.5", "-.5", "1e3"). No blank,
// no plus sign in front, no hex, no "inf" or "nan".
bool plainDecimal(const std::string& text) {
    // `digits` counts both sides of the point together: "5." and ".5" pass with one digit each,
    // while "." and "-." end with none and are refused.
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // Counted apart from the digits before it, so that "1e" and "1e+" are refused although
        // their first part is a number.
        size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    // Leftover text fails here: for "0x10" the scan stops at the "x" with i = 1 of 4.
    return i == text.size();
}

// "greedy,random,idle" into kinds; "" or "none" for no bots.
std::string parseBots(const std::string& text, std::vector<PlayerKind>& out) {
    // Emptied first, so the bots given replace the defaults instead of adding to them. After an
    // error `out` may hold the kinds read so far.
    out.clear();
    if (text.empty() || text == "none") return {};
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const std::optional<PlayerKind> kind = parseKind(item);
        if (!kind) return "unknown bot '" + item + "' (use idle, greedy or random)";
        out.push_back(*kind);
    }
    // getline yields no last empty item after a trailing comma, so "greedy," would otherwise pass
    // as one bot. The text is not empty here, which back() needs.
    if (text.back() == ',') return "empty bot name in '" + text + "'";
    return {};
}

// "2,0": the seat of each built-in bot, in --bots order, counted from 0.
// Every seat lies below the number of storms and holds one bot at most.
std::string parseBotSeats(const std::string& text, size_t bots, size_t storms, std::vector<int>& out) {
    // With 2 bots and 3 storms, "2,0" gives out = {2, 0}: the first bot sits in seat 2, the second
    // in seat 0, and seat 1 is left for a client. `storms` must be at least 1, or the upper bound
    // in the message wraps around.
    out.clear();
    std::stringstream ss(text);
    std::string item;
    std::vector<bool> used(storms, false);
    while (std::getline(ss, item, ',')) {
        uint64_t seat = 0;
        const char* end = item.data() + item.size();
        const auto [at, error] = std::from_chars(item.data(), end, seat);
        // "-1" passes plainWhole, but from_chars reads no sign into an unsigned value and reports
        // an error. The test against `storms` must come before used[seat], since it keeps that
        // index in bounds.
        if (item.empty() || !plainWhole(item) || error != std::errc() || at != end || seat >= storms) {
            return "expected seats from 0 to " + std::to_string(storms - 1) + ", got '" + item + "'";
        }
        if (used[seat]) return "seat " + item + " is given twice";
        used[seat] = true;
        out.push_back(static_cast<int>(seat));
    }
    // Catches what the loop cannot see: empty text, a trailing comma, and too few or too many
    // seats. The empty() test comes first because back() needs a character.
    if (text.empty() || text.back() == ',' || out.size() != bots) {
        return "expected one seat for each of the " + std::to_string(bots) + " built-in bot(s), got '" + text + "'";
    }
    return {};
}

// "MIN,MAX": two finite numbers with 1 <= MIN <= MAX <= kMaxStartVapor.
std::string parseVaporRange(const std::string& text, double& low, double& high) {
    // Built once, as every failure below returns the same message.
    const std::string usage =
        "expected MIN,MAX with 1 <= MIN <= MAX <= " + std::to_string(static_cast<int>(kMaxStartVapor)) + ", got '" +
        text + "'";
    // Splits at the first comma only. In "1,2,3" the second part is "2,3", which plainDecimal then
    // refuses.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return usage;
    const std::string parts[2] = {text.substr(0, comma), text.substr(comma + 1)};
    double values[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        const std::string& part = parts[i];
        if (!plainDecimal(part)) return usage;
        size_t used = 0;
        // stod throws for a number outside the range of double, such as "1e999", although its
        // spelling is fine.
        try {
            values[i] = std::stod(part, &used);
        } catch (const std::exception&) {
            return usage;
        }
        // stod follows the C locale: where the decimal point is a comma it stops at the "." of
        // "2.5", and the count of characters used shows that the value was cut short.
        if (used != part.size() || !std::isfinite(values[i])) return usage;
    }
    if (values[0] < 1.0 || values[0] > values[1] || values[1] > kMaxStartVapor) return usage;
    // Written only once both numbers have passed, so a failure leaves the caller's values as they
    // were.
    low = values[0];
    high = values[1];
    return {};
}

// A seed: a whole number from 0 to 2^64-1 in decimal digits, nothing else
// (no sign, no blank, no wrap-around).
std::optional<uint64_t> parseSeed(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars reports overflow instead of wrapping: 18446744073709551616 is an error, not 0.
    // For an unsigned type it takes no sign, and it stops at the first character that is not a
    // digit, so `at` must equal `end`.
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

// "nan", "inf" or "infinity" in any case, with a minus sign at most: let
// through to the finiteness checks, which name the problem.
bool notFinite(std::string text) {
    if (!text.empty() && text[0] == '-') text.erase(0, 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text == "nan" || text == "inf" || text == "infinity";
}

// Checks that run on the option's text before it is converted, so that a
// hex, signed or padded value is refused rather than read, and a number
// that is not whole is called that (not "out of range").
const CLI::Validator kWhole(
    [](std::string& text) {
        // CLI11 takes an empty string as acceptance and anything else as the error to show.
        return plainWhole(text) ? std::string() : "expected a whole number in plain decimal digits, got '" + text + "'";
    },
    "");
const CLI::Validator kDecimal(
    [](std::string& text) {
        return plainDecimal(text) || notFinite(text) ? std::string()
                                                     : "expected a plain decimal number, got '" + text + "'";
    },
    "");

// A default as the help shows it: the bots as a list ("greedy,greedy"), a
// number as CLI11 shows its own defaults ("2", "40").
std::string botsText(const std::vector<PlayerKind>& bots) {
    // parseBots reads "none" back as an empty list, so this text survives the round trip through
    // the option.
    if (bots.empty()) return "none";
    std::string text;
    for (const PlayerKind kind : bots) text += (text.empty() ? "" : ",") + std::string(kindName(kind));
    return text;
}

// A stream writes six significant digits by default. The --cloud-vapor default is read back from
// this text, so a default with more digits would come back rounded: 2.1234567 as 2.12346.
std::string numberText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// CLI11 writes into `o` and the local strings through references, so they are all declared before
// the app that uses them.
std::variant<Options, int> parseOptions(int argc, char** argv) {
    Options o;
    // Options read as text start from the defaults in `o`, so that the help
    // shows them.
    std::string bots = botsText(o.bots);
    // Kept as text so that parseSeed alone decides what a seed may look like; o.seed stays empty
    // when the option is absent.
    std::string seed;
    std::string botSeats;

    CLI::App app{
        "arena: a real-time game server for the storm and raincloud game.\n"
        "Clients speak a line protocol over TCP (see docs/arena.md)."};
    // kWhole lets a minus sign through, so "-1" is refused by the range and reported as out of
    // range.
    app.add_option("--port", o.port, "TCP port to listen on; 0 picks a free port")
        ->check(kWhole)
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--host", o.host, "numeric address to listen on")->capture_default_str();
    // Zero is allowed here, for a game of bots only; the total with the bots is tested after
    // parsing.
    app.add_option("--players", o.players, "clients that must send NAME before the game starts")
        ->check(kWhole)
        ->check(CLI::Range(0, kMaxConnections))
        ->capture_default_str();
    app.add_option("--bots", bots,
                   "built-in opponents, comma-separated: idle, greedy, random; "
                   "'none' for none")
        ->capture_default_str();
    // The option's handle is kept because its count() tells an option given with empty text from
    // one that is absent.
    CLI::Option* botSeatsOpt =
        app.add_option("--bot-seats", botSeats,
                       "the seat of each built-in bot, in --bots order, counted from 0 "
                       "(the clients take the other seats in the order they join); default: after the clients");
    app.add_option("--clouds", o.game.clouds, "rainclouds at the start")
        ->check(kWhole)
        ->check(CLI::Range(0, 300))
        ->capture_default_str();
    app.add_option("--storm-vapor", o.game.stormVapor, "start vapor of every storm")
        ->check(kDecimal)
        ->check(CLI::Range(1.0, kMaxStartVapor))
        ->capture_default_str();
    std::string cloudVapor = numberText(o.game.cloudVaporMin) + "," + numberText(o.game.cloudVaporMax);
    app.add_option("--cloud-vapor", cloudVapor, "start vapor of the rainclouds: MIN,MAX, uniform in between")
        ->capture_default_str();
    CLI::Option* seedOpt =
        app.add_option("--seed", seed, "seed of the start, 0 to 2^64-1 (fresh and printed when absent)");
    app.add_option("--tick-rate", o.tickRate, "ticks per second")
        ->check(kDecimal)
        ->check(CLI::Range(1.0, 1000.0))
        ->capture_default_str();
    // The bounds are spelled as int64_t because 2^40 does not fit a 32-bit int.
    app.add_option("--max-ticks", o.game.maxTicks, "the game ends at this tick, largest storm wins; 0: no limit")
        ->check(kWhole)
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 40))
        ->capture_default_str();
    app.add_option("--join-timeout", o.joinTimeout, "seconds to wait for the clients; 0: forever")
        ->check(kDecimal)
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    CLI::Option* replayOpt = app.add_option("--replay", o.replayPath,
                                            "write a replay to this file: a self-contained HTML page "
                                            "when it ends in .html, else JSON Lines");
    CLI::Option* eventsOpt =
        app.add_option("--events", o.eventsTarget,
                       "write the arena's events and its result for programs, as JSON Lines, to this file, "
                       "or to descriptor N with fd:N (see docs/arena.md)");
    CLI::Option* clientLogOpt =
        app.add_option("--client-log", o.clientLogDir,
                       "write every client's exchange to DIR/client-N[-NAME].log: each line received "
                       "and sent with its tick, and why a request was refused or an error");
    app.add_option("--client-log-limit", o.clientLogLimit,
                   "bytes after which a client log is cut, with a note where; 0: no limit")
        ->check(kWhole)
        ->check(CLI::Range(uint64_t{0}, uint64_t{1} << 50))
        ->capture_default_str();
    app.add_flag("--quiet", o.quiet, "print only the result line");
    app.add_flag("--view", o.view, "show the game live in a window (the game runs on without a display)");
    app.add_option("--view-linger", o.viewLinger, "seconds the last frame of --view stays up")
        ->check(kDecimal)
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();

    app.add_flag("--lockstep", o.lockstep,
                 "advance a tick only once every client released it with STEP (see docs/arena.md)");
    app.add_option("--step-timeout", o.stepTimeout,
                   "with --lockstep: seconds a client may hold a tick before it is dropped")
        ->check(kDecimal)
        ->check(CLI::Range(0.001, 1e6))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error and returns 0 for --help; every other CLI11 code
        // becomes the arena's own.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitBadArguments;
    }
    if (seedOpt->count() > 0) {
        o.seed = parseSeed(seed);
        if (!o.seed) {
            std::fprintf(stderr, "arena: --seed: expected a whole number from 0 to 18446744073709551615, got '%s'\n",
                         seed.c_str());
            return kExitBadArguments;
        }
    }
    // An empty path means "none" in Options, so an explicit empty value would quietly switch the
    // output off. The same holds for the two checks after this one.
    if (clientLogOpt->count() > 0 && o.clientLogDir.empty()) {
        std::fprintf(stderr, "arena: --client-log needs a folder name\n");
        return kExitBadArguments;
    }
    if (eventsOpt->count() > 0 && o.eventsTarget.empty()) {
        std::fprintf(stderr, "arena: --events needs a file name or fd:N\n");
        return kExitBadArguments;
    }
    if (replayOpt->count() > 0 && o.replayPath.empty()) {
        std::fprintf(stderr, "arena: --replay needs a file name\n");
        return kExitBadArguments;
    }

    // Runs even when --bots is absent: the default list then passes through its text form and is
    // parsed back into o.bots.
    if (const std::string err = parseBots(bots, o.bots); !err.empty()) {
        std::fprintf(stderr, "arena: --bots: %s\n", err.c_str());
        return kExitBadArguments;
    }
    if (const std::string err = parseVaporRange(cloudVapor, o.game.cloudVaporMin, o.game.cloudVaporMax); !err.empty()) {
        std::fprintf(stderr, "arena: --cloud-vapor: %s\n", err.c_str());
        return kExitBadArguments;
    }
    // NaN compares false with any bound, so a test for "below the minimum or above the maximum"
    // lets it pass; finiteness needs a test of its own.
    if (!std::isfinite(o.game.stormVapor)) {
        std::fprintf(stderr, "arena: --storm-vapor must be finite\n");
        return kExitBadArguments;
    }
    // Counted only now that o.bots holds its final list. For example, --players 1 with two bots
    // makes 3 storms and seats 0 to 2.
    const size_t storms = static_cast<size_t>(o.players) + o.bots.size();
    if (storms == 0) {
        std::fprintf(stderr, "arena: no players: give --players or --bots\n");
        return kExitBadArguments;
    }
    // The option's range limits the clients alone; the number of bots has no bound before this.
    if (storms > static_cast<size_t>(kMaxConnections)) {
        std::fprintf(stderr, "arena: at most %d storms (players and bots together)\n", kMaxConnections);
        return kExitBadArguments;
    }
    if (!std::isfinite(o.stepTimeout)) {
        std::fprintf(stderr, "arena: --step-timeout must be finite\n");
        return kExitBadArguments;
    }
    // Comes after the test for zero storms, which parseBotSeats relies on. Without the option
    // o.botSeats stays empty, meaning seats after the clients.
    if (botSeatsOpt->count() > 0) {
        if (const std::string err = parseBotSeats(botSeats, o.bots.size(), storms, o.botSeats); !err.empty()) {
            std::fprintf(stderr, "arena: --bot-seats: %s\n", err.c_str());
            return kExitBadArguments;
        }
    }
    if (!std::isfinite(o.tickRate) || !std::isfinite(o.joinTimeout) || !std::isfinite(o.viewLinger)) {
        std::fprintf(stderr, "arena: --tick-rate, --join-timeout and --view-linger must be finite\n");
        return kExitBadArguments;
    }
    return o;
}

}  // namespace arena
