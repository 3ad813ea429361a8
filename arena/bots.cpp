#include "arena/bots.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace arena {

namespace {

constexpr double kChaseSpeed = 4.5;     // wanted closing speed, units per 10 ticks
constexpr double kGreedyShare = 0.05;   // largest wind as a share of the storm's vapor
constexpr double kGreedyMaxWind = 4.0;  // largest wind, vapor
constexpr double kRandomMaxWind = 4.0;  // largest random wind, vapor
constexpr double kLookAhead = 600.0;    // ticks within which a course must meet the target

// Vapor a wind must cost to change the storm's velocity by dv.
double windCost(const Body& self, double dv) {
    return dv * std::sqrt(self.vapor) / 5.0;
}

}  // namespace

Wind greedyWind(const Game& game, int player) {
    const Body* self = stormOf(game, player);
    if (self == nullptr) return {};
    // The target: among the bodies smaller than itself, the one with the best
    // gain per tick of chase, where the gain is the target's vapor less the
    // wind it takes to head for it. Nothing is chased at a loss.
    const Body* target = nullptr;
    double bestScore = 0.0;
    double best = 0.0;
    for (const Body& b : game.world.bodies) {
        if (&b == self || !(b.vapor < self->vapor)) continue;
        const double dx = b.x - self->x;
        const double dy = b.y - self->y;
        const double d = std::hypot(dx, dy);
        if (d <= 0.0) continue;
        const double dv = std::hypot(b.vx + dx / d * kChaseSpeed - self->vx, b.vy + dy / d * kChaseSpeed - self->vy);
        const double gain = b.vapor - 1.5 * windCost(*self, dv);
        if (gain <= 0.0) continue;
        const double score = gain / (d / kChaseSpeed * 10.0 + 100.0);
        if (score > bestScore) {
            target = &b;
            bestScore = score;
            best = d;
        }
    }
    if (target == nullptr) return {};

    // Already on a course that meets the target soon: save the vapor.
    const double px = target->x - self->x;
    const double py = target->y - self->y;
    const double ux = (target->vx - self->vx) * 0.1;  // relative velocity per tick
    const double uy = (target->vy - self->vy) * 0.1;
    const double uu = ux * ux + uy * uy;
    if (uu > 0.0) {
        const double t = -(px * ux + py * uy) / uu;
        if (t > 0.0 && t < kLookAhead) {
            const double miss = std::hypot(px + ux * t, py + uy * t);
            if (miss < 0.7 * (radiusOf(*self) + radiusOf(*target))) return {};
        }
    }

    // Otherwise aim to close in on it at the chase speed.
    const double wantVx = target->vx + px / best * kChaseSpeed;
    const double wantVy = target->vy + py / best * kChaseSpeed;
    const double dvx = wantVx - self->vx;
    const double dvy = wantVy - self->vy;
    const double dv = std::hypot(dvx, dvy);
    if (dv <= 0.0) return {};

    // A wind of strength m changes the speed by about m * 5 / sqrt(vapor).
    const double cap = std::min(kGreedyMaxWind, self->vapor * kGreedyShare);
    const double needed = windCost(*self, dv);
    const double m = std::min(needed, cap);
    if (m < kMinWind || m > kMaxWindShare * self->vapor) return {};
    return {dvx / dv * m, dvy / dv * m};
}

void moveBots(Game& game) {
    if (gameOver(game)) return;
    const int64_t now = game.world.tick;
    for (size_t i = 0; i < game.players.size(); ++i) {
        Player& p = game.players[i];
        const int index = static_cast<int>(i);
        if (p.kind == PlayerKind::Client || p.kind == PlayerKind::Idle) continue;
        if (!p.inGame || now < p.nextMoveTick) continue;

        if (p.kind == PlayerKind::Greedy) {
            p.nextMoveTick = now + kGreedyInterval;
            const Wind w = greedyWind(game, index);
            if (w.wx != 0.0 || w.wy != 0.0) {
                playerWind(game, index, w.wx, w.wy);
            }
        } else {
            std::uniform_int_distribution<int64_t> jitter(kRandomInterval / 2, kRandomInterval * 3 / 2);
            p.nextMoveTick = now + jitter(game.rng);
            const Body* s = stormOf(game, index);
            const double top = std::min(kRandomMaxWind, s->vapor * kMaxWindShare);
            if (top < kMinWind) continue;
            const double m = std::uniform_real_distribution<double>(kMinWind, top)(game.rng);
            const double a = std::uniform_real_distribution<double>(0.0, 2.0 * std::numbers::pi)(game.rng);
            playerWind(game, index, m * std::cos(a), m * std::sin(a));
        }
    }
}

}  // namespace arena
