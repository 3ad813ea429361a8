/*
 * Pins the seeded random sequence, its repeatability and range, and the scripted values that are
 * served ahead of it.
 */
#include "platform/rng.h"
#include "platform/rng_testing.h"

#include <gtest/gtest.h>

namespace nimbro {

TEST(Random, FollowsThePortableGeneratorOfTheCStandard) {
    // The sequence of the C standard's example generator for seed 1.
    seedRandom(1);
    // From seed 1 the state becomes 1103515245 + 12345 = 1103527590; divided by 65536 that gives
    // 16838.
    const int expected[] = {16838, 5758, 10113, 17515, 31051};
    for (int e : expected) {
        EXPECT_EQ(nextRandom(), e);
    }
}

TEST(Random, SameSeedSameSequenceAndAlwaysFifteenBits) {
    seedRandom(12345);
    std::vector<int> first;
    for (int i = 0; i < 10000; ++i) {
        const int v = nextRandom();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, kRandomMax);
        first.push_back(v);
    }
    seedRandom(12345);
    for (int v : first) {
        ASSERT_EQ(nextRandom(), v);
    }
}

TEST(Random, ScriptedValuesComeFirstThenTheGeneratorResumes) {
    seedRandom(1);
    // 99999 does not fit in fifteen bits, so getting it back shows that scripted values are
    // returned unreduced.
    scriptRandom({0, 32767, 16384, 99999});
    EXPECT_EQ(scriptedRandomLeft(), 4u);
    EXPECT_EQ(nextRandom(), 0);
    EXPECT_EQ(nextRandom(), 32767);
    EXPECT_EQ(nextRandom(), 16384);
    EXPECT_EQ(nextRandom(), 99999);
    EXPECT_EQ(scriptedRandomLeft(), 0u);
    EXPECT_EQ(nextRandom(), 16838);  // the seeded sequence was not advanced by scripted values
}

}  // namespace nimbro
