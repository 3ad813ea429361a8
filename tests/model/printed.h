// Compares a float with a figure as printed: the value rounded to the
// printed number of decimals must give exactly the printed text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

inline std::string printedLike(double value, const std::string& printed) {
    const char* point = std::strchr(printed.c_str(), '.');
    const int decimals = point ? static_cast<int>(std::strlen(point + 1)) : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

#define EXPECT_PRINTS(value, printed) EXPECT_EQ(printedLike((value), (printed)), std::string(printed))
