// Real time in whole milliseconds since process start, from a monotonic
// clock: the blocking waits for the server must count, so processor time
// does not qualify.
#pragma once

#include <cstdint>

namespace nimbro {

int32_t clockMillis();

}  // namespace nimbro
