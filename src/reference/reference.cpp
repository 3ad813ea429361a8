#include "reference/reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/field.h"
#include "model/wind.h"
#include "planner/evaluation.h"
#include "planner/opponents.h"
#include "planner/strategy.h"

namespace nimbro {

namespace {

// Drift of a free body over n ticks per unit of initial velocity. Tabulated
// here as well, so that the reference shares nothing with the fast model but
// the records and the wind.
struct DriftFactors {
    float kv = 1.0f;  // velocity left
    float kp = 0.0f;  // distance travelled
};

DriftFactors factorsOf(int32_t n);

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

void move(CloudState& b, const DriftFactors& f) {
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
}

// A body of the merge pass. Positions do not change during the pass, so the
// pass works on these contiguous copies and writes the vapor back at its end;
// the radius is kept equal to sqrt(vapor) whenever the vapor changes.
struct Member {
    float x;
    float y;
    float vapor;
    float radius;
};

Member memberOf(const CloudState& b) {
    return Member{b.x, b.y, b.vapor, std::sqrt(b.vapor)};
}

void setVapor(Member& m, float vapor) {
    m.vapor = vapor;
    m.radius = std::sqrt(vapor);
}

// Passes vapor between an overlapping pair; g is the greater body.
void transfer(Member& g, Member& f, float d) {
    const float rG = g.radius;
    const float rF = f.radius;
    const float sum = f.vapor + g.vapor;
    if (d < rG) {
        setVapor(g, sum);
        setVapor(f, 0.0f);
    } else if (d < rF + rG) {
        if (d * d > 2.0f * sum) {
            setVapor(g, sum);
            setVapor(f, 0.0f);
        } else {
            // Move vapor until the discs just touch: the radii add up to d.
            const float q = (d + std::sqrt(2.0f * sum - d * d)) * 0.5f;
            setVapor(g, q * q);
            setVapor(f, sum - q * q);
        }
    }
}

// Bodies below vapor 1 leave the lists. NaN vapor is removed too, so that
// every listed body ends a step with vapor of at least 1.
void removeSpent(std::list<CloudState>& bodies) {
    bodies.remove_if([](const CloudState& b) { return !(b.vapor >= 1.0f); });
}

// One step of n ticks, in place: drift, walls, merge pass, flags, removal.
void advance(WorldState& s, int32_t n) {
    const DriftFactors f = factorsOf(n);
    s.tick = addTicks(s.tick, n);

    // Body order: the own storm, the storms, the rainclouds. The vectors are
    // kept between calls so that a step allocates nothing.
    static std::vector<Member> order;
    static std::vector<CloudState*> bodies;
    order.clear();
    bodies.clear();
    auto enter = [&](CloudState& b) {
        move(b, f);
        order.push_back(memberOf(b));
        bodies.push_back(&b);
    };
    enter(s.own);
    for (CloudState& b : s.storms) enter(b);
    for (CloudState& b : s.rainclouds) enter(b);

    float maxSpeed = 0.0f;
    float minDistance = 2000.0f;
    uint8_t lost = 1;
    float total = 0.0f;
    const Member& own = order[0];
    const size_t count = order.size();
    for (size_t i = 0; i < count; ++i) {
        Member& a = order[i];
        // Counted as it stands now: vapor moved to an earlier body is missed,
        // vapor moved to a later one is counted twice. The flags rely on it.
        total += a.vapor;
        if (a.vapor > 1.0f && own.vapor > a.vapor) {
            lost = 0;
        }
        const CloudState& ab = *bodies[i];
        const float speed = std::sqrt(ab.vx * ab.vx + ab.vy * ab.vy);
        if (speed > maxSpeed) {
            maxSpeed = speed;
        }
        for (size_t j = i + 1; j < count; ++j) {
            Member& b = order[j];
            const bool aGreater = a.vapor > b.vapor;  // at equal vapor the later body is greater
            Member& g = aGreater ? a : b;
            Member& sm = aGreater ? b : a;
            const float dx = g.x - sm.x;
            const float dy = g.y - sm.y;
            const float d2 = dx * dx + dy * dy;
            // Most pairs are far apart: when d2 clearly exceeds the square of
            // every threshold d is compared with, the square root cannot fall
            // below any of them and the pair changes nothing. The margin of
            // 1e-4 dwarfs the rounding of the bound, so skipping is exact; a
            // NaN threshold is dropped by max and compares false anyway.
            const float limit = std::max(std::max(minDistance, g.radius), g.radius + sm.radius);
            if (d2 > limit * limit * 1.0001f) {
                continue;
            }
            const float d = std::sqrt(d2);
            if (d < minDistance) {
                minDistance = d;
            }
            transfer(g, sm, d);
        }
    }

    uint8_t won = 0;
    for (size_t i = 0; i < count; ++i) {
        bodies[i]->vapor = order[i].vapor;
        if (2.0f * order[i].vapor > total) {
            lost = 1;
        }
    }
    if (s.own.vapor > total - s.own.vapor) {
        won = 1;
        lost = 0;
    }

    removeSpent(s.storms);
    removeSpent(s.rainclouds);
    s.maxSpeed = maxSpeed;
    s.minDistance = minDistance;
    s.won = won;
    s.lost = lost;
}

DriftFactors accumulate(DriftFactors f, int32_t from, int32_t n) {
    for (int32_t i = from; i < n; ++i) {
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

// Factors of every step length up to this many ticks, computed once by the
// same accumulation; longer steps continue from the last entry.
constexpr int32_t kTabulatedTicks = 4096;

const std::vector<DriftFactors>& factorTable() {
    static const std::vector<DriftFactors> table = [] {
        std::vector<DriftFactors> t(kTabulatedTicks + 1);
        for (int32_t n = 1; n <= kTabulatedTicks; ++n) t[n] = accumulate(t[n - 1], n - 1, n);
        return t;
    }();
    return table;
}

DriftFactors factorsOf(int32_t n) {
    if (n <= 0) return DriftFactors{};
    const std::vector<DriftFactors>& table = factorTable();
    if (n <= kTabulatedTicks) return table[n];
    return accumulate(table[kTabulatedTicks], kTabulatedTicks, n);
}

}  // namespace

int32_t referenceStepSize(const WorldState& state) {
    const float q = state.minDistance * 7.0f / state.maxSpeed + 5.0f;
    // Not finite, below one tick, or beyond int32: no finite step (also when
    // maxSpeed is 0). The comparison is false for NaN.
    if (!(q >= 1.0f && q < 2147483648.0f)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(q);
}

namespace {

// state = referenceSimulate(state, n), stepping the lists in place.
void referenceSimulateInPlace(WorldState& state, int32_t n) {
    const int64_t end = static_cast<int64_t>(state.tick) + n;
    if (end > simulationHorizon) {
        const int64_t cut = static_cast<int64_t>(simulationHorizon) - state.tick;
        n = cut < INT32_MIN ? INT32_MIN : static_cast<int32_t>(cut);
    }
    // Every step changes the state in place, which gives the same bodies in
    // the same order as building a new state per step.
    int32_t s = referenceStepSize(state);
    while (n > s) {
        advance(state, s);
        n -= s;
        s = referenceStepSize(state);
    }
    advance(state, n);
}

}  // namespace

WorldState referenceSimulate(const WorldState& state, int32_t n) {
    WorldState result = state;
    referenceSimulateInPlace(result, n);
    return result;
}

namespace {

// Every body of the state in body order: the own storm, the storms, the
// rainclouds.
std::vector<CloudState*> bodiesOf(WorldState& s) {
    std::vector<CloudState*> bodies;
    bodies.push_back(&s.own);
    for (CloudState& b : s.storms) bodies.push_back(&b);
    for (CloudState& b : s.rainclouds) bodies.push_back(&b);
    return bodies;
}

// One storm's own winds over m ticks, at a steering rate of rate velocity
// units per tick: it heads for the smaller body that pays it best, vapor /
// (gap + chaseSlack) with the gap between the two discs (0 when they
// overlap), at its cruising speed (the larger of top x chaseSpeedScale and
// its speed), its velocity moving towards that by no more than the rate
// allows, and pays the wind that costs. The first body in body order wins a
// tie. The state's maxSpeed is raised to the storm's new speed, so that the
// next step is no longer than its velocity allows.
void steer(WorldState& s, CloudState& storm, float rate, float top, int32_t m) {
    if (!(rate > 0.0f) || !(storm.vapor >= 1.0f)) return;
    const float radius = std::sqrt(storm.vapor);
    const CloudState* target = nullptr;
    float best = 0.0f;
    for (const CloudState* other : bodiesOf(s)) {
        if (other == &storm || !(other->vapor < storm.vapor)) continue;
        const float dx = other->x - storm.x;
        const float dy = other->y - storm.y;
        const float distance = std::sqrt(dx * dx + dy * dy);
        const float gap = std::max(distance - radius - std::sqrt(other->vapor), 0.0f);
        const float pays = other->vapor / (gap + activeStrategy().chaseSlack);
        if (pays > best) {
            best = pays;
            target = other;
        }
    }
    if (target == nullptr) return;
    const float dx = target->x - storm.x;
    const float dy = target->y - storm.y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    if (!(distance > 0.0f)) return;
    const float vx = storm.vx;
    const float vy = storm.vy;
    const float cruise = std::max(top * activeStrategy().chaseSpeedScale, std::sqrt(vx * vx + vy * vy));
    const float wantX = dx / distance * cruise - vx;
    const float wantY = dy / distance * cruise - vy;
    const float wanted = std::sqrt(wantX * wantX + wantY * wantY);
    if (!(wanted > 0.0f)) return;
    // No more than the velocity wanted, nor than one wind of half its vapor
    // gives: 2.5 sqrt(vapor).
    const float change = std::min(std::min(rate * static_cast<float>(m), 2.5f * radius), wanted);
    storm.vx = vx + wantX / wanted * change;
    storm.vy = vy + wantY / wanted * change;
    storm.vapor = storm.vapor - change * radius / 5.0f;
    const float speed = std::sqrt(storm.vx * storm.vx + storm.vy * storm.vy);
    if (speed > s.maxSpeed) s.maxSpeed = speed;
}

// The other storms after a simulation step of m ticks: each grows by
// (1 + stormGrowth x m); with the steeringStorms rule each then steers, one
// after the other in list order, at the rate the opponent model saw (its
// own track's when the model has as many storms as the state, else the
// model's largest) times steerScale, and the top speed it saw.
void moveOtherStorms(WorldState& s, int32_t m) {
    const Strategy& strategy = activeStrategy();
    const double growth = 1.0 + strategy.stormGrowth * static_cast<double>(m);
    for (CloudState& storm : s.storms) {
        storm.vapor = static_cast<float>(static_cast<double>(storm.vapor) * growth);
    }
    if (!strategy.steeringStorms || m <= 0) return;
    const bool tracked = opponentModel.storms.size() == s.storms.size();
    size_t index = 0;
    for (CloudState& storm : s.storms) {
        const float observed = tracked ? opponentModel.storms[index].steerRate : opponentModel.largestRate;
        const float top = tracked ? opponentModel.storms[index].topSpeed : opponentModel.largestSpeed;
        steer(s, storm, observed * strategy.steerScale, top, m);
        ++index;
    }
}

// The evaluation's running state. Step lengths are summed in 64 bits: a
// state with no finite step yields steps of INT32_MAX ticks, so int32 sums
// (and the product m x speedWeight) could overflow. Wherever an int32 sum
// would not overflow the 64-bit one has the same value, so the cost is
// unchanged.
struct Run {
    WorldState world;  // the working state
    int64_t elapsed;   // E: ticks of all steps taken so far (requested lengths)
    float merit;       // A: own vapor at the start plus, per tick, speed x speedWeight + own vapor
    bool done;         // the plan was decided (won or lost) by the last step
    float cost;        // the decided cost when done
};

// One step of m ticks: simulate, move the other storms, test the flags,
// accumulate.
void takeStep(Run& run, int32_t m) {
    const Strategy& strategy = activeStrategy();
    referenceSimulateInPlace(run.world, m);
    moveOtherStorms(run.world, m);
    if (run.world.lost) {
        run.done = true;
        // A later loss costs less by lossDelayWeight per tick, never below 0.
        run.cost = strategy.lostCost;
        if (strategy.lossDelayWeight > 0.0) {
            run.cost = static_cast<float>(std::max(
                static_cast<double>(strategy.lostCost) - strategy.lossDelayWeight * static_cast<double>(run.elapsed),
                0.0));
        }
        return;
    }
    if (run.world.won) {
        run.done = true;
        run.cost = static_cast<float>(run.elapsed) + strategy.wonBase;
        return;
    }
    run.elapsed += m;
    const CloudState& own = run.world.own;
    const float speed = std::sqrt(own.vx * own.vx + own.vy * own.vy);
    const float ticksWeighted = static_cast<float>(static_cast<int64_t>(m) * strategy.speedWeight);
    run.merit = run.merit + (speed * ticksWeighted + static_cast<float>(m) * own.vapor);
}

float finish(WindPlan& plan, float cost) {
    plan.cost = cost;
    return cost;
}

}  // namespace

float referenceEvaluatePlan(WindPlan& plan) {
    Run run{predictedWorld, 0, predictedWorld.own.vapor, false, 0.0f};
    // The other storms taken stormVaporMargin larger than predicted, and
    // stormSpeedMargin larger per unit of their speed towards the own storm.
    if (activeStrategy().stormSpeedMargin > 0.0) {
        const CloudState& own = run.world.own;
        for (CloudState& storm : run.world.storms) {
            const double closing = closingSpeed(own.x, own.y, storm.x, storm.y, storm.vx, storm.vy);
            storm.vapor =
                static_cast<float>(static_cast<double>(storm.vapor) * (1.0 + activeStrategy().stormVaporMargin +
                                                                       activeStrategy().stormSpeedMargin * closing));
        }
    } else if (activeStrategy().stormVaporMargin > 0.0) {
        for (CloudState& storm : run.world.storms) {
            storm.vapor =
                static_cast<float>(static_cast<double>(storm.vapor) * (1.0 + activeStrategy().stormVaporMargin));
        }
    }

    int32_t n = 0;
    for (const WindCommand& command : plan.commands) {
        const int32_t d = command.delay;
        n = referenceStepSize(run.world);
        int64_t k = 0;
        while (static_cast<int64_t>(d) - k > n) {
            takeStep(run, n);
            if (run.done) {
                return finish(plan, run.cost);
            }
            k += n;
            n = referenceStepSize(run.world);
        }
        // k < d here, so the rest fits an int32.
        takeStep(run, static_cast<int32_t>(static_cast<int64_t>(d) - k));
        if (run.done) {
            return finish(plan, run.cost);
        }
        run.world.rainclouds.push_back(applyWind(run.world.own, command.wx, command.wy));
        // n is carried over to the tail as it stands.
    }

    if (plan.commands.empty()) {
        n = referenceStepSize(run.world);
    }
    int64_t computed = 0;  // D: lengths computed after each tail step
    for (;;) {
        takeStep(run, n);
        if (run.done) {
            return finish(plan, run.cost);
        }
        n = referenceStepSize(run.world);
        computed += n;
        if (computed >= activeStrategy().tailTicks) {
            break;
        }
    }

    // The average merit per tick is meaningless when no time has passed
    // (only negative delays can bring E to 0 or below); it then counts as 0,
    // so such a plan gains nothing from it.
    const float average = run.elapsed > 0 ? run.merit / static_cast<float>(run.elapsed) : 0.0f;
    const Strategy& strategy = activeStrategy();
    float h = static_cast<float>(static_cast<double>(average) +
                                 strategy.ownVaporWeight * static_cast<double>(run.world.own.vapor));
    for (const CloudState& storm : run.world.storms) {
        h = static_cast<float>(static_cast<double>(h) - strategy.stormVaporWeight * static_cast<double>(storm.vapor));
    }
    return finish(plan, strategy.openBase - h);
}

}  // namespace nimbro
