/*
 * Covers NIMBRO_ASSERT in both kinds of build, with kAssertsActive telling which outcome to
 * expect.
 */
#include "platform/invariant.h"

#include <gtest/gtest.h>

namespace nimbro {

TEST(Invariant, AFailedCheckAbortsNamingTheConditionAndWhy) {
    if (!kAssertsActive) GTEST_SKIP() << "checks are compiled out of this build";
    // The pattern is a regular expression, hence the escaped plus and parentheses.
    EXPECT_DEATH(NIMBRO_ASSERT(1 + 1 == 3, "arithmetic"), "invariant failed: 1 \\+ 1 == 3 \\(arithmetic\\)");
}

TEST(Invariant, TheConditionIsEvaluatedOnlyInCheckingBuilds) {
    int evaluated = 0;
    NIMBRO_ASSERT(++evaluated == 1, "counted once");
    EXPECT_EQ(evaluated, kAssertsActive ? 1 : 0);
}

}  // namespace nimbro
