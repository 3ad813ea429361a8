// Every field of Strategy by its code name, in declaration order: the one
// list that strategy files (control/strategy_file.h) read and write and that
// tests use to say in which fields two records differ. A field added to
// Strategy goes here too; the check below counts the record's fields.
#pragma once

#include <cstddef>
#include <type_traits>

#include "planner/strategy.h"

namespace nimbro {

// Calls f(name, member) for every field, member a pointer to the member
// (record.*member is the field).
template <typename F>
constexpr void forEachStrategyField(F&& f) {
    f("playerName", &Strategy::playerName);
    f("populationSize", &Strategy::populationSize);
    f("planningBudget", &Strategy::planningBudget);
    f("windLength", &Strategy::windLength);
    f("delayMask", &Strategy::delayMask);
    f("laterDelayOffset", &Strategy::laterDelayOffset);
    f("continueChance", &Strategy::continueChance);
    f("minRandomCommands", &Strategy::minRandomCommands);
    f("windStormShare", &Strategy::windStormShare);
    f("lostCost", &Strategy::lostCost);
    f("lossDelayWeight", &Strategy::lossDelayWeight);
    f("wonBase", &Strategy::wonBase);
    f("openBase", &Strategy::openBase);
    f("speedWeight", &Strategy::speedWeight);
    f("ownVaporWeight", &Strategy::ownVaporWeight);
    f("stormVaporWeight", &Strategy::stormVaporWeight);
    f("stormGrowth", &Strategy::stormGrowth);
    f("tailTicks", &Strategy::tailTicks);
    f("rescoreOnResync", &Strategy::rescoreOnResync);
    f("playUntilClosed", &Strategy::playUntilClosed);
    f("holdUnblowableWinds", &Strategy::holdUnblowableWinds);
    f("steeringStorms", &Strategy::steeringStorms);
    f("steerScale", &Strategy::steerScale);
    f("chaseSlack", &Strategy::chaseSlack);
    f("chaseSpeedScale", &Strategy::chaseSpeedScale);
    f("steerMemoryTicks", &Strategy::steerMemoryTicks);
    f("stormVaporMargin", &Strategy::stormVaporMargin);
    f("deleteChance", &Strategy::deleteChance);
    f("insertPerMissing", &Strategy::insertPerMissing);
    f("insertLeast", &Strategy::insertLeast);
    f("insertFullLength", &Strategy::insertFullLength);
    f("timingBand", &Strategy::timingBand);
    f("jitterBand", &Strategy::jitterBand);
    f("rotationBand", &Strategy::rotationBand);
    f("shrinkBand", &Strategy::shrinkBand);
    f("timingMask", &Strategy::timingMask);
    f("timingBack", &Strategy::timingBack);
    f("minFirstDelay", &Strategy::minFirstDelay);
    f("minLaterDelay", &Strategy::minLaterDelay);
    f("jitter", &Strategy::jitter);
    f("rotation", &Strategy::rotation);
    f("shrinkTop", &Strategy::shrinkTop);
    f("shrinkScale", &Strategy::shrinkScale);
}

namespace strategy_detail {

// Converts to any field's type, so that T{AnyField{}, ...} initialises as
// many fields of an aggregate T as it has arguments.
struct AnyField {
    template <typename T>
    operator T() const;  // only named in unevaluated operands
};

// The number of fields of the aggregate T: the most arguments a braced
// initialisation of T takes. Exact for a struct of plain members without
// bases or arrays (an array would take one argument per element), which
// Strategy is; padding does not count.
template <typename T, typename... Fields>
constexpr size_t aggregateFieldCount() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return aggregateFieldCount<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}

// Whether two pointers to members name the same field.
template <typename A, typename B>
constexpr bool sameField(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

// The number of entries of the list, 0 when a field is listed twice.
constexpr size_t listedStrategyFields() {
    size_t n = 0;
    bool twice = false;
    forEachStrategyField([&](const char*, auto member) {
        size_t k = 0;
        forEachStrategyField([&](const char*, auto earlier) {
            twice = twice || (k < n && sameField(earlier, member));
            ++k;
        });
        ++n;
    });
    return twice ? 0 : n;
}

}  // namespace strategy_detail

// Every field listed once and as many entries as Strategy has fields: a
// field added to Strategy and not to the list stops the build, even where
// padding leaves the record's size alone (one removed from Strategy and left
// in the list does not compile).
static_assert(strategy_detail::listedStrategyFields() == strategy_detail::aggregateFieldCount<Strategy>(),
              "a field was added to or removed from Strategy: update forEachStrategyField");

}  // namespace nimbro
