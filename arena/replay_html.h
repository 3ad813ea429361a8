// The replay as one self-contained HTML page: the frames embedded as compact
// JSON, drawn by the page's own script. Written by `arena --replay x.html`
// and by the `replay-html` converter from a JSON Lines replay.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arena/output_file.h"

namespace arena {

using Cloud = std::array<int64_t, 5>;  // a raincloud's x, y, vx, vy, vapor, quantised for the page

// A replay read line by line as in the JSON Lines form. Frames are encoded
// for the page as they come, so memory follows the page, not the replay.
struct ReplayLog {
    nlohmann::json header;        // {"type":"header",...}; null until seen
    nlohmann::json result;        // the result object; null when the replay has none
    std::string frames;           // the page's encoded frames, comma-separated JSON arrays
    size_t frameCount = 0;        // frames read
    size_t firstClouds = 0;       // rainclouds in the first frame (for the arena command)
    int64_t lastTick = 0;         // tick of the last frame read (0 before the first)
    int64_t cutLine = 0;          // the number of a last line cut off mid-way and left out; 0 when none
    std::vector<Cloud> previous;  // the last frame's rainclouds, what the next one is encoded against
};

// Quantisation of the page's numbers: value = integer / scale.
inline constexpr double kPagePositionScale = 10.0;   // positions to 0.1 field units
inline constexpr double kPageVelocityScale = 100.0;  // velocities to 0.01
inline constexpr double kPageVaporScale = 100.0;     // vapor to 0.01

// True when the replay file name ends in ".html" or ".htm" (any case).
bool isHtmlReplayPath(const std::string& path);

// Files one replay line (header, frame or result) into the log. Returns an
// empty string, or what is wrong with the line (a field of the wrong type,
// a tick out of range); the log is then unchanged. Lines of other types are
// skipped.
std::string addReplayLine(ReplayLog& log, const nlohmann::json& line);

// Reads a JSON Lines replay. Returns an empty string, or what is wrong with
// the input (with its line number). A replay without its result line (a game
// that did not end) is read; `log.result` stays null. A last line without
// its line feed that is not JSON is a write that was cut off (a killed
// arena, a full disk): it is left out and its number kept in `log.cutLine`.
std::string readReplayLog(std::istream& in, ReplayLog& log);

// The arena command that starts the same game again: seed, players, bots,
// rainclouds and tick rate (when the arena takes it), the tick limit when
// the game ended at it.
std::string replayCommand(const ReplayLog& log);

// The header's tick rate when it is one the page can play at (above 0),
// else 0. (The arena's own replays have 1 to 1000 ticks per second.)
double tickRateOf(const ReplayLog& log);

// The page's embedded data but its frames: header fields, result, command.
// The seed is a decimal string (a script's numbers would round a 64-bit
// one); a tick rate the page cannot use is null, and "incomplete" says
// whether the replay's last line was cut off.
nlohmann::json pageData(const ReplayLog& log);

// Writes the whole HTML page: the data block holds pageData and the encoded
// frames (storms absolute; rainclouds as changes against the previous
// frame). Outside text (player names) only ever appears inside the JSON
// data block, with '<', '>' and '&' escaped, so it cannot end the block or
// add markup. False when the output is lost.
bool writeReplayPage(const ReplayLog& log, OutputFile& out);

}  // namespace arena
