// The one shorthand for a body in the tests, and the one comparison of two.
#pragma once

#include <gtest/gtest.h>

#include "model/world.h"

namespace nimbro {

inline CloudState body(float x, float y, float vx, float vy, float vapor) {
    return CloudState{x, y, vx, vy, vapor};
}

// Every field of the body as wanted, exactly.
inline void expectBody(const CloudState& got, const CloudState& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.vx, want.vx);
    EXPECT_EQ(got.vy, want.vy);
    EXPECT_EQ(got.vapor, want.vapor);
}

}  // namespace nimbro
