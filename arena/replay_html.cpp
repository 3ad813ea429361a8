/*
 * Turns an arena replay, one JSON object per line, into a single HTML page with the data inside.
 * readReplayLog passes the lines to addReplayLine, which checks a line before it changes the
 * ReplayLog; header and result are kept as JSON, while frames are encoded at once into compact
 * text. Frames must arrive in order, since a frame is written as changes from the one before.
 * writeReplayPage then puts the remaining facts from pageData, followed by the frame text, in
 * place of a marker in the page template.
 */
#include "arena/replay_html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

#include "replay_page_text.h"

namespace arena {

namespace {

// Counted from the first previous raincloud not yet matched or skipped; it bounds the work per
// raincloud however many there are.
constexpr int kCloudLookahead = 8;       // previous rainclouds searched for a match
constexpr int64_t kMatchDistance = 400;  // quantised units (40 field units) a match may have moved

// A value quantised to an integer; non-finite or absurd values become 0
// rather than reaching an integer conversion.
int64_t quantised(const nlohmann::json& v, double scale) {
    if (!v.is_number()) return 0;
    const double x = std::round(v.get<double>() * scale);
    // Below 1e15 a double holds whole numbers exactly, and the difference of two such values, as
    // encodeFrame takes it, cannot overflow int64_t.
    if (!std::isfinite(x) || std::fabs(x) > 1e15) return 0;
    return static_cast<int64_t>(x);
}

// The order is x, y, vx, vy, vapor. Values that are absent stay 0.
Cloud cloudOf(const nlohmann::json& c) {
    Cloud q{};
    const double scales[5] = {kPagePositionScale, kPagePositionScale, kPageVelocityScale, kPageVelocityScale,
                              kPageVaporScale};
    for (size_t k = 0; k < 5 && c.is_array() && k < c.size(); ++k) q[k] = quantised(c[k], scales[k]);
    return q;
}

// Compares each axis on its own, which is cheaper than a distance. A match with the wrong
// raincloud does no harm, because the changes written still lead to the right values.
bool near(const Cloud& a, const Cloud& b) {
    return std::llabs(a[0] - b[0]) <= kMatchDistance && std::llabs(a[1] - b[1]) <= kMatchDistance;
}

// Returns a reference into `j`, or to a shared empty array that lives as long as the program, so
// callers can loop without testing for the key. `j` must outlive the reference.
const nlohmann::json& arrayField(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    if (!j.is_object()) return empty;
    const auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

// What is wrong with `j[key]` when present and not of the wanted type
// (`ok`), as "<what>'s "key" must be <wanted> (not <type>)"; empty when fine.
template <typename Ok>
std::string fieldError(const nlohmann::json& j, const char* key, const char* what, Ok ok, const char* wanted) {
    const auto it = j.find(key);
    // An absent key counts as fine here; callers that need the key test for it themselves.
    if (it == j.end() || ok(*it)) return {};
    return std::string(what) + "'s \"" + key + "\" must be " + wanted + " (not " + it->type_name() + ")";
}

bool isNumber(const nlohmann::json& v) {
    return v.is_number();
}
bool isString(const nlohmann::json& v) {
    return v.is_string();
}
bool isArray(const nlohmann::json& v) {
    return v.is_array();
}
bool isSeed(const nlohmann::json& v) {
    // The JSON parser stores whole numbers without a minus sign as unsigned, so this takes the
    // full range up to 2^64-1 and refuses negatives and fractions.
    return v.is_null() || v.is_number_unsigned();
}
bool isCount(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}
bool isNameOrNull(const nlohmann::json& v) {
    return v.is_null() || v.is_string();
}
// A tick the page can subtract: an integer within int64_t.
bool isTick(const nlohmann::json& v) {
    // Unsigned values count as integers too, so the upper bound is compared as uint64_t before any
    // conversion; 2^63 would otherwise turn into a negative tick.
    return v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
}
// An array of `n` numbers (a storm, n = 6, or a raincloud, n = 5).
bool isBodyOf(const nlohmann::json& v, size_t n) {
    return v.is_array() && v.size() == n && std::all_of(v.begin(), v.end(), isNumber);
}

// Returns the first problem found, or an empty string. Width, height, tick rate, seed and the
// player list may be missing, but a listed player must have a name and a kind, both strings, which
// replayCommand relies on.
std::string headerError(const nlohmann::json& h) {
    for (const char* key : {"width", "height", "tick_rate"}) {
        if (std::string e = fieldError(h, key, "the header", isNumber, "a number"); !e.empty()) return e;
    }
    if (std::string e = fieldError(h, "seed", "the header", isSeed, "a whole number from 0 to 2^64-1"); !e.empty()) {
        return e;
    }
    if (std::string e = fieldError(h, "players", "the header", isArray, "an array"); !e.empty()) return e;
    for (const nlohmann::json& p : arrayField(h, "players")) {
        if (!p.is_object() || !p.contains("name") || !p.contains("kind")) {
            return "each of the header's \"players\" must be an object with a \"name\" and a \"kind\"";
        }
        for (const char* key : {"name", "kind"}) {
            if (std::string e = fieldError(p, key, "a player", isString, "a string"); !e.empty()) return e;
        }
    }
    return {};
}

// encodeFrame indexes storms and converts the tick without further tests, so these checks must
// come first. Missing "storms" or "clouds" pass and are treated as empty.
std::string frameError(const nlohmann::json& f) {
    if (!f.contains("tick") || !isTick(f["tick"])) return "a frame without an integer \"tick\"";
    for (const char* key : {"storms", "clouds"}) {
        if (std::string e = fieldError(f, key, "a frame", isArray, "an array"); !e.empty()) return e;
    }
    for (const nlohmann::json& s : arrayField(f, "storms")) {
        if (!isBodyOf(s, 6)) return "a frame's storm must be six numbers: player, x, y, vx, vy, vapor";
    }
    for (const nlohmann::json& c : arrayField(f, "clouds")) {
        if (!isBodyOf(c, 5)) return "a frame's raincloud must be five numbers: x, y, vx, vy, vapor";
    }
    return {};
}

std::string resultError(const nlohmann::json& line) {
    if (!line.contains("result") || !line["result"].is_object()) return "a result line without a \"result\" object";
    const nlohmann::json& r = line["result"];
    const char* what = "the result";
    // All five checks are made before the loop starts; the first one in this order that failed is
    // reported.
    for (const auto& e :
         {fieldError(r, "reason", what, isString, "a string"),
          fieldError(r, "winner", what, isNameOrNull, "a name or null"),
          fieldError(r, "ticks", what, isCount, "a whole number"), fieldError(r, "seconds", what, isNumber, "a number"),
          fieldError(r, "players", what, isArray, "an array")}) {
        if (!e.empty()) return e;
    }
    for (const nlohmann::json& p : arrayField(r, "players")) {
        if (!p.is_object()) return "each of the result's \"players\" must be an object";
    }
    return {};
}

// Escapes the characters that could end a script block or start markup;
// they only occur inside JSON strings, where \u escapes mean the same.
std::string scriptSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char ch : json) {
        switch (ch) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += ch;
        }
    }
    return out;
}

// Encodes one frame onto the page's frames as [tick change, storms,
// rainclouds]. Storms are few and are written whole: player, x, y, vx, vy,
// vapor. A raincloud is six numbers: -1 and its values when new, else how
// many rainclouds of the previous frame left before it and the change of its
// values. Rainclouds keep their order and new ones are appended, so a short
// look ahead finds almost every match; a missed one only costs size.
void encodeFrame(ReplayLog& log, const nlohmann::json& f, int64_t tick, int64_t change) {
    std::string& out = log.frames;
    // Writes a comma before the number unless it is the first of its array; `first` has to be
    // cleared after the first body of a list.
    auto number = [&out](int64_t v, bool first = false) {
        if (!first) out += ',';
        out += std::to_string(v);
    };
    if (log.frameCount > 0) out += ',';
    out += '[';
    number(change, true);
    out += ",[";
    bool first = true;
    for (const nlohmann::json& s : arrayField(f, "storms")) {
        number(quantised(s[0], 1.0), first);
        number(quantised(s[1], kPagePositionScale));
        number(quantised(s[2], kPagePositionScale));
        number(quantised(s[3], kPageVelocityScale));
        number(quantised(s[4], kPageVelocityScale));
        number(quantised(s[5], kPageVaporScale));
        first = false;
    }
    out += "],[";
    first = true;
    std::vector<Cloud> current;
    // Moves only forward, which works because rainclouds keep their order. With A, B, C before and
    // B, C, D now, B writes 1 (A was skipped), C writes 0, and D, being new, writes -1 and its
    // values.
    size_t next = 0;  // first previous raincloud not yet matched or skipped
    const std::vector<Cloud>& previous = log.previous;
    for (const nlohmann::json& c : arrayField(f, "clouds")) {
        const Cloud q = cloudOf(c);
        current.push_back(q);
        // The size of the previous list stands for "no match", which also covers the first frame,
        // where the list is empty.
        size_t match = previous.size();
        for (size_t i = next; i < previous.size() && i < next + kCloudLookahead; ++i) {
            if (near(previous[i], q)) {
                match = i;
                break;
            }
        }
        if (match == previous.size()) {
            number(-1, first);
            for (int64_t v : q) number(v);
        } else {
            number(static_cast<int64_t>(match - next), first);
            // The changes are taken between quantised values, not raw ones, so adding them up
            // gives the quantised values exactly and no rounding error builds up over the frames.
            for (size_t k = 0; k < 5; ++k) number(q[k] - previous[match][k]);
            next = match + 1;
        }
        first = false;
    }
    out += "]]";
    // Kept for the --clouds option in replayCommand.
    if (log.frameCount == 0) log.firstClouds = current.size();
    ++log.frameCount;
    // `previous` refers to this very member, so it may be replaced only after the last match has
    // been looked up.
    log.previous = std::move(current);
    log.lastTick = tick;
}

}  // namespace

bool isHtmlReplayPath(const std::string& path) {
    std::string lower = path;
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char may hold. The ending is matched in any case, so "Run.HTML" counts.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&lower](const std::string& tail) {
        // The size must be greater, not equal, so a path that is nothing but ".html" is not taken.
        return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".html") || ends(".htm");
}

// Returns an empty string on success, else the reason; the log is unchanged whenever a reason is
// returned. A line of an unknown type is accepted and ignored.
std::string addReplayLine(ReplayLog& log, const nlohmann::json& line) {
    if (!line.is_object()) return "not a JSON object";
    const auto type = line.find("type");
    if (type == line.end()) return "no \"type\"";
    if (!type->is_string()) return std::string("\"type\" must be a string (not ") + type->type_name() + ")";
    if (*type == "header") {
        if (std::string e = headerError(line); !e.empty()) return e;
        log.header = line;
    } else if (*type == "frame") {
        if (std::string e = frameError(line); !e.empty()) return e;
        const int64_t tick = line["tick"].get<int64_t>();
        int64_t change = 0;
        // The page gets the change of tick, not the tick, so a difference that does not fit
        // int64_t is refused before the frame is encoded.
        if (__builtin_sub_overflow(tick, log.lastTick, &change)) {
            return "tick " + std::to_string(tick) + " is too far from the previous frame's tick " +
                   std::to_string(log.lastTick);
        }
        encodeFrame(log, line, tick, change);
    } else if (*type == "result") {
        if (std::string e = resultError(line); !e.empty()) return e;
        log.result = line["result"];
    }
    return {};
}

// Fills the log until the end of the input or the first bad line. An empty result means that a
// header and at least one frame were read; a missing result line is no error.
std::string readReplayLog(std::istream& in, ReplayLog& log) {
    std::string text;
    int64_t number = 0;
    while (std::getline(in, text)) {
        // Blank lines are counted too, so the numbers in messages match the lines of the file.
        ++number;
        // getline stops at the end of the input rather than a line feed:
        // the arena ends every line, so this one was cut off mid-write.
        const bool unterminated = in.eof();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        // With exceptions turned off, a text that does not parse comes back as a discarded value,
        // tested below.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        // A broken last line without a line feed ends the reading quietly and marks the log as
        // cut, so the frames before it can still be shown. If that last line parses, it is used
        // like any other.
        if (line.is_discarded() && unterminated) {
            log.cutLine = number;
            break;
        }
        if (line.is_discarded() || !line.is_object() || !line.contains("type")) {
            return "line " + std::to_string(number) + " is not a replay line (a JSON object with a \"type\")";
        }
        if (const std::string err = addReplayLine(log, line); !err.empty()) {
            return "line " + std::to_string(number) + ": " + err;
        }
    }
    // Tested before the missing header and frames, since a failed read could cause either and
    // would then be reported as the wrong problem.
    if (in.bad()) return std::string("read error: ") + std::strerror(errno);
    if (log.header.is_null()) return "no header line: this is not an arena replay";
    if (log.frameCount == 0) return "the replay holds no frames";
    return {};
}

// Rebuilds a command line from what the log recorded, for instance "arena --seed 7 --players 2
// --bots greedy,idle --clouds 12 --tick-rate 70". Options whose values are absent or unusable are
// left out.
std::string replayCommand(const ReplayLog& log) {
    int clients = 0;
    std::string bots;
    for (const nlohmann::json& p : arrayField(log.header, "players")) {
        // value would throw if "kind" held something other than a string; headerError has refused
        // such a header before it reached the log.
        const std::string kind = p.is_object() ? p.value("kind", "") : "";
        if (kind == "client") {
            ++clients;
        } else if (kind == "idle" || kind == "greedy" || kind == "random") {
            bots += (bots.empty() ? "" : ",") + kind;
        }
    }
    std::ostringstream cmd;
    cmd << "arena";
    if (log.header.is_object() && log.header.contains("seed") && log.header["seed"].is_number_unsigned()) {
        cmd << " --seed " << log.header["seed"].get<uint64_t>();
    }
    cmd << " --players " << clients << " --bots " << (bots.empty() ? "none" : bots);
    if (log.frameCount > 0) cmd << " --clouds " << log.firstClouds;
    if (const double rate = tickRateOf(log); rate >= 1.0 && rate <= 1000.0) cmd << " --tick-rate " << rate;
    // The limit is taken from the number of ticks played, which tells it only when the game ended
    // by reaching it; after any other ending the option is left out.
    if (log.result.is_object() && log.result.value("reason", "") == "max_ticks" && log.result.contains("ticks") &&
        log.result["ticks"].is_number_integer()) {
        cmd << " --max-ticks " << log.result["ticks"].dump();
    }
    // Both branches give an iterator of the same header, so the comparison with end() below holds
    // even when the header is not an object.
    const auto lockstep = log.header.is_object() ? log.header.find("lockstep") : log.header.end();
    if (lockstep != log.header.end() && lockstep->is_boolean() && lockstep->get<bool>()) cmd << " --lockstep";
    return cmd.str();
}

// 0 means that no usable rate is known; callers test for it before using the value.
double tickRateOf(const ReplayLog& log) {
    const nlohmann::json& h = log.header;
    if (!h.is_object() || !h.contains("tick_rate") || !h["tick_rate"].is_number()) return 0.0;
    const double rate = h["tick_rate"].get<double>();
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}

// Gathers all the page needs except the frames, which writeReplayPage adds as ready text.
nlohmann::json pageData(const ReplayLog& log) {
    const nlohmann::json& h = log.header;
    // A seed as its decimal digits, exact.
    auto seedText = [](const nlohmann::json& v) {
        // Written as text because JavaScript numbers hold whole numbers exactly only up to 2^53,
        // while a seed may use all 64 bits.
        return v.is_number_unsigned() ? nlohmann::json(std::to_string(v.get<uint64_t>())) : nlohmann::json();
    };
    const bool hasRate = h.is_object() && h.contains("tick_rate");
    // A copy, because its seed is rewritten and the log must stay as read. It is null when the
    // replay had no result line.
    nlohmann::json result = log.result;
    if (result.is_object() && result.contains("seed")) result["seed"] = seedText(result["seed"]);
    // The tick rate has three cases: absent gives 70, a usable one is passed on as it stands, and
    // one that is present but unusable becomes null. The scales go along so that the page can turn
    // quantised values back into field units.
    nlohmann::json data = {
        {"width", h.is_object() && h.contains("width") ? h["width"] : nlohmann::json(1280)},
        {"height", h.is_object() && h.contains("height") ? h["height"] : nlohmann::json(720)},
        {"seed", h.is_object() && h.contains("seed") ? seedText(h["seed"]) : nlohmann::json()},
        {"tick_rate", !hasRate                ? nlohmann::json(70.0)
                      : tickRateOf(log) > 0.0 ? h["tick_rate"]
                                              : nlohmann::json()},
        {"players", arrayField(h, "players")},
        {"result", result},
        {"incomplete", log.cutLine != 0},
        {"command", replayCommand(log)},
        {"scale", {{"pos", kPagePositionScale}, {"vel", kPageVelocityScale}, {"vapor", kPageVaporScale}}},
    };
    return data;
}

// Leaves closing and commitOutput to the caller; a true result means that the text was written,
// not that the file has reached its place.
bool writeReplayPage(const ReplayLog& log, OutputFile& out) {
    static const std::string marker = "REPLAY_DATA_GOES_HERE";
    const std::string_view page = kReplayPageText;
    // Bytes that are not valid UTF-8, in a player's name for instance, are replaced instead of
    // making dump throw. Escaping comes after dump, on the finished text, as the escapes would
    // themselves be escaped otherwise.
    std::string data = scriptSafe(pageData(log).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    data.pop_back();  // the closing brace: the frames are the last member
    const size_t at = page.find(marker);
    if (at == std::string::npos) return writeOutput(out, page);  // cannot happen: the template is ours
    // The frames are joined as text, which avoids building them as JSON a second time. They need
    // no escaping, as encodeFrame writes nothing but numbers, commas and brackets. The chain stops
    // at the first failed write.
    return writeOutput(out, page.substr(0, at)) && writeOutput(out, data) && writeOutput(out, ",\"frames\":[") &&
           writeOutput(out, log.frames) && writeOutput(out, "]}") && writeOutput(out, page.substr(at + marker.size()));
}

}  // namespace arena
