// The fields in which two strategy records differ, by their code names, so
// that a test can say what a tuning round changed without restating values.
#pragma once

#include <string>
#include <vector>

#include "planner/strategy.h"
#include "planner/strategy_fields.h"

namespace nimbro {

using FieldNames = std::vector<std::string>;

// In declaration order (the name by its text).
inline FieldNames differingFields(const Strategy& a, const Strategy& b) {
    FieldNames names;
    forEachStrategyField([&](const char* name, auto field) {
        if (!(a.*field == b.*field)) names.push_back(name);
    });
    return names;
}

}  // namespace nimbro
