// Test hook of the pseudo-random generator, for tests only: the bot never
// includes it. Kept out of platform/rng.h so that no program code can script
// the generator by accident.
#pragma once

#include <cstddef>
#include <vector>

namespace nimbro {

// The following calls of nextRandom return these values, in this order,
// before the generator takes over again. Values are returned as given, so
// tests can also feed values outside 0..kRandomMax.
void scriptRandom(const std::vector<int>& values);

// Number of scripted values not yet consumed.
size_t scriptedRandomLeft();

}  // namespace nimbro
