// Checks of the invariants the code relies on: active in builds without
// NDEBUG (Debug) and in sanitizer builds (NIMBRO_ASSERTS), free in Release,
// where the condition is not even evaluated. A failed check prints the
// condition and why it must hold to standard error and aborts: it is a
// fault in the program, never bad input, which the code handles itself.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace nimbro {

#if !defined(NDEBUG) || defined(NIMBRO_ASSERTS)
#define NIMBRO_ASSERTS_ACTIVE 1
inline constexpr bool kAssertsActive = true;
#else
inline constexpr bool kAssertsActive = false;
#endif

[[noreturn]] inline void invariantFailed(const char* condition, const char* why, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", file, line, condition, why);
    std::abort();
}

// NIMBRO_ASSERT(condition, why): why is a short text saying what relies on it.
#ifdef NIMBRO_ASSERTS_ACTIVE
#define NIMBRO_ASSERT(condition, why) \
    ((condition) ? static_cast<void>(0) : ::nimbro::invariantFailed(#condition, why, __FILE__, __LINE__))
#else
// Unevaluated, so that the names it uses still count as used.
#define NIMBRO_ASSERT(condition, why) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

}  // namespace nimbro
