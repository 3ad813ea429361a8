// The process-wide 15-bit pseudo-random generator that the planner draws
// from. It is our own linear congruential generator (the portable example of
// the C standard), so results do not depend on the C library's rand, whose
// range differs between platforms.
#pragma once

#include <cstdint>

namespace nimbro {

inline constexpr int kRandomMax = 32767;

// Seeds the generator; the control loop does it once at start-up.
void seedRandom(uint32_t seed);

// The next value, 0..kRandomMax (or the next value a test scripted, see
// platform/rng_testing.h).
int nextRandom();

}  // namespace nimbro
