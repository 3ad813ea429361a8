#include "arena/replay_html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "replay_page_text.h"

namespace arena {

namespace {

constexpr int kCloudLookahead = 8;       // previous rainclouds searched for a match
constexpr int64_t kMatchDistance = 400;  // quantised units (40 field units) a match may have moved

// A value quantised to an integer; non-finite or absurd values become 0
// rather than reaching an integer conversion.
int64_t quantised(const nlohmann::json& v, double scale) {
    if (!v.is_number()) return 0;
    const double x = std::round(v.get<double>() * scale);
    if (!std::isfinite(x) || std::fabs(x) > 1e15) return 0;
    return static_cast<int64_t>(x);
}

using Cloud = std::array<int64_t, 5>;  // x, y, vx, vy, vapor, quantised

Cloud cloudOf(const nlohmann::json& c) {
    Cloud q{};
    const double scales[5] = {kPagePositionScale, kPagePositionScale, kPageVelocityScale, kPageVelocityScale,
                              kPageVaporScale};
    for (size_t k = 0; k < 5 && c.is_array() && k < c.size(); ++k) q[k] = quantised(c[k], scales[k]);
    return q;
}

bool near(const Cloud& a, const Cloud& b) {
    return std::llabs(a[0] - b[0]) <= kMatchDistance && std::llabs(a[1] - b[1]) <= kMatchDistance;
}

const nlohmann::json& arrayField(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    if (!j.is_object()) return empty;
    const auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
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

}  // namespace

bool isHtmlReplayPath(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&lower](const std::string& tail) {
        return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".html") || ends(".htm");
}

void addReplayLine(ReplayLog& log, const nlohmann::json& line) {
    if (!line.is_object()) return;
    const std::string type = line.value("type", "");
    if (type == "header") {
        log.header = line;
    } else if (type == "frame") {
        log.frames.push_back(line);
    } else if (type == "result") {
        log.result = line.value("result", nlohmann::json());
    }
}

std::string readReplayLog(std::istream& in, ReplayLog& log) {
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object() || !line.contains("type")) {
            return "line " + std::to_string(number) + " is not a replay line (a JSON object with a \"type\")";
        }
        const std::string type = line["type"].is_string() ? line["type"].get<std::string>() : "";
        if (type == "frame" && (!line.contains("tick") || !line["tick"].is_number_integer())) {
            return "line " + std::to_string(number) + ": a frame without an integer \"tick\"";
        }
        addReplayLine(log, line);
    }
    if (in.bad()) return std::string("read error: ") + std::strerror(errno);
    if (log.header.is_null()) return "no header line: this is not an arena replay";
    if (log.frames.empty()) return "the replay holds no frames";
    return {};
}

std::string replayCommand(const ReplayLog& log) {
    int clients = 0;
    std::string bots;
    for (const nlohmann::json& p : arrayField(log.header, "players")) {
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
    if (!log.frames.empty()) cmd << " --clouds " << arrayField(log.frames.front(), "clouds").size();
    if (log.header.is_object() && log.header.contains("tick_rate") && log.header["tick_rate"].is_number()) {
        cmd << " --tick-rate " << log.header["tick_rate"].get<double>();
    }
    if (log.result.is_object() && log.result.value("reason", "") == "max_ticks" && log.result.contains("ticks") &&
        log.result["ticks"].is_number_integer()) {
        cmd << " --max-ticks " << log.result["ticks"].get<int64_t>();
    }
    return cmd.str();
}

nlohmann::json pageData(const ReplayLog& log) {
    const nlohmann::json& h = log.header;
    nlohmann::json data = {
        {"width", h.is_object() ? h.value("width", 1280) : 1280},
        {"height", h.is_object() ? h.value("height", 720) : 720},
        {"seed", h.is_object() && h.contains("seed") ? h["seed"] : nlohmann::json()},
        {"tick_rate", h.is_object() ? h.value("tick_rate", 70.0) : 70.0},
        {"players", arrayField(h, "players")},
        {"result", log.result},
        {"command", replayCommand(log)},
        {"scale", {{"pos", kPagePositionScale}, {"vel", kPageVelocityScale}, {"vapor", kPageVaporScale}}},
    };
    // Each frame: [tick change, storms, rainclouds]. Storms are few and are
    // written whole: player, x, y, vx, vy, vapor. A raincloud is six numbers:
    // -1 and its values when new, else how many rainclouds of the previous
    // frame left before it and the change of its values. Rainclouds keep
    // their order and new ones are appended, so a short look ahead finds
    // almost every match; a missed one only costs size.
    nlohmann::json frames = nlohmann::json::array();
    int64_t lastTick = 0;
    std::vector<Cloud> previous;
    for (const nlohmann::json& f : log.frames) {
        const int64_t tick = f.value("tick", lastTick);
        nlohmann::json storms = nlohmann::json::array();
        for (const nlohmann::json& s : arrayField(f, "storms")) {
            if (!s.is_array() || s.size() < 6) continue;
            storms.push_back(quantised(s[0], 1.0));
            storms.push_back(quantised(s[1], kPagePositionScale));
            storms.push_back(quantised(s[2], kPagePositionScale));
            storms.push_back(quantised(s[3], kPageVelocityScale));
            storms.push_back(quantised(s[4], kPageVelocityScale));
            storms.push_back(quantised(s[5], kPageVaporScale));
        }
        nlohmann::json clouds = nlohmann::json::array();
        std::vector<Cloud> current;
        size_t next = 0;  // first previous raincloud not yet matched or skipped
        for (const nlohmann::json& c : arrayField(f, "clouds")) {
            const Cloud q = cloudOf(c);
            current.push_back(q);
            size_t match = previous.size();
            for (size_t i = next; i < previous.size() && i < next + kCloudLookahead; ++i) {
                if (near(previous[i], q)) {
                    match = i;
                    break;
                }
            }
            if (match == previous.size()) {
                clouds.push_back(-1);
                for (int64_t v : q) clouds.push_back(v);
            } else {
                clouds.push_back(match - next);
                for (size_t k = 0; k < 5; ++k) clouds.push_back(q[k] - previous[match][k]);
                next = match + 1;
            }
        }
        frames.push_back(nlohmann::json::array({tick - lastTick, storms, clouds}));
        previous = std::move(current);
        lastTick = tick;
    }
    data["frames"] = std::move(frames);
    return data;
}

std::string replayPage(const ReplayLog& log) {
    static const std::string marker = "REPLAY_DATA_GOES_HERE";
    const std::string page = kReplayPageText;
    const std::string json = scriptSafe(pageData(log).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const size_t at = page.find(marker);
    if (at == std::string::npos) return page;  // cannot happen: the template is ours
    return page.substr(0, at) + json + page.substr(at + marker.size());
}

std::string writeReplayPage(const ReplayLog& log, const std::string& path) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) return "cannot write " + path + ": " + std::strerror(errno);
    out << replayPage(log);
    out.close();
    if (!out) return "writing " + path + " failed: " + std::strerror(errno);
    return {};
}

}  // namespace arena
