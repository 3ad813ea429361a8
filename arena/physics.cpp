/*
 * Moves discs of vapor across the walled field, passes vapor between overlapping discs and lets a
 * storm blow part of its own away as a raincloud. advanceWorld keeps a fixed order: the whole list
 * drifts and bounces, then the pairs exchange vapor, then spent bodies go, so the pairs are
 * compared at their final positions of the tick. blowWind is not part of the tick; it asks
 * checkWind first and leaves the storm alone on a fault.
 */
#include "arena/physics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/field.h"

namespace arena {

double radiusOf(const Body& body) {
    return std::sqrt(std::max(body.vapor, 0.0));
}

void driftOneTick(Body& body) {
    body.x += body.vx * 0.1;
    body.y += body.vy * 0.1;
    body.vx *= kDamping;
    body.vy *= kDamping;
}

namespace {

// Reflects one coordinate against the interval [low, high].
void reflectAxis(double& p, double& v, double low, double high) {
    if (p < low) {
        // The overshoot p - low is negative here, so subtracting it lands inside: with low 10, a
        // body at 8 moving at -5 ends at 11.2 moving at 3.
        p = low - kRestitution * (p - low);
        v = -kRestitution * v;
    }
    if (p > high) {
        p = high - kRestitution * (p - high);
        v = -kRestitution * v;
    }
    // A body fast enough to overshoot the opposite wall, or one wider than
    // the field, is kept inside rather than left outside.
    if (low <= high) {
        p = std::clamp(p, low, high);
    } else {
        p = (low + high) * 0.5;
    }
}

}  // namespace

void reflectWalls(Body& body) {
    const double r = radiusOf(body);
    reflectAxis(body.x, body.vx, r, nimbro::kFieldWidth - r);
    reflectAxis(body.y, body.vy, r, nimbro::kFieldHeight - r);
}

void transferVapor(Body& first, Body& second) {
    // A body emptied earlier in the pass stays in the list until the tick ends, so its remaining
    // pairs are skipped here.
    if (first.vapor <= 0.0 || second.vapor <= 0.0) {
        return;
    }
    Body& g = first.vapor > second.vapor ? first : second;
    Body& f = first.vapor > second.vapor ? second : first;
    const double d = std::hypot(g.x - f.x, g.y - f.y);
    const double rG = std::sqrt(g.vapor);
    const double rF = std::sqrt(f.vapor);
    const double sum = g.vapor + f.vapor;
    if (d >= rG + rF) {
        return;
    }
    if (d < rG || d * d > 2.0 * sum) {
        g.vapor = sum;
        f.vapor = 0.0;
        return;
    }
    // Radii after the move add up to d: q + sqrt(sum - q^2) = d.
    const double q = (d + std::sqrt(2.0 * sum - d * d)) * 0.5;
    // Two bodies of 12.5 vapor at distance 7 give q = (7 + 1) / 2 = 4, so the vapors become 16 and
    // 9 and the radii 4 and 3.
    double rest = sum - q * q;
    if (rest < kMinVapor) {
        rest = 0.0;
    }
    g.vapor = sum - rest;
    f.vapor = rest;
}

WindCheck checkWind(const Body& storm, double wx, double wy) {
    WindCheck check;
    check.vapor = storm.vapor;
    if (!std::isfinite(wx) || !std::isfinite(wy)) {
        check.fault = WindFault::NotFinite;
        return check;
    }
    check.strength = std::hypot(wx, wy);
    if (check.strength < kMinWind) {
        check.fault = WindFault::TooWeak;
    } else if (check.strength > kMaxWindShare * storm.vapor) {
        check.fault = WindFault::TooStrong;
    }
    return check;
}

std::string windFaultText(const WindCheck& check) {
    char buf[128];
    switch (check.fault) {
        case WindFault::None: return {};
        case WindFault::NotFinite: return "not finite";
        case WindFault::TooWeak:
            std::snprintf(buf, sizeof buf, "too weak: strength %.9g is below %g", check.strength, kMinWind);
            return buf;
        case WindFault::TooStrong:
            std::snprintf(buf, sizeof buf, "too strong: strength %.9g is more than half the vapor %.9g", check.strength,
                          check.vapor);
            return buf;
    }
    return {};
}

bool blowWind(Body& storm, double wx, double wy, Body& emitted) {
    const WindCheck check = checkWind(storm, wx, wy);
    if (check.fault != WindFault::None) {
        return false;
    }
    const double m = check.strength;
    storm.vapor -= m;
    // checkWind let through only 1 <= m <= vapor / 2, so at least 1 vapor is left and neither
    // rootLeft nor m is a zero divisor below.
    const double rootLeft = std::sqrt(storm.vapor);
    const double k = 5.0 / rootLeft;
    storm.vx += wx * k;
    storm.vy += wy * k;

    emitted = Body{};
    emitted.vapor = m;
    const double back = 20.0 / m;
    emitted.vx = storm.vx - wx * back;
    emitted.vy = storm.vy - wy * back;
    // With 100 vapor and wind (36, 0), 64 is left, the storm gains 36 * 5 / 8 = 22.5 in vx, and
    // the raincloud's centre lies (8 + 6) * 1.1 = 15.4 to the left.
    const double s = (rootLeft + std::sqrt(m)) * 1.1 / m;
    emitted.x = storm.x - wx * s;
    emitted.y = storm.y - wy * s;
    return true;
}

void advanceWorld(World& world) {
    for (Body& b : world.bodies) {
        driftOneTick(b);
        reflectWalls(b);
    }
    const size_t n = world.bodies.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            transferVapor(world.bodies[i], world.bodies[j]);
        }
    }
    // The negated >= also removes a body whose vapor is NaN. Erasing waits until here because it
    // would shift the indexes of the pair loop.
    std::erase_if(world.bodies, [](const Body& b) { return !(b.vapor >= kMinVapor); });
    ++world.tick;
}

double totalVapor(const World& world) {
    double total = 0.0;
    for (const Body& b : world.bodies) {
        total += b.vapor;
    }
    return total;
}

}  // namespace arena
