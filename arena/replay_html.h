// The replay as one self-contained HTML page: the frames embedded as compact
// JSON, drawn by the page's own script. Written by `arena --replay x.html`
// and by the `replay-html` converter from a JSON Lines replay.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace arena {

// A replay's content, line by line as in the JSON Lines form.
struct ReplayLog {
    nlohmann::json header;               // {"type":"header",...}; null until seen
    std::vector<nlohmann::json> frames;  // {"type":"frame",...} in order
    nlohmann::json result;               // the result object; null when the replay has none
};

// Quantisation of the page's numbers: value = integer / scale.
inline constexpr double kPagePositionScale = 10.0;   // positions to 0.1 field units
inline constexpr double kPageVelocityScale = 100.0;  // velocities to 0.01
inline constexpr double kPageVaporScale = 100.0;     // vapor to 0.01

// True when the replay file name ends in ".html" or ".htm" (any case).
bool isHtmlReplayPath(const std::string& path);

// Files one replay line (header, frame or result) into the log.
void addReplayLine(ReplayLog& log, const nlohmann::json& line);

// Reads a JSON Lines replay. Returns an empty string, or what is wrong with
// the input (with its line number).
std::string readReplayLog(std::istream& in, ReplayLog& log);

// The arena command that starts the same game again: seed, players, bots,
// rainclouds and tick rate, the tick limit when the game ended at it.
std::string replayCommand(const ReplayLog& log);

// The page's embedded data: header fields, result, command and the frames,
// encoded (storms absolute; rainclouds as changes against the previous frame).
nlohmann::json pageData(const ReplayLog& log);

// The whole HTML page. Outside text (player names) only ever appears inside
// the JSON data block, with '<', '>' and '&' escaped, so it cannot end the
// block or add markup.
std::string replayPage(const ReplayLog& log);

// Writes the page to `path`. Returns an empty string, or the error.
std::string writeReplayPage(const ReplayLog& log, const std::string& path);

}  // namespace arena
