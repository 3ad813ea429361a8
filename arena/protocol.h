// The arena's line protocol: parsing request lines and formatting replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arena/game.h"

namespace arena {

inline constexpr size_t kMaxLine = 1024;      // longest request line, bytes without the line feed
inline constexpr size_t kMaxNameReply = 63;   // longest WELCOME line, characters without the line feed
inline constexpr size_t kMaxShortReply = 31;  // longest OK / REFUSED / ERROR line

// What a request line asks for.
enum class RequestKind { Name, GetState, Wind, Info, Step, Invalid };

// One parsed request line.
struct Request {
    RequestKind kind = RequestKind::Invalid;
    std::string name;   // Name: the player name, cleaned (see cleanName)
    double wx = 0.0;    // Wind: x component
    double wy = 0.0;    // Wind: y component
    int64_t tick = 0;   // Step: the tick the world may advance to
    std::string error;  // Invalid: the whole ERROR reply line, without the line feed
    std::string why;    // Invalid: the reason at length, for the client log
};

// Parses one request line (no line feed, carriage returns already removed).
// Keywords are case-sensitive and separated from arguments by blanks or tabs.
Request parseRequest(std::string_view line);

// Parses a request line of a lockstep game: "STEP <tick>" (the tick in plain
// digits, at most kMaxStepTick), and every other line as parseRequest does.
// Only a lockstep game knows STEP; elsewhere it stays an unknown command.
Request parseLockstepRequest(std::string_view line);
inline constexpr int64_t kMaxStepTick = int64_t{1} << 50;  // beyond any tick limit the arena takes

// A player name as the arena shows it: bytes outside printable ASCII become
// '?', surrounding blanks are trimmed, and it is cut so that "WELCOME <name>"
// fits in kMaxNameReply characters.
std::string cleanName(std::string_view raw);

// "ERROR <reason>\n", the reason cut to fit kMaxShortReply characters.
std::string errorLine(std::string_view reason);

// The state block for one player: BEGIN_STATE, YOU, a THUNDERSTORM line for
// every storm in the game and for the player's own storm in any case (in
// player order; YOU is the own storm's position among them), a RAINCLOUD line
// per raincloud, END_STATE. Numbers in "%f" form.
std::string stateBlock(const Game& game, int player);

// The lines of a state block, formatted once and shared by the blocks of
// every player until the world changes.
struct StateLines {
    int64_t tick = 0;                 // the world's tick
    std::vector<std::string> storms;  // per player: the THUNDERSTORM line of its current storm
    std::vector<bool> inGame;         // per player: in the game, so listed in every block
    std::string clouds;               // every RAINCLOUD line, in body order
};

StateLines stateLines(const Game& game);

// What an INFO reply tells.
struct InfoFacts {
    double tickRate = 0.0;          // ticks per second of real time
    int64_t maxTicks = 0;           // the tick limit; 0: none
    int64_t tick = 0;               // the world's tick (0 before the start)
    int you = -1;                   // the asking client's seat; -1 before its game started
    const char* phase = "joining";  // "joining", "running" or "over"
    // Every player in seat order (the order of the state's THUNDERSTORM
    // lines); before the start the clients waiting so far, then the bots.
    std::vector<std::string> names;
    std::vector<bool> inGame;      // per player: its storm is in the game
    int winner = -1;               // once over: the winner's seat, -1 for none
    const char* reason = nullptr;  // once over: why it ended (reasonName); null before
};

// The INFO reply line: "INFO tick_rate R max_ticks N tick T field W H you S
// phase P winner S|- reason R|- players N" then "SEAT in|out NAME" per
// player, names with blanks and '%' written as %20 and %25 so that each is
// one word.
std::string infoLine(const InfoFacts& facts);

// The INFO facts of a game for the player `you` (-1: none): the one place
// they are gathered. Before the start, `game` is the placed start and
// `waiting` the clients waiting so far in NAME order: they are listed in
// place of its client seats, then the bots, phase "joining". Without
// `waiting`, the game is running or over.
InfoFacts gameInfo(const Game& game, double tickRate, int you, const std::vector<std::string>* waiting = nullptr);

// The same block as stateBlock(game, player), from the game's lines.
std::string stateBlock(const StateLines& lines, int player);

}  // namespace arena
