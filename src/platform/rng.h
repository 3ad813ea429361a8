// The process-wide 15-bit pseudo-random generator that the planner draws
// from. It is our own linear congruential generator (the portable example of
// the C standard), so results do not depend on the C library's rand, whose
// range differs between platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr int kRandomMax = 32767;

// Seeds the generator; the control loop does it once at start-up.
void seedRandom(uint32_t seed);

// The next value, 0..kRandomMax (or the next scripted value, see below).
int nextRandom();

// Test hook: the following calls of nextRandom return these values, in this
// order, before the generator takes over again. Values are returned as given,
// so tests can also feed values outside 0..kRandomMax.
void scriptRandom(const std::vector<int>& values);

// Number of scripted values not yet consumed.
size_t scriptedRandomLeft();
