/*
 * Turns request lines into Request values, and game state into the text of the replies.
 * parseLockstepRequest deals with STEP itself and hands other lines to parseRequest; both report a
 * refused line through invalid, which builds a short reply and a longer reason for the log. State
 * replies take two steps: stateLines formats the world's bodies, then stateBlock picks the lines
 * one player gets, so one formatting can serve several players. INFO works the same way, gameInfo
 * gathering the facts and infoLine writing them. Nothing is remembered between calls.
 */
#include "arena/protocol.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model/field.h"

namespace arena {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The words are views into `line`, so they are valid only while its text lives. Runs of blanks
// yield no empty words, and a blank line yields an empty list.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks leave i equal to start at the end of the line; without the test they
        // would add an empty word and upset the argument counts.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A finite decimal number taking the whole word; a leading '+' is allowed.
bool parseNumber(std::string_view word, double& out) {
    // from_chars accepts a minus sign but no plus, so the plus is taken off first.
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty() || word[0] == '+') return false;
    double v = 0.0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::general);
    // Stopping before the end refuses words such as "1.5x". from_chars also reads "inf" and "nan",
    // hence the finite test. `out` is untouched on failure.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// The reply is cut to kMaxShortReply while `why` keeps its full length; without a `why` the short
// reason serves for both.
Request invalid(std::string_view reason, std::string why = {}) {
    Request r;
    r.error = errorLine(reason);
    r.error.pop_back();  // stored without the line feed
    r.why = why.empty() ? std::string(reason) : std::move(why);
    return r;
}

// Why a word is not a number the arena takes: "not finite" for nan and inf.
std::string badNumberWhy(std::string_view a, std::string_view b) {
    double unused = 0.0;
    for (std::string_view w : {a, b}) {
        // Explains the first word that fails. The caller comes here only after one of the two was
        // refused, so the plain text after the loop is a fallback.
        if (parseNumber(w, unused)) continue;
        const std::string word(w);
        std::string_view digits = w;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        double v = 0.0;
        const auto [at, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
        // The whole word was a number, but out of range: "1e400" goes on to strtod, which gives
        // infinity (too large), while "1e-400" gives 0 (too small).
        if (ec == std::errc::result_out_of_range && at == digits.data() + digits.size()) {
            // A decimal number beyond what a double holds: strtod tells
            // which side (infinity for too large, 0 or tiny for too small).
            const double near = std::strtod(word.c_str(), nullptr);
            if (std::isinf(near)) return "bad number: '" + word.substr(0, 64) + "' is too large (it overflows)";
            return "bad number: '" + word.substr(0, 64) +
                   "' is too small: not 0, but nearer to 0 than any number held (it underflows)";
        }
        char* end = nullptr;
        v = std::strtod(word.c_str(), &end);
        // strtod must take the whole word here too, so "nan" is called not finite while "nano"
        // falls through to "not a decimal number".
        if (end == word.c_str() + word.size() && !word.empty() && !std::isfinite(v)) {
            return "bad number: '" + word + "' is not finite";
        }
        return "bad number: '" + word.substr(0, 64) + "' is not a decimal number";
    }
    return "bad number";
}

// A name as one word of the INFO line.
std::string infoWord(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ') {
            out += "%20";
        } else if (c == '%') {
            // The escape sign is escaped as well, so a name that already holds "%20" can be told
            // from one with a blank: "a b%" becomes "a%20b%25".
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

void appendBody(std::string& out, const char* keyword, const Body& b) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "%s %f %f %f %f %f\n", keyword, b.x, b.y, b.vx, b.vy, b.vapor);
    // snprintf returns the length the text needs, even when it did not fit, so n gives the exact
    // size for the second attempt.
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    // Only absurd magnitudes get here; "%f" has no exponent, so make room.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The string has one character more than the text, for the terminating zero snprintf writes;
    // pop_back then drops it.
    std::snprintf(big.data(), big.size(), "%s %f %f %f %f %f\n", keyword, b.x, b.y, b.vx, b.vy, b.vapor);
    big.pop_back();
    out += big;
}

}  // namespace

// Blanks are trimmed before bytes are replaced, since a tab at either end would otherwise turn
// into a visible '?'. The result can be empty, which parseRequest refuses.
std::string cleanName(std::string_view raw) {
    while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    std::string name;
    for (char c : raw) {
        const unsigned char u = static_cast<unsigned char>(c);
        name += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    // sizeof counts the terminating zero, so "WELCOME " takes 8 and the name gets 63 - 8 = 55
    // characters. The cut may fall just after a blank, so the end is trimmed once more.
    const size_t room = kMaxNameReply - (sizeof "WELCOME " - 1);
    if (name.size() > room) name.resize(room);
    while (!name.empty() && isBlank(name.back())) name.pop_back();
    return name;
}

std::string errorLine(std::string_view reason) {
    std::string line = "ERROR ";
    line += reason;
    // The limit includes "ERROR ", leaving 31 - 6 = 25 characters for the reason. The line feed is
    // added after the cut so that it is never lost.
    if (line.size() > kMaxShortReply) line.resize(kMaxShortReply);
    line += '\n';
    return line;
}

Request parseRequest(std::string_view line) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty()) return invalid("empty line");
    const std::string_view key = words[0];
    if (key == "NAME") {
        Request r;
        r.kind = RequestKind::Name;
        // The name is taken from the raw line, not from the words, to keep the blanks inside it.
        // Only blanks can stand before the keyword, so find hits the keyword itself.
        const size_t at = line.find("NAME") + 4;
        r.name = cleanName(line.substr(at));
        if (r.name.empty()) return invalid("NAME needs a name");
        return r;
    }
    if (key == "GET_STATE") {
        if (words.size() != 1) return invalid("unexpected argument");
        Request r;
        r.kind = RequestKind::GetState;
        return r;
    }
    if (key == "WIND") {
        if (words.size() != 3) return invalid("WIND needs two numbers");
        Request r;
        r.kind = RequestKind::Wind;
        if (!parseNumber(words[1], r.wx) || !parseNumber(words[2], r.wy)) {
            return invalid("bad number", badNumberWhy(words[1], words[2]));
        }
        return r;
    }
    if (key == "INFO") {
        if (words.size() != 1) return invalid("unexpected argument");
        Request r;
        r.kind = RequestKind::Info;
        return r;
    }
    return invalid("unknown command", "unknown command '" + std::string(key.substr(0, 64)) + "'");
}

Request parseLockstepRequest(std::string_view line) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || words[0] != "STEP") return parseRequest(line);
    if (words.size() != 2) return invalid("STEP needs a tick");
    const std::string_view digits = words[1];
    int64_t tick = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return invalid("STEP needs a tick",
                           "STEP needs a tick: '" + std::string(digits.substr(0, 64)) + "' is not a whole number");
        tick = tick * 10 + (ch - '0');
        // Testing after each digit keeps the sum from overflowing: tick is at most 2^50 before the
        // next step, and ten times that plus 9 is still far within int64_t.
        if (tick > kMaxStepTick)
            return invalid("STEP needs a tick",
                           "STEP needs a tick: '" + std::string(digits.substr(0, 64)) + "' is too large");
    }
    Request r;
    r.kind = RequestKind::Step;
    r.tick = tick;
    return r;
}

StateLines stateLines(const Game& game) {
    StateLines l;
    l.tick = game.world.tick;
    for (size_t i = 0; i < game.players.size(); ++i) {
        std::string line;
        // Players who are out get a line too, because stateBlock shows a player its own storm in
        // any case. Index i must stay the player's seat in both storms and inGame.
        appendBody(line, "THUNDERSTORM", currentStorm(game, static_cast<int>(i)));
        l.storms.push_back(std::move(line));
        l.inGame.push_back(game.players[i].inGame);
    }
    for (const Body& b : game.world.bodies) {
        if (b.owner < 0) appendBody(l.clouds, "RAINCLOUD", b);
    }
    return l;
}

std::string stateBlock(const StateLines& l, int player) {
    std::string out;
    // Only a capacity estimate to avoid regrowing; a longer block still fits.
    size_t size = 48 + l.clouds.size();
    for (const std::string& s : l.storms) size += s.size();
    out.reserve(size);
    char buf[64];
    std::snprintf(buf, sizeof buf, "BEGIN_STATE %" PRId64 "\n", l.tick);
    out += buf;

    int you = 0;
    int listed = 0;
    // Counts the lines that will be listed before the player's own. With seat 1 out, player 2 gets
    // YOU 1, while player 1 still sees its own storm and also gets YOU 1. The condition must match
    // the output loop below, or YOU points at the wrong line.
    for (size_t i = 0; i < l.storms.size(); ++i) {
        if (static_cast<int>(i) == player) {
            you = listed;
        } else if (!l.inGame[i]) {
            continue;
        }
        ++listed;
    }
    std::snprintf(buf, sizeof buf, "YOU %d\n", you);
    out += buf;
    for (size_t i = 0; i < l.storms.size(); ++i) {
        if (static_cast<int>(i) != player && !l.inGame[i]) continue;
        out += l.storms[i];
    }
    out += l.clouds;
    out += "END_STATE\n";
    return out;
}

std::string infoLine(const InfoFacts& f) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "INFO tick_rate %g max_ticks %" PRId64 " tick %" PRId64 " field %g %g you ",
                  f.tickRate, f.maxTicks, f.tick, static_cast<double>(nimbro::kFieldWidth),
                  static_cast<double>(nimbro::kFieldHeight));
    std::string out = buf;
    // Unknown values are written as "-" rather than left out, so the words up to the player list
    // keep their positions.
    out += f.you >= 0 ? std::to_string(f.you) : "-";
    out += " phase ";
    out += f.phase;
    out += " winner ";
    out += f.reason != nullptr && f.winner >= 0 ? std::to_string(f.winner) : "-";
    out += " reason ";
    out += f.reason != nullptr ? f.reason : "-";
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly)
    // about " " + std::string here.
    out += " players ";
    out += std::to_string(f.names.size());
    for (size_t i = 0; i < f.names.size(); ++i) {
        out += ' ';
        out += std::to_string(i);
        out += f.inGame[i] ? " in " : " out ";
        out += infoWord(f.names[i]);
    }
    out += '\n';
    return out;
}

InfoFacts gameInfo(const Game& game, double tickRate, int you, const std::vector<std::string>* waiting) {
    InfoFacts f;
    f.tickRate = tickRate;
    f.maxTicks = game.maxTicks;
    f.tick = game.world.tick;
    f.you = you;
    f.phase = waiting != nullptr ? "joining" : gameOver(game) ? "over" : "running";
    if (waiting != nullptr) {
        f.names = *waiting;
        f.inGame.assign(waiting->size(), true);
    }
    for (const Player& p : game.players) {
        // Before the start the waiting clients stand in for the client seats: with two waiting and
        // a game of three client seats and one bot, the list is the two clients, then the bot.
        if (waiting != nullptr && p.kind == PlayerKind::Client) continue;  // a seat still to take
        f.names.push_back(p.name);
        f.inGame.push_back(p.inGame);
    }
    // Until the game is over, winner and reason keep their defaults, which infoLine writes as "-".
    if (waiting == nullptr && gameOver(game)) {
        f.winner = game.winner;
        f.reason = reasonName(game.reason);
    }
    return f;
}

std::string stateBlock(const Game& game, int player) {
    return stateBlock(stateLines(game), player);
}

}  // namespace arena
