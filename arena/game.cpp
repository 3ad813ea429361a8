/*
 * Sets up a game from a seed, moves it on tick by tick and decides when it ends and who wins.
 * startGame places the storms and clouds; winds then add bodies to the world, and advanceGame
 * moves it, updates the players and tests the end conditions. Player i and the body with owner i
 * belong together throughout. Once endGame has set a reason, winds are refused and ticks and
 * departures have no effect.
 */
#include "arena/game.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/field.h"

namespace arena {

namespace {

double uniform(std::mt19937_64& rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

bool overlapsAny(const std::vector<Body>& bodies, const Body& b, double margin) {
    for (const Body& o : bodies) {
        // The gap is measured between the edges, not the centres: radii 3 and 2 at distance 8
        // leave 3, too close for a margin of 4.
        const double gap = std::hypot(o.x - b.x, o.y - b.y) - radiusOf(o) - radiusOf(b);
        if (gap < margin) {
            return true;
        }
    }
    return false;
}

// Storm index with the most vapor among those in the game; -1 at a tie.
int largestStorm(const Game& game) {
    int best = -1;
    double bestVapor = -1.0;
    bool tie = false;
    for (const Body& b : game.world.bodies) {
        if (b.owner < 0) continue;
        if (b.vapor > bestVapor) {
            best = b.owner;
            bestVapor = b.vapor;
            // A larger storm clears an earlier tie: vapors 5, 5, 7 end without one, and so do 7,
            // 5, 5, where the equal pair is not the largest.
            tie = false;
        } else if (b.vapor == bestVapor) {
            tie = true;
        }
    }
    return tie ? -1 : best;
}

}  // namespace

std::optional<Game> startGame(const GameSetup& setup) {
    Game game;
    game.seed = setup.seed;
    game.maxTicks = setup.settings.maxTicks;
    game.rng.seed(setup.seed);
    std::mt19937_64& rng = game.rng;

    const int n = static_cast<int>(setup.names.size());
    game.startingStorms = n;
    // Storms on an ellipse around the centre, evenly spaced from a random
    // angle, so that none starts near another or near a wall.
    const double phase = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    for (int i = 0; i < n; ++i) {
        Player p;
        p.name = setup.names[i];
        p.kind = setup.kinds[i];
        p.connected = p.kind == PlayerKind::Client;
        // Drawn for every kind of player, so the kinds do not shift the random numbers that place
        // the clouds after it.
        p.nextMoveTick = static_cast<int64_t>(uniform(rng, 10.0, 40.0));
        game.players.push_back(p);

        const double a = phase + 2.0 * std::numbers::pi * i / std::max(n, 1);
        Body s;
        s.owner = i;
        s.vapor = setup.settings.stormVapor;
        // A lone storm starts at the centre; four start a quarter turn apart on the ellipse.
        const double reach = n > 1 ? 1.0 : 0.0;
        s.x = nimbro::kFieldWidth * 0.5 + reach * 0.34 * nimbro::kFieldWidth * std::cos(a);
        s.y = nimbro::kFieldHeight * 0.5 + reach * 0.32 * nimbro::kFieldHeight * std::sin(a);
        game.world.bodies.push_back(s);
        game.players.back().lastStorm = s;
    }

    for (int c = 0; c < setup.settings.clouds; ++c) {
        Body b;
        b.vapor = uniform(rng, setup.settings.cloudVaporMin, setup.settings.cloudVaporMax);
        const double r = radiusOf(b);
        bool placed = false;
        // Random spots at least r + 2 inside the field's bounds are tried until one leaves a gap
        // of 4 or more to each body placed so far. If 2000 tries fail for one cloud, the whole
        // setup is given up.
        for (int attempt = 0; attempt < 2000 && !placed; ++attempt) {
            b.x = uniform(rng, r + 2.0, nimbro::kFieldWidth - r - 2.0);
            b.y = uniform(rng, r + 2.0, nimbro::kFieldHeight - r - 2.0);
            placed = !overlapsAny(game.world.bodies, b, 4.0);
        }
        if (!placed) {
            return std::nullopt;
        }
        const double angle = uniform(rng, 0.0, 2.0 * std::numbers::pi);
        const double speed = uniform(rng, 0.0, 3.0);
        b.vx = speed * std::cos(angle);
        b.vy = speed * std::sin(angle);
        game.world.bodies.push_back(b);
    }
    return game;
}

// The pointer leads into game.world.bodies, so adding or removing a body can leave it dangling:
// look the storm up again after such a change.
Body* stormOf(Game& game, int player) {
    for (Body& b : game.world.bodies) {
        if (b.owner == player) return &b;
    }
    return nullptr;
}

const Body* stormOf(const Game& game, int player) {
    for (const Body& b : game.world.bodies) {
        if (b.owner == player) return &b;
    }
    return nullptr;
}

Body currentStorm(const Game& game, int player) {
    const Body* s = stormOf(game, player);
    return s ? *s : game.players.at(player).lastStorm;
}

namespace {

// The storm that may blow a player's wind: none once the game is over or
// for a player out of the game. The rest of the rule is checkWind's.
// (Game or const Game, for playerWind and windRefusal.)
template <typename G>
auto* windStorm(G& game, int player) {
    return gameOver(game) ? nullptr : stormOf(game, player);
}

}  // namespace

bool playerWind(Game& game, int player, double wx, double wy) {
    Player& p = game.players.at(player);
    // Counted before the checks, so a refused wind adds to both counters.
    ++p.commands;
    Body* storm = windStorm(game, player);
    // Built outside the vector, because push_back may move the bodies and leave `storm` dangling;
    // it therefore comes after the last use of that pointer.
    Body emitted;
    if (storm == nullptr || !blowWind(*storm, wx, wy, emitted)) {
        ++p.refused;
        return false;
    }
    game.world.bodies.push_back(emitted);
    return true;
}

// Follows the same rule as playerWind but leaves the player's commands and refused counters alone.
bool blowPlayerWind(Game& game, int player, double wx, double wy) {
    Body* storm = windStorm(game, player);
    Body emitted;
    if (storm == nullptr || !blowWind(*storm, wx, wy, emitted)) return false;
    game.world.bodies.push_back(emitted);
    return true;
}

std::string windRefusal(const Game& game, int player, double wx, double wy) {
    // Uses the same storm lookup as the winds themselves, so the text fits their refusal; nothing
    // in the game changes.
    const Body* storm = windStorm(game, player);
    if (storm == nullptr) return gameOver(game) ? "game over" : "out of the game";
    return windFaultText(checkWind(*storm, wx, wy));
}

void advanceGame(Game& game) {
    if (gameOver(game)) return;
    advanceWorld(game.world);

    // Storms that fell below vapor 1 are no longer in the world: keep their
    // last picture for their own player's state replies.
    int left = 0;
    // Must run before the end tests: after endGame, advanceGame returns at once, and the last tick
    // would be missing from lastStorm and outTick.
    for (size_t i = 0; i < game.players.size(); ++i) {
        Player& p = game.players[i];
        if (!p.inGame) continue;
        if (const Body* s = stormOf(game, static_cast<int>(i))) {
            p.lastStorm = *s;
            ++left;
        } else {
            p.inGame = false;
            p.outTick = game.world.tick;
            p.lastStorm.vapor = 0.0;
        }
    }

    // More than half is needed: of a total of 100, a storm of 50 plays on and one of 51 ends the
    // game.
    const double total = totalVapor(game.world);
    for (const Body& b : game.world.bodies) {
        // A majority holder is the one largest storm, so endGame names it.
        if (b.owner >= 0 && 2.0 * b.vapor > total) {
            endGame(game, EndReason::Majority);
            return;
        }
    }
    // A game begun with one storm does not end here. If the last storms vanish in the same tick,
    // `left` is 0 and the winner is -1.
    if (game.startingStorms > 1 && left <= 1) {
        endGame(game, EndReason::LastStorm);
        return;
    }
    if (game.maxTicks > 0 && game.world.tick >= game.maxTicks) {
        endGame(game, EndReason::MaxTicks);
    }
}

void leaveGame(Game& game, int player) {
    Player& p = game.players.at(player);
    // Only the player's record changes: the storm stays in the world and can still win. A second
    // call keeps the first leftTick.
    if (!p.connected || gameOver(game)) return;
    p.connected = false;
    p.leftTick = game.world.tick;
}

bool anyClientConnected(const Game& game) {
    return std::any_of(game.players.begin(), game.players.end(),
                       [](const Player& p) { return p.kind == PlayerKind::Client && p.connected; });
}

void endGame(Game& game, EndReason reason) {
    // The first reason stands, and the winner is read from the world at that moment.
    if (gameOver(game)) return;
    game.reason = reason;
    game.winner = largestStorm(game);
}

bool gameOver(const Game& game) {
    return game.reason != EndReason::None;
}

const char* kindName(PlayerKind kind) {
    switch (kind) {
        case PlayerKind::Client: return "client";
        case PlayerKind::Idle: return "idle";
        case PlayerKind::Greedy: return "greedy";
        case PlayerKind::Random: return "random";
    }
    return "client";
}

const char* reasonName(EndReason reason) {
    switch (reason) {
        case EndReason::None: return "none";
        case EndReason::Majority: return "majority";
        case EndReason::LastStorm: return "last_storm";
        case EndReason::MaxTicks: return "max_ticks";
        case EndReason::Interrupted: return "interrupted";
    }
    return "none";
}

// "client" is not accepted, nor is any other spelling or case of the three names.
std::optional<PlayerKind> parseKind(const std::string& text) {
    if (text == "idle") return PlayerKind::Idle;
    if (text == "greedy") return PlayerKind::Greedy;
    if (text == "random") return PlayerKind::Random;
    return std::nullopt;
}

}  // namespace arena
