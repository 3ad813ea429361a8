/*
 * Turns the state of a game into the forms the arena writes out: JSON for the result and the
 * replay, plain text for people. The functions only read the game and return values; the caller
 * decides where these go and calls them when the world is in the state to be recorded. JSON values
 * become text through jsonLine, while the text functions end their own lines with a line feed.
 * Players are told apart by their index in game.players, which the header's player list, the
 * storms of a frame and the winner's index share.
 */
#include "arena/report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>

#include "model/field.h"

namespace arena {

namespace {

// Rounded for the JSON: the replay and result need no more digits.
double rounded(double v, double scale) {
    // Scales, rounds to the nearest whole number, then scales back: 12.346 at scale 100 becomes
    // 1235, then 12.35.
    return std::round(v * scale) / scale;
}

// A tick that may be missing, as a number or null.
nlohmann::json tickOrNull(const std::optional<int64_t>& tick) {
    // Both branches are spelled out as json because the conditional operator needs one common
    // type.
    return tick ? nlohmann::json(*tick) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json resultJson(const Game& game, double seconds) {
    nlohmann::json players = nlohmann::json::array();
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        players.push_back({{"name", p.name},
                           {"kind", kindName(p.kind)},
                           {"vapor", rounded(currentStorm(game, static_cast<int>(i)).vapor, 1e3)},
                           {"in_game", p.inGame},
                           {"commands", p.commands},
                           {"refused", p.refused},
                           {"errors", p.errors},
                           {"port", p.kind == PlayerKind::Client ? nlohmann::json(p.port) : nlohmann::json(nullptr)},
                           {"dropped", p.dropped.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.dropped)},
                           {"left_tick", tickOrNull(p.leftTick)},
                           {"out_tick", tickOrNull(p.outTick)}});
    }
    nlohmann::json winner = nullptr;
    // A negative winner means there is none: the name stays null, and "winner_index" still carries
    // the negative number.
    if (game.winner >= 0) winner = game.players[game.winner].name;
    return {{"seed", game.seed},
            {"ticks", game.world.tick},
            {"seconds", rounded(seconds, 10.0)},
            {"reason", reasonName(game.reason)},
            {"winner", winner},
            {"winner_index", game.winner},
            {"total_vapor", rounded(totalVapor(game.world), 1e3)},
            {"players", players}};
}

std::string resultSummary(const Game& game, double seconds) {
    std::string out;
    char buf[256];
    const char* how = "";
    switch (game.reason) {
        case EndReason::Majority: how = "holds more than half of all vapor"; break;
        case EndReason::LastStorm: how = "is the last storm in the game"; break;
        case EndReason::MaxTicks: how = "is the largest storm at the tick limit"; break;
        case EndReason::Interrupted: how = "is the largest storm when the arena was stopped"; break;
        case EndReason::None: break;
    }
    std::snprintf(buf, sizeof buf, "arena: game over after %" PRId64 " ticks (%.1f s)\n", game.world.tick, seconds);
    out += buf;
    // Reaching the tick limit or being stopped can leave no winner, so the reason alone does not
    // decide which line is written.
    if (game.winner >= 0) {
        out += "arena: winner: " + game.players[game.winner].name + ", who " + how + "\n";
    } else {
        out += std::string("arena: no winner (") + reasonName(game.reason) + ", no single largest storm)\n";
    }
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        // Room enough for any tick: 12 characters of text, at most 20 for a 64-bit number and the
        // closing zero make 33.
        char state[48];
        if (p.outTick) {
            std::snprintf(state, sizeof state, "out at tick %" PRId64, *p.outTick);
        } else {
            std::snprintf(state, sizeof state, "in game");
        }
        // The padded fields line up the columns; a name longer than 20 characters is not cut to
        // fit but pushes the rest to the right.
        std::snprintf(buf, sizeof buf, "arena:   %-20s %-7s vapor %8.2f  %-20s %" PRId64 " winds, %" PRId64 " refused",
                      p.name.c_str(), kindName(p.kind), currentStorm(game, static_cast<int>(i)).vapor, state,
                      p.commands, p.refused);
        out += buf;
        if (p.kind == PlayerKind::Client) {
            std::snprintf(buf, sizeof buf, ", %" PRId64 " errors", p.errors);
            out += buf;
        }
        // Leaving and being out are separate: a client that left while its storm plays on shows
        // both "in game" and "left at tick".
        if (p.leftTick) {
            std::snprintf(buf, sizeof buf, ", left at tick %" PRId64, *p.leftTick);
            out += buf;
            if (!p.dropped.empty()) out += " (" + p.dropped + ")";
        }
        out += "\n";
    }
    return out;
}

std::string progressLine(const Game& game) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "arena: tick %" PRId64 ":", game.world.tick);
    std::string out = buf;
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        std::snprintf(buf, sizeof buf, " %s %.1f%s", p.name.c_str(), currentStorm(game, static_cast<int>(i)).vapor,
                      p.inGame ? "" : " (out)");
        out += buf;
        if (i + 1 < game.players.size()) out += ",";
    }
    out += "\n";
    return out;
}

nlohmann::json replayHeader(const Game& game, double tickRate) {
    nlohmann::json players = nlohmann::json::array();
    for (const Player& p : game.players) {
        players.push_back({{"name", p.name}, {"kind", kindName(p.kind)}});
    }
    // Whole field units, so that the replay reads "width":1280.
    return {{"type", "header"},
            {"width", static_cast<int>(nimbro::kFieldWidth)},
            {"height", static_cast<int>(nimbro::kFieldHeight)},
            {"seed", game.seed},
            {"tick_rate", tickRate},
            {"players", players}};
}

nlohmann::json replayFrame(const Game& game) {
    nlohmann::json storms = nlohmann::json::array();
    nlohmann::json clouds = nlohmann::json::array();
    for (const Body& b : game.world.bodies) {
        nlohmann::json body = {rounded(b.x, 100.0), rounded(b.y, 100.0), rounded(b.vx, 100.0), rounded(b.vy, 100.0),
                               rounded(b.vapor, 100.0)};
        // A storm gets its player index in front, giving six numbers, [owner, x, y, vx, vy,
        // vapor]; a raincloud, whose owner is negative, keeps the five without it.
        if (b.owner >= 0) {
            body.insert(body.begin(), b.owner);
            storms.push_back(body);
        } else {
            clouds.push_back(body);
        }
    }
    return {{"type", "frame"}, {"tick", game.world.tick}, {"storms", storms}, {"clouds", clouds}};
}

// Indent -1 keeps the value on one line, and line feeds inside strings are escaped, so the one
// added here is the only one. The replace handler matters because player names may hold invalid
// UTF-8, on which dump would throw by default.
std::string jsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace arena
