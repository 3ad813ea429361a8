#include "planner/strategy.h"

namespace nimbro {

namespace strategy_detail {

// Constant-initialised, so that it holds the standard record before any
// code runs, whatever the order in which globals are constructed.
constinit Strategy active = kStandardStrategy;

}  // namespace strategy_detail

bool useStrategy(const Strategy& strategy) {
    if (strategyFault(strategy).field != nullptr) {
        return false;
    }
    strategy_detail::active = strategy;
    return true;
}

}  // namespace nimbro
