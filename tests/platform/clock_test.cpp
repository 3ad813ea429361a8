#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nimbro {

TEST(Clock, CountsRealTimeInMilliseconds) {
    const int32_t before = clockMillis();
    EXPECT_GE(before, 0);
    // A sleep uses no processor time, so a processor-time clock would stand still.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int32_t after = clockMillis();
    EXPECT_GE(after - before, 30);
}

}  // namespace nimbro
