// The one shorthand for a body in the tests.
#pragma once

#include "model/world.h"

namespace nimbro {

inline CloudState body(float x, float y, float vx, float vy, float vapor) {
    return CloudState{x, y, vx, vy, vapor};
}

}  // namespace nimbro
