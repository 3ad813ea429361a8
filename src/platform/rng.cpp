/*
 * Draws come from a queue of scripted values until it empties, then from a 32-bit congruential
 * state that scripted draws leave unchanged.
 */
#include "platform/rng.h"

#include <deque>
#include <vector>

#include "platform/rng_testing.h"

namespace nimbro {

namespace {

uint32_t state = 1;  // the C standard's default seed
std::deque<int> scripted;

}  // namespace

void seedRandom(uint32_t seed) {
    state = seed;
    // Leftover scripted values would otherwise precede the seeded sequence.
    scripted.clear();
}

int nextRandom() {
    if (!scripted.empty()) {
        const int value = scripted.front();
        scripted.pop_front();
        return value;
    }
    state = state * 1103515245u + 12345u;
    // Drops the short-period low 16 bits: seed 1 steps to 1103527590, giving 16838.
    return static_cast<int>((state / 65536u) % 32768u);
}

void scriptRandom(const std::vector<int>& values) {
    scripted.insert(scripted.end(), values.begin(), values.end());
}

size_t scriptedRandomLeft() {
    return scripted.size();
}

}  // namespace nimbro
