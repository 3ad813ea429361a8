#include "model/simulation.h"

#include <cmath>
#include <vector>

#include "model/field.h"

namespace {

constexpr double kRestitution = 0.6;  // double on purpose: the wall terms are formed in double

// Wraps instead of overflowing: ticks come from the server and may be anything.
int32_t addTicks(int32_t tick, int32_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(tick) + static_cast<uint32_t>(n));
}

float reflect(float limit, float over) {
    return static_cast<float>(static_cast<double>(limit) - kRestitution * static_cast<double>(over));
}

float bounceVelocity(float v) {
    return static_cast<float>(-kRestitution * static_cast<double>(v));
}

CloudState moved(const CloudState& body, const DriftFactors& f) {
    CloudState b = body;
    b.x = b.x + b.vx * f.kp;
    b.y = b.y + b.vy * f.kp;
    b.vx = b.vx * f.kv;
    b.vy = b.vy * f.kv;

    const float r = std::sqrt(b.vapor);
    if (b.x < r) {
        b.x = reflect(r, b.x - r);
        b.vx = bounceVelocity(b.vx);
    }
    if (b.y < r) {
        b.y = reflect(r, b.y - r);
        b.vy = bounceVelocity(b.vy);
    }
    const float right = kFieldWidth - r;
    if (b.x > right) {
        b.x = reflect(right, b.x - right);
        b.vx = bounceVelocity(b.vx);
    }
    const float bottom = kFieldHeight - r;
    if (b.y > bottom) {
        b.y = reflect(bottom, b.y - bottom);
        b.vy = bounceVelocity(b.vy);
    }
    return b;
}

// Passes vapor between an overlapping pair; g is the greater body.
void transfer(CloudState& g, CloudState& f, float d) {
    const float rG = std::sqrt(g.vapor);
    const float rF = std::sqrt(f.vapor);
    const float sum = f.vapor + g.vapor;
    if (d < rG) {
        g.vapor = sum;
        f.vapor = 0.0f;
    } else if (d < rF + rG) {
        if (d * d > 2.0f * sum) {
            g.vapor = sum;
            f.vapor = 0.0f;
        } else {
            // Move vapor until the discs just touch: the radii add up to d.
            const float q = (d + std::sqrt(2.0f * sum - d * d)) * 0.5f;
            g.vapor = q * q;
            f.vapor = sum - q * q;
        }
    }
}

// Bodies below vapor 1 leave the lists. NaN vapor is removed too, so that
// every listed body ends a step with vapor of at least 1.
void removeSpent(std::list<CloudState>& bodies) {
    bodies.remove_if([](const CloudState& b) { return !(b.vapor >= 1.0f); });
}

// One step of n ticks: drift, walls, merge pass, flags, removal.
WorldState step(const WorldState& state, int32_t n) {
    const DriftFactors f = driftFactors(n);

    WorldState out;
    out.tick = addTicks(state.tick, n);
    out.own = moved(state.own, f);

    // The body order refers into out's lists while they grow; std::list keeps
    // those references valid.
    std::vector<CloudState*> order;
    order.reserve(1 + state.storms.size() + state.rainclouds.size());
    order.push_back(&out.own);
    for (const CloudState& b : state.storms) {
        out.storms.push_back(moved(b, f));
        order.push_back(&out.storms.back());
    }
    for (const CloudState& b : state.rainclouds) {
        out.rainclouds.push_back(moved(b, f));
        order.push_back(&out.rainclouds.back());
    }

    float maxSpeed = 0.0f;
    float minDistance = 2000.0f;
    uint8_t lost = 1;
    float total = 0.0f;
    const CloudState& own = out.own;
    const size_t count = order.size();
    for (size_t i = 0; i < count; ++i) {
        CloudState& a = *order[i];
        // Counted as it stands now: vapor moved to an earlier body is missed,
        // vapor moved to a later one is counted twice. The flags rely on it.
        total += a.vapor;
        if (a.vapor > 1.0f && own.vapor > a.vapor) {
            lost = 0;
        }
        const float speed = std::sqrt(a.vx * a.vx + a.vy * a.vy);
        if (speed > maxSpeed) {
            maxSpeed = speed;
        }
        for (size_t j = i + 1; j < count; ++j) {
            CloudState& b = *order[j];
            CloudState& g = a.vapor > b.vapor ? a : b;  // at equal vapor the later body is greater
            CloudState& s = a.vapor > b.vapor ? b : a;
            const float dx = g.x - s.x;
            const float dy = g.y - s.y;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d < minDistance) {
                minDistance = d;
            }
            transfer(g, s, d);
        }
    }

    uint8_t won = 0;
    for (const CloudState* b : order) {
        if (2.0f * b->vapor > total) {
            lost = 1;
        }
    }
    if (own.vapor > total - own.vapor) {
        won = 1;
        lost = 0;
    }

    removeSpent(out.storms);
    removeSpent(out.rainclouds);
    out.maxSpeed = maxSpeed;
    out.minDistance = minDistance;
    out.won = won;
    out.lost = lost;
    return out;
}

}  // namespace

DriftFactors driftFactors(int32_t n) {
    DriftFactors f;
    for (int32_t i = 0; i < n; ++i) {
        const DriftFactors before = f;
        f.kp = static_cast<float>(static_cast<double>(f.kv) * 0.1 + static_cast<double>(f.kp));
        f.kv = f.kv * 0.999f;
        // Once neither factor changes they never change again (kv settles on
        // a denormal that 0.999 no longer shrinks): the rest of the ticks
        // would repeat the same values, so stop. Exact, and it bounds the work
        // of very long steps.
        if (f.kv == before.kv && f.kp == before.kp) {
            break;
        }
    }
    return f;
}

int32_t stepSize(const WorldState& state) {
    const float q = state.minDistance * 7.0f / state.maxSpeed + 5.0f;
    // Not finite, below one tick, or beyond int32: no finite step (also when
    // maxSpeed is 0). The comparison is false for NaN.
    if (!(q >= 1.0f && q < 2147483648.0f)) {
        return kUnboundedStep;
    }
    return static_cast<int32_t>(q);
}

WorldState simulate(const WorldState& state, int32_t n) {
    const int64_t end = static_cast<int64_t>(state.tick) + n;
    if (end > simulationHorizon) {
        const int64_t cut = static_cast<int64_t>(simulationHorizon) - state.tick;
        n = cut < INT32_MIN ? INT32_MIN : static_cast<int32_t>(cut);
    }

    int32_t s = stepSize(state);
    if (n <= s) {
        return step(state, n);
    }
    WorldState current = step(state, s);
    n -= s;
    s = stepSize(current);
    while (n > s) {
        current = step(current, s);
        n -= s;
        s = stepSize(current);
    }
    return step(current, n);
}
