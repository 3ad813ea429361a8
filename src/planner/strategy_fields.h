// Every field of Strategy by its code name, in declaration order: the one
// list that strategy files (control/strategy_file.h) read and write and that
// tests use to say in which fields two records differ. A field added to
// Strategy goes here too; the check below counts the record's fields.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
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
    f("oneWindPerTick", &Strategy::oneWindPerTick);
    f("steeringStorms", &Strategy::steeringStorms);
    f("steerScale", &Strategy::steerScale);
    f("chaseSlack", &Strategy::chaseSlack);
    f("chaseSpeedScale", &Strategy::chaseSpeedScale);
    f("steerMemoryTicks", &Strategy::steerMemoryTicks);
    f("stormVaporMargin", &Strategy::stormVaporMargin);
    f("stormSpeedMargin", &Strategy::stormSpeedMargin);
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

namespace strategy_detail {

// Whether the bounds' table has an entry for every field but the rules, in
// declaration order and under the field's own code name, and every entry's
// bounds are a range the field's type holds: whole numbers for an integer
// field, a lower bound not above the upper one, a lower bound that is a
// field naming one listed before.
constexpr bool boundsAreSound() {
    bool sound = true;
    size_t next = 0;  // the entry of the table the next bounded field must have
    forEachStrategyField([&](const char* fieldName, auto field) {
        using T = std::remove_cvref_t<decltype(Strategy{}.*field)>;
        size_t entry = 0;
        bool listed = false;
        forEachStrategyBound([&](const char* name, auto member, auto low, double high, auto...) {
            if (sameField(member, field)) {
                listed = true;
                sound = sound && entry == next && std::string_view(name) == fieldName;
                if constexpr (std::is_same_v<decltype(low), double>) {
                    sound = sound && low <= high;
                    if constexpr (std::is_integral_v<T>) {
                        constexpr double least = static_cast<double>(std::numeric_limits<T>::min());
                        constexpr double most = static_cast<double>(std::numeric_limits<T>::max());
                        sound = sound && low >= least && high < most &&
                                static_cast<double>(static_cast<T>(low)) == low &&
                                static_cast<double>(static_cast<T>(high)) == high;
                    }
                } else {
                    size_t lowEntry = 0;
                    bool earlier = false;
                    forEachStrategyBound([&](const char*, auto other, auto&&...) {
                        earlier = lowEntry < entry && sameField(other, low);
                        ++lowEntry;
                        return earlier;
                    });
                    sound = sound && earlier;
                }
            }
            ++entry;
            return listed;
        });
        // A rule (true or false) has nothing to bound; every other field has its entry.
        sound = sound && listed == !std::is_same_v<T, bool>;
        if (listed) ++next;
    });
    return sound && next == boundCount();
}

}  // namespace strategy_detail

// A field added to Strategy with a value to bound stops the build until the
// bounds' table has its entry.
static_assert(strategy_detail::boundsAreSound(),
              "forEachStrategyBound misses a field, lists one out of declaration order or under another name, or has "
              "bounds the field's type does not hold");

// The numeric fields a tuner may move, each with the range it moves in (in
// the field's own units; whole numbers for the integer fields): the one
// table tools/tune --spsa reads (through nimbro-lab --fields). The ranges lie
// well inside the record's rules (strategyFault) and around the values that
// play well; the mutation's bands get ranges that do not overlap, so that
// any values within them stay in ascending order. Left out: the player
// name and the rules (true or false), planningBudget (the planning cycle is
// tied to the server's tick rate, not a choice of play) and the two masks
// (a mask is only meaningful as a power of two less one).
template <typename F>
constexpr void forEachTunableField(F&& f) {
    f("populationSize", &Strategy::populationSize, 15.0, 70.0);
    f("windLength", &Strategy::windLength, 20.0, 300.0);
    f("laterDelayOffset", &Strategy::laterDelayOffset, 0.0, 128.0);
    f("continueChance", &Strategy::continueChance, 0.3, 0.9);
    f("minRandomCommands", &Strategy::minRandomCommands, 1.0, 10.0);
    f("windStormShare", &Strategy::windStormShare, 0.02, 0.4);
    f("lostCost", &Strategy::lostCost, 5000.0, 100000.0);
    f("lossDelayWeight", &Strategy::lossDelayWeight, 0.0, 10.0);
    f("wonBase", &Strategy::wonBase, 0.0, 10000.0);
    f("openBase", &Strategy::openBase, 5000.0, 60000.0);
    f("speedWeight", &Strategy::speedWeight, 0.0, 20.0);
    f("ownVaporWeight", &Strategy::ownVaporWeight, 0.2, 4.0);
    f("stormVaporWeight", &Strategy::stormVaporWeight, 0.2, 4.0);
    f("stormGrowth", &Strategy::stormGrowth, 0.0, 0.001);
    f("tailTicks", &Strategy::tailTicks, 50.0, 1000.0);
    f("steerScale", &Strategy::steerScale, 0.25, 4.0);
    f("chaseSlack", &Strategy::chaseSlack, 1.0, 100.0);
    f("chaseSpeedScale", &Strategy::chaseSpeedScale, 0.25, 4.0);
    f("steerMemoryTicks", &Strategy::steerMemoryTicks, 50.0, 2000.0);
    f("stormVaporMargin", &Strategy::stormVaporMargin, 0.0, 0.6);
    f("stormSpeedMargin", &Strategy::stormSpeedMargin, 0.0, 0.05);
    f("deleteChance", &Strategy::deleteChance, 0.0, 0.4);
    f("insertPerMissing", &Strategy::insertPerMissing, 0.0, 0.1);
    f("insertLeast", &Strategy::insertLeast, 0.0, 0.1);
    f("insertFullLength", &Strategy::insertFullLength, 2.0, 20.0);
    f("timingBand", &Strategy::timingBand, 0.05, 0.3);
    f("jitterBand", &Strategy::jitterBand, 0.3, 0.5);
    f("rotationBand", &Strategy::rotationBand, 0.5, 0.7);
    f("shrinkBand", &Strategy::shrinkBand, 0.7, 1.0);
    f("timingBack", &Strategy::timingBack, 0.0, 40.0);
    f("minFirstDelay", &Strategy::minFirstDelay, 0.0, 32.0);
    f("minLaterDelay", &Strategy::minLaterDelay, 0.0, 64.0);
    f("jitter", &Strategy::jitter, 2.0, 60.0);
    f("rotation", &Strategy::rotation, 0.05, 1.5);
    f("shrinkTop", &Strategy::shrinkTop, 1.0, 2.0);
    f("shrinkScale", &Strategy::shrinkScale, 0.2, 0.7);
}

namespace strategy_detail {

// The record with every tunable field at its low end (corner 0) or its high
// end (corner 1), the others as in base.
constexpr Strategy tunableCorner(const Strategy& base, int corner) {
    Strategy s = base;
    forEachTunableField([&](const char*, auto member, double low, double high) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        s.*member = static_cast<T>(corner == 0 ? low : high);
    });
    return s;
}

// Every entry names its field by the field's code name, every range is a true range of whole numbers for an integer field, and
// every field at either end, alone or with all the others at the same end,
// keeps every shipped record playable.
constexpr bool tunableRangesAreSound() {
    bool sound = true;
    for (const BuiltInStrategy& built : kBuiltInStrategies) {
        const Strategy& base = *built.strategy;
        for (int corner = 0; corner < 2; ++corner) {
            sound = sound && strategyFault(tunableCorner(base, corner)).field == nullptr;
        }
        forEachTunableField([&](const char* name, auto member, double low, double high) {
            using T = std::remove_reference_t<decltype(base.*member)>;
            sound = sound && low < high;
            // Listed under the field's own code name.
            bool named = false;
            forEachStrategyField([&](const char* fieldName, auto field) {
                named = named || (sameField(field, member) && std::string_view(fieldName) == name);
            });
            sound = sound && named;
            if constexpr (std::is_integral_v<T>) {
                sound = sound && static_cast<double>(static_cast<T>(low)) == low &&
                        static_cast<double>(static_cast<T>(high)) == high;
            }
            for (const double end : {low, high}) {
                Strategy s = base;
                s.*member = static_cast<T>(end);
                sound = sound && strategyFault(s).field == nullptr;
            }
        });
    }
    return sound;
}

}  // namespace strategy_detail

static_assert(strategy_detail::tunableRangesAreSound(),
              "a tunable field's range breaks the record's rules or is not a range: see forEachTunableField");

}  // namespace nimbro
