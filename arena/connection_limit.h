// The arena's connection limit (a header of its own: options and listener use it).
#pragma once

namespace arena {

// Client connections open at once, at most; the listener turns away more.
inline constexpr int kMaxConnections = 64;

}  // namespace arena
