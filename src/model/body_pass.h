// Per-body work of one simulation step, before and after the merge pass,
// with the same instruction-set choice as the pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbro {

// Drift and walls of every body, in place, and what the pass needs of them.
struct BodyPass {
    float* x = nullptr;  // centres, changed in place
    float* y = nullptr;
    float* vx = nullptr;  // velocities, changed in place
    float* vy = nullptr;
    const float* vapor = nullptr;  // unchanged
    float* radius = nullptr;       // out: sqrt(vapor) per body
    float* px = nullptr;           // out: copies of the new centres for the pass
    float* py = nullptr;
    size_t count = 0;
    float kp = 0.0f;  // the step's drift factors
    float kv = 1.0f;
    float maxSpeed2 = 0.0f;  // out: largest squared speed after the walls (NaN skipped), at least 0
    float maxRadius = 0.0f;  // out: largest radius that is a number, at least 0
};

// Each body: x += vx kp, y += vy kp, vx *= kv, vy *= kv, then the four walls
// in order (left, top, right, bottom) with the radius sqrt(vapor), each
// reflecting with the factor 0.6 in double precision.
void moveBodies(BodyPass& pass);

// What the flags and the removal need after the pass: whether some body has
// 2 vapor > total, and the first body from index 1 on whose vapor is below
// 1 or NaN (count when none is).
struct AfterPass {
    bool anyAboveHalf = false;
    size_t firstGone = 0;
};
AfterPass scanAfterPass(const float* vapor, size_t count, float total);

}  // namespace nimbro
