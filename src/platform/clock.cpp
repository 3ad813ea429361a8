#include "platform/clock.h"

#include <chrono>

namespace nimbro {

namespace {

// Taken during static initialisation, before main runs.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

}  // namespace

int32_t clockMillis() {
    const auto elapsed = std::chrono::steady_clock::now() - processStart;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // int32 milliseconds last 24 days; wrap rather than overflow beyond that.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

}  // namespace nimbro
