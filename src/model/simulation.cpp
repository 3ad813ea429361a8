#include "model/simulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/body_pass.h"
#include "model/merge_pass.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

// Wraps instead of overflowing: ticks come from the server and may be anything.
int32_t addTicks(int32_t tick, int32_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(tick) + static_cast<uint32_t>(n));
}

// Scratch of the pass, kept between steps so that a step allocates nothing.
std::vector<float> radiusScratch;
std::vector<float> xScratch;  // positions with the pass's padding
std::vector<float> yScratch;
const float* paddedX = nullptr;  // where the padding was last filled, and for how many bodies
const float* paddedY = nullptr;
size_t paddedCount = 0;

uint64_t pairCount = 0;  // pairs examined by every pass so far

// One step of n ticks, in place: drift, walls, merge pass, flags, removal.
void advance(FlatWorld& s, int32_t n) {
    const DriftFactors f = driftFactors(n);
    s.tick = addTicks(s.tick, n);
    const size_t count = s.x.size();
    NIMBRO_ASSERT(count >= 1 && s.storms < count, "the own storm comes first, then the storms");
    NIMBRO_ASSERT(s.y.size() == count && s.vx.size() == count && s.vy.size() == count && s.vapor.size() == count,
                  "one entry per body in every array");
    float* x = s.x.data();
    float* y = s.y.data();
    float* vx = s.vx.data();
    float* vy = s.vy.data();
    float* vapor = s.vapor.data();

    radiusScratch.resize(count);
    xScratch.resize(count + kPassPadding);
    yScratch.resize(count + kPassPadding);
    float* radius = radiusScratch.data();
    float* px = xScratch.data();
    float* py = yScratch.data();
    // The body pass moves the bodies and gathers their largest squared
    // speed; its root is taken once the step is done (below).
    BodyPass bodies;
    bodies.x = x;
    bodies.y = y;
    bodies.vx = vx;
    bodies.vy = vy;
    bodies.vapor = vapor;
    bodies.radius = radius;
    bodies.px = px;
    bodies.py = py;
    bodies.count = count;
    bodies.kp = f.kp;
    bodies.kv = f.kv;
    moveBodies(bodies);
    // The padding stays as it was filled while the arrays keep their place
    // and the count its value: the steps write only the bodies' entries.
    if (px != paddedX || py != paddedY || count != paddedCount) {
        std::fill(px + count, px + count + kPassPadding, std::numeric_limits<float>::infinity());
        std::fill(py + count, py + count + kPassPadding, std::numeric_limits<float>::infinity());
        paddedX = px;
        paddedY = py;
        paddedCount = count;
    }

    pairCount += static_cast<uint64_t>(count) * (count - 1) / 2;
    MergePass p;
    p.x = px;
    p.y = py;
    p.vapor = vapor;
    p.radius = radius;
    p.count = count;
    p.maxRadius = bodies.maxRadius;
    runMergePass(p);
    const float total = p.total;
    uint8_t lost = p.lost;

    const AfterPass after = scanAfterPass(vapor, count, total);
    if (after.anyAboveHalf) lost = 1;
    uint8_t won = 0;
    if (vapor[0] > total - vapor[0]) {
        won = 1;
        lost = 0;
    }

    // Removal keeps the order: bodies below vapor 1 (and NaN vapor) leave,
    // the own storm stays whatever its vapor. Bodies before the first one
    // that leaves stay where they are; most steps remove nobody.
    size_t kept = after.firstGone;
    NIMBRO_ASSERT(kept >= 1 && kept <= count, "the own storm is never removed");
    size_t storms = std::min(kept - 1, s.storms);
    for (size_t i = kept; i < count; ++i) {
        if (!(vapor[i] >= 1.0f)) continue;
        if (i <= s.storms) ++storms;
        x[kept] = x[i];
        y[kept] = y[i];
        vx[kept] = vx[i];
        vy[kept] = vy[i];
        vapor[kept] = vapor[i];
        ++kept;
    }
    if (kept < count) {
        s.x.resize(kept);
        s.y.resize(kept);
        s.vx.resize(kept);
        s.vy.resize(kept);
        s.vapor.resize(kept);
    }
    s.storms = storms;
    // Speeds do not change in the merge pass. The square root is monotonic,
    // so the largest speed is the root of the largest squared speed (NaN is
    // skipped by both comparisons, and a root above 0 means a square above
    // 0): one root per step instead of one per body.
    s.maxSpeed = std::sqrt(bodies.maxSpeed2);
    s.minDistance = p.minDistance;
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

int32_t stepOf(float minDistance, float maxSpeed) {
    const float q = minDistance * 7.0f / maxSpeed + 5.0f;
    // Not finite, below one tick, or beyond int32: no finite step (also when
    // maxSpeed is 0). The comparison is false for NaN.
    if (!(q >= 1.0f && q < 2147483648.0f)) {
        return kUnboundedStep;
    }
    return static_cast<int32_t>(q);
}

void pushBody(FlatWorld& flat, const CloudState& b) {
    flat.x.push_back(b.x);
    flat.y.push_back(b.y);
    flat.vx.push_back(b.vx);
    flat.vy.push_back(b.vy);
    flat.vapor.push_back(b.vapor);
}

CloudState bodyAt(const FlatWorld& flat, size_t i) {
    return CloudState{flat.x[i], flat.y[i], flat.vx[i], flat.vy[i], flat.vapor[i]};
}

// Overwrites the list's nodes with bodies [from, to) of the flat state, then
// drops or adds nodes at the end to match.
void fillList(std::list<CloudState>& list, const FlatWorld& flat, size_t from, size_t to) {
    size_t i = from;
    auto node = list.begin();
    for (; node != list.end() && i < to; ++node, ++i) *node = bodyAt(flat, i);
    list.erase(node, list.end());
    for (; i < to; ++i) list.push_back(bodyAt(flat, i));
}

}  // namespace

uint64_t pairsExamined() {
    return pairCount;
}

DriftFactors driftFactors(int32_t n) {
    if (n <= 0) return DriftFactors{};
    const std::vector<DriftFactors>& table = factorTable();
    if (n <= kTabulatedTicks) return table[n];
    return accumulate(table[kTabulatedTicks], kTabulatedTicks, n);
}

int32_t stepSize(const WorldState& state) {
    return stepOf(state.minDistance, state.maxSpeed);
}

int32_t stepSize(const FlatWorld& state) {
    return stepOf(state.minDistance, state.maxSpeed);
}

void flatten(const WorldState& state, FlatWorld& flat) {
    flat.tick = state.tick;
    flat.storms = state.storms.size();
    flat.x.clear();
    flat.y.clear();
    flat.vx.clear();
    flat.vy.clear();
    flat.vapor.clear();
    pushBody(flat, state.own);
    for (const CloudState& b : state.storms) pushBody(flat, b);
    for (const CloudState& b : state.rainclouds) pushBody(flat, b);
    flat.maxSpeed = state.maxSpeed;
    flat.minDistance = state.minDistance;
    flat.won = state.won;
    flat.lost = state.lost;
}

// Writes the contiguous form back into a state, reusing its list nodes.
// Only simulateInPlace calls it, so the header does not declare it; it keeps
// external linkage all the same, since in an unnamed namespace GCC folds it
// into simulateInPlace and lays out flatten and fillList anew, with a few
// more instructions per simulation (Simulate500/Fast, under callgrind).
void unflatten(const FlatWorld& flat, WorldState& state) {
    NIMBRO_ASSERT(flat.x.size() >= 1 + flat.storms, "the own storm and the storms are all there");
    state.tick = flat.tick;
    state.own = bodyAt(flat, 0);
    fillList(state.storms, flat, 1, 1 + flat.storms);
    fillList(state.rainclouds, flat, 1 + flat.storms, flat.x.size());
    state.maxSpeed = flat.maxSpeed;
    state.minDistance = flat.minDistance;
    state.won = flat.won;
    state.lost = flat.lost;
}

void appendRaincloud(FlatWorld& state, const CloudState& cloud) {
    pushBody(state, cloud);
}

void simulateFlat(FlatWorld& state, int32_t n) {
    const int64_t end = static_cast<int64_t>(state.tick) + n;
    if (end > simulationHorizon) {
        const int64_t cut = static_cast<int64_t>(simulationHorizon) - state.tick;
        n = cut < INT32_MIN ? INT32_MIN : static_cast<int32_t>(cut);
    }
    int32_t s = stepSize(state);
    while (n > s) {
        advance(state, s);
        n -= s;
        s = stepSize(state);
    }
    advance(state, n);
}

void simulateInPlace(WorldState& state, int32_t n) {
    static FlatWorld flat;
    flatten(state, flat);
    simulateFlat(flat, n);
    unflatten(flat, state);
}

WorldState simulate(const WorldState& state, int32_t n) {
    WorldState result = state;
    simulateInPlace(result, n);
    return result;
}

}  // namespace nimbro
