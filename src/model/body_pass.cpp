#include "model/body_pass.h"

#include <algorithm>
#include <cmath>

#include "model/field.h"
#include "model/lanes.h"
#include "model/merge_pass.h"

namespace nimbro {

namespace {

constexpr double kRestitution = 0.6;  // double on purpose: the wall terms are formed in double

float reflect(float limit, float over) {
    return static_cast<float>(static_cast<double>(limit) - kRestitution * static_cast<double>(over));
}

float bounceVelocity(float v) {
    return static_cast<float>(-kRestitution * static_cast<double>(v));
}

// The four walls for one drifted body of radius r, each test seeing the
// results of the ones before it.
void walls(float& x, float& y, float& vx, float& vy, float r) {
    if (x < r) {
        x = reflect(r, x - r);
        vx = bounceVelocity(vx);
    }
    if (y < r) {
        y = reflect(r, y - r);
        vy = bounceVelocity(vy);
    }
    const float right = kFieldWidth - r;
    if (x > right) {
        x = reflect(right, x - right);
        vx = bounceVelocity(vx);
    }
    const float bottom = kFieldHeight - r;
    if (y > bottom) {
        y = reflect(bottom, y - bottom);
        vy = bounceVelocity(vy);
    }
}

// One body, as the model moves it; the maxima are raised by its speed and radius.
inline void moveOne(BodyPass& b, size_t i, float& maxSpeed2, float& maxRadius) {
    const float r = std::sqrt(b.vapor[i]);
    float x = b.x[i] + b.vx[i] * b.kp;
    float y = b.y[i] + b.vy[i] * b.kp;
    float vx = b.vx[i] * b.kv;
    float vy = b.vy[i] * b.kv;
    walls(x, y, vx, vy, r);
    b.x[i] = x;
    b.y[i] = y;
    b.vx[i] = vx;
    b.vy[i] = vy;
    b.radius[i] = r;
    b.px[i] = x;
    b.py[i] = y;
    const float speed2 = vx * vx + vy * vy;
    if (speed2 > maxSpeed2) maxSpeed2 = speed2;  // NaN is skipped
    if (r >= 0.0f) maxRadius = std::max(maxRadius, r);
}

// Bodies [from, count) one at a time.
void moveScalar(BodyPass& b, size_t from) {
    for (size_t i = from; i < b.count; ++i) moveOne(b, i, b.maxSpeed2, b.maxRadius);
}

AfterPass afterScalar(const float* vapor, size_t from, size_t count, float total, AfterPass a) {
    for (size_t i = from; i < count; ++i) {
        if (2.0f * vapor[i] > total) a.anyAboveHalf = true;
        if (a.firstGone == count && i >= 1 && !(vapor[i] >= 1.0f)) a.firstGone = i;
    }
    return a;
}

#ifdef NIMBRO_X86

// Whole blocks of bodies, then the rest one at a time. The drift, the
// radius and the wall tests run on every lane, and a block whose lanes all
// pass them is stored as it stands. The few bodies that cross a wall, or
// whose new position is NaN, are moved again one at a time from their old
// values: the walls reflect in double, and a sum of two NaNs (a NaN position
// plus inf x 0 in a step of no ticks) takes its sign from whichever operand
// the compiled code puts first, which the scalar code fixes and a vector
// sum does not. A body no test selects is left alone by all four walls: the
// later tests see unchanged values. The largest squared speed and radius
// are maxima of the same values the scalar loop compares (none is -0, NaN
// drops out), so their lanes reduce to the same results.
template <class L>
inline size_t moveLanes(BodyPass& b, size_t from) {
    using V = typename L::V;
    const V kp = L::set1(b.kp);
    const V kv = L::set1(b.kv);
    const V width = L::set1(kFieldWidth);
    const V height = L::set1(kFieldHeight);
    V speed2Max = L::set1(0.0f);
    V radiusMax = L::set1(0.0f);
    float speed2Odd = 0.0f;  // the maxima of the bodies moved one at a time
    float radiusOdd = 0.0f;
    size_t i = from;
    for (; i + L::kWidth <= b.count; i += L::kWidth) {
        const V r = L::sqrt(L::load(b.vapor + i));
        const V x0 = L::load(b.x + i);
        const V y0 = L::load(b.y + i);
        const V vx0 = L::load(b.vx + i);
        const V vy0 = L::load(b.vy + i);
        const V x = L::add(x0, L::mul(vx0, kp));
        const V y = L::add(y0, L::mul(vy0, kp));
        const V vx = L::mul(vx0, kv);
        const V vy = L::mul(vy0, kv);
        const V odd = L::either(L::either(L::either(L::less(x, r), L::less(y, r)),
                                          L::either(L::greater(x, L::sub(width, r)), L::greater(y, L::sub(height, r)))),
                                L::either(L::unordered(x, x), L::unordered(y, y)));
        const unsigned m = L::mask(odd);
        if (m == 0) {
            L::store(b.radius + i, r);
            L::store(b.x + i, x);
            L::store(b.y + i, y);
            L::store(b.px + i, x);
            L::store(b.py + i, y);
            L::store(b.vx + i, vx);
            L::store(b.vy + i, vy);
            speed2Max = L::max(L::add(L::mul(vx, vx), L::mul(vy, vy)), speed2Max);
            radiusMax = L::max(r, radiusMax);
            continue;
        }
        // The selected lanes keep their old values in the arrays; the
        // others take the lanes' values.
        float lane[5][L::kWidth];
        L::store(lane[0], x);
        L::store(lane[1], y);
        L::store(lane[2], vx);
        L::store(lane[3], vy);
        L::store(lane[4], r);
        for (size_t k = 0; k < L::kWidth; ++k) {
            if ((m >> k) & 1u) {
                moveOne(b, i + k, speed2Odd, radiusOdd);
                continue;
            }
            b.x[i + k] = b.px[i + k] = lane[0][k];
            b.y[i + k] = b.py[i + k] = lane[1][k];
            b.vx[i + k] = lane[2][k];
            b.vy[i + k] = lane[3][k];
            b.radius[i + k] = lane[4][k];
            const float speed2 = lane[2][k] * lane[2][k] + lane[3][k] * lane[3][k];
            if (speed2 > speed2Odd) speed2Odd = speed2;
            if (lane[4][k] >= 0.0f) radiusOdd = std::max(radiusOdd, lane[4][k]);
        }
    }
    b.maxSpeed2 = std::max(std::max(b.maxSpeed2, speed2Odd), L::highest(speed2Max));
    b.maxRadius = std::max(std::max(b.maxRadius, radiusOdd), L::highest(radiusMax));
    return i;
}

template <class L>
inline size_t afterLanes(const float* vapor, size_t from, size_t count, float total, AfterPass& a) {
    using V = typename L::V;
    const V two = L::set1(2.0f);
    const V one = L::set1(1.0f);
    const V vtotal = L::set1(total);
    const unsigned all = (1u << L::kWidth) - 1;
    unsigned above = 0;
    size_t i = from;
    for (; i + L::kWidth <= count; i += L::kWidth) {
        const V v = L::load(vapor + i);
        above |= L::mask(L::greater(L::mul(two, v), vtotal));
        unsigned gone = ~L::mask(L::atLeast(v, one)) & all;
        if (i == 0) gone &= ~1u;  // the own storm stays whatever its vapor
        if (gone != 0 && a.firstGone == count) a.firstGone = i + static_cast<size_t>(__builtin_ctz(gone));
    }
    if (above != 0) a.anyAboveHalf = true;
    return i;
}

// The bodies after the last whole block of 8 go through a block of 4 when
// they are at least 4, then one at a time.
__attribute__((target("avx2"), flatten)) void moveAvx2(BodyPass& b) {
    moveScalar(b, moveLanes<Sse2Lanes>(b, moveLanes<Avx2Lanes>(b, 0)));
}

__attribute__((target("avx2"), flatten)) AfterPass afterAvx2(const float* vapor, size_t count, float total) {
    AfterPass a;
    a.firstGone = count;
    const size_t i = afterLanes<Sse2Lanes>(vapor, afterLanes<Avx2Lanes>(vapor, 0, count, total, a), count, total, a);
    return afterScalar(vapor, i, count, total, a);
}

void moveSse2(BodyPass& b) {
    moveScalar(b, moveLanes<Sse2Lanes>(b, 0));
}

AfterPass afterSse2(const float* vapor, size_t count, float total) {
    AfterPass a;
    a.firstGone = count;
    return afterScalar(vapor, afterLanes<Sse2Lanes>(vapor, 0, count, total, a), count, total, a);
}

#endif

}  // namespace

void moveBodies(BodyPass& pass) {
#ifdef NIMBRO_X86
    switch (activePairScan()) {
        case PairScan::Avx2: moveAvx2(pass); return;
        case PairScan::Sse2: moveSse2(pass); return;
        case PairScan::Scalar: break;
    }
#endif
    moveScalar(pass, 0);
}

AfterPass scanAfterPass(const float* vapor, size_t count, float total) {
#ifdef NIMBRO_X86
    switch (activePairScan()) {
        case PairScan::Avx2: return afterAvx2(vapor, count, total);
        case PairScan::Sse2: return afterSse2(vapor, count, total);
        case PairScan::Scalar: break;
    }
#endif
    AfterPass a;
    a.firstGone = count;
    return afterScalar(vapor, 0, count, total, a);
}

}  // namespace nimbro
