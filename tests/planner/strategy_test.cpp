// The standard planner's behaviour where its strategy differs from the
// tuned one: it plays under its own name, and its winds keep their full
// length whatever the storm can blow. The constants themselves are pinned by
// the golden values of the simulation, planner and differential tests.
// Also the check of a record before it is played, and its choice at run time.
#include "planner/strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

#include "planner/mutation.h"
#include "planner/population.h"
#include "planner_fixture.h"
#include "record_fields.h"

namespace nimbro {

namespace {

using StandardPlanner = PlannerTest;

}  // namespace

TEST_F(StandardPlanner, PlaysTheStandardStrategyUnderItsOwnName) {
    // The record played until a program chooses another.
    EXPECT_TRUE(activeStrategy() == kStandardStrategy);
    EXPECT_STREQ(activeStrategy().playerName, "NIMBRO");
    // Results tell the two variants apart by the name sent in NAME.
    EXPECT_STRNE(kStandardStrategy.playerName, kTunedStrategy.playerName);
}

TEST_F(StandardPlanner, RandomWindsKeepTheirLengthWhateverTheStormCanBlow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float vapor : {0.5f, 10.0f, 60.0f, 1000.0f, nan}) {
        SCOPED_TRACE(vapor);
        predictedWorld = restingWorld();
        predictedWorld.own.vapor = vapor;
        for (int i = 0; i < 100; ++i) {
            for (const WindCommand& c : randomPlan().commands) {
                EXPECT_NEAR(lengthOf(c), kStandardStrategy.windLength, 1e-4f);
            }
        }
    }
}

TEST_F(StandardPlanner, MutationDoesNotCutLongWindsToTheStorm) {
    // A storm of 60 can blow at most 30; the tuned planner would cut the
    // winds to 6. Kept, timed or rotated, a wind of 100 stays 100 long.
    predictedWorld = restingWorld();
    predictedWorld.own.vapor = 60.0f;
    int fullLength = 0;
    for (int i = 0; i < 300; ++i) {
        WindPlan plan = planOf({command(10, 100.0f, 0.0f), command(40, -60.0f, 80.0f)});
        mutatePlan(plan);
        for (const WindCommand& c : plan.commands) fullLength += std::fabs(lengthOf(c) - 100.0f) < 1e-3f;
    }
    EXPECT_GT(fullLength, 100);  // most of them, where the tuned planner leaves none
}

// The first tuning round's strategy, kept for A/B matches, is the standard
// one with its two changes (and its own name) and nothing else: speed
// weighs less, and random winds are bounded by the storm's vapor.
TEST(FirstTunedStrategy, IsTheStandardOneWithTheFirstRoundsChanges) {
    const Strategy& first = kFirstTunedStrategy;
    EXPECT_STREQ(first.playerName, "NIMBRO-TUNED-1");
    EXPECT_EQ(differingFields(kStandardStrategy, first), (FieldNames{"playerName", "windStormShare", "speedWeight"}));
    EXPECT_LT(first.speedWeight, kStandardStrategy.speedWeight);
    EXPECT_GT(first.windStormShare, 0.0f);  // the rule on
}

// The list of fields that strategy files read and write and that these
// tests compare is complete: every field once, in declaration order, and
// each entry is a field the record's comparison sees.
TEST(StrategyFields, ListEveryFieldOnceInDeclarationOrder) {
    const Strategy s = kStandardStrategy;
    std::ptrdiff_t last = -1;  // the previous field's offset in the record
    size_t listed = 0;
    forEachStrategyField([&](const char* name, auto field) {
        SCOPED_TRACE(name);
        const std::ptrdiff_t at = reinterpret_cast<const char*>(&(s.*field)) - reinterpret_cast<const char*>(&s);
        EXPECT_LT(last, at);
        last = at;
        ++listed;
        Strategy changed = s;
        using T = std::remove_cvref_t<decltype(s.*field)>;
        if constexpr (std::is_same_v<T, PlayerName>) {
            changed.*field = "OTHER";
        } else if constexpr (std::is_same_v<T, bool>) {
            changed.*field = !(s.*field);
        } else {
            changed.*field = s.*field + T{1};
        }
        EXPECT_EQ(differingFields(s, changed), FieldNames{name});
    });
    EXPECT_EQ(listed, strategy_detail::aggregateFieldCount<Strategy>());
}

// The field count the check above compares with: the fields of a plain
// struct, padding or not, where its size would miss a field.
TEST(StrategyFields, TheFieldCountSeesAFieldThePaddingAbsorbs) {
    struct Two {
        double a;
        bool b;
    };
    struct Three {
        double a;
        bool b;
        bool c;
    };
    static_assert(sizeof(Two) == sizeof(Three));
    EXPECT_EQ(strategy_detail::aggregateFieldCount<Two>(), 2u);
    EXPECT_EQ(strategy_detail::aggregateFieldCount<Three>(), 3u);
}

// The build makes one bot per entry of kBuiltInStrategies, reading their
// names from strategy.h's text: the reading finds every entry, in order.
TEST(BuiltInStrategies, TheBuildReadsEveryShippedBot) {
    std::string listed;
    for (const BuiltInStrategy& b : kBuiltInStrategies) listed += std::string(listed.empty() ? "" : ",") + b.bot;
    EXPECT_EQ(listed, NIMBRO_SHIPPED_BOTS);
}

// Records compare field by field, the name by its text wherever it is
// stored (a record read from a file, or copied in another translation unit).
TEST(StrategyRecord, ComparesTheNameByItsText) {
    std::string name = kTunedStrategy.playerName.text;
    Strategy copy = kTunedStrategy;
    copy.playerName = name.c_str();
    EXPECT_TRUE(copy == kTunedStrategy);
    name[0] = 'X';
    EXPECT_FALSE(copy == kTunedStrategy);
    copy.playerName = nullptr;
    EXPECT_FALSE(copy == kTunedStrategy);
    copy = kTunedStrategy;
    copy.tailTicks += 1;
    EXPECT_FALSE(copy == kTunedStrategy);
}

// Every rule of the check, broken one at a time on the standard record: the
// record is refused with the field named, and never becomes the one played.
TEST_F(StandardPlanner, RecordsThatBreakARuleAreRefusedWithTheFieldNamed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string longName(kPlayerNameCapacity + 1, 'N');
    struct Case {
        const char* field;
        void (*change)(Strategy&);
    };
    static std::string nameStorage;
    nameStorage = longName;
    static float badFloat;
    const Case cases[] = {
        {"playerName", [](Strategy& s) { s.playerName = nullptr; }},
        {"playerName", [](Strategy& s) { s.playerName = ""; }},
        {"playerName", [](Strategy& s) { s.playerName = "TAB\tNAME"; }},
        {"playerName", [](Strategy& s) { s.playerName = "N\xc3\xa4ME"; }},  // not ASCII
        {"playerName", [](Strategy& s) { s.playerName = nameStorage.c_str(); }},
        {"populationSize", [](Strategy& s) { s.populationSize = 0; }},
        {"populationSize", [](Strategy& s) { s.populationSize = -3; }},
        {"populationSize", [](Strategy& s) { s.populationSize = kPopulationCapacity + 1; }},
        {"planningBudget", [](Strategy& s) { s.planningBudget = 0.0; }},
        {"planningBudget", [](Strategy& s) { s.planningBudget = std::nan(""); }},
        {"windLength", [](Strategy& s) { s.windLength = -1.0f; }},
        {"windLength", [](Strategy& s) { s.windLength = badFloat; }},
        {"delayMask", [](Strategy& s) { s.delayMask = 0x80000000u; }},
        {"laterDelayOffset", [](Strategy& s) { s.laterDelayOffset = -1; }},
        {"continueChance", [](Strategy& s) { s.continueChance = 1.0f; }},  // a random plan would never end
        {"minRandomCommands", [](Strategy& s) { s.minRandomCommands = 101; }},
        {"windStormShare", [](Strategy& s) { s.windStormShare = 0.6f; }},
        {"lostCost", [](Strategy& s) { s.lostCost = -1.0f; }},  // a negative cost reads as not evaluated
        {"openBase", [](Strategy& s) { s.openBase = badFloat; }},
        {"speedWeight", [](Strategy& s) { s.speedWeight = -1; }},
        {"speedWeight", [](Strategy& s) { s.speedWeight = int64_t{1} << 40; }},  // m x weight could overflow
        {"stormGrowth", [](Strategy& s) { s.stormGrowth = -0.1; }},
        {"tailTicks", [](Strategy& s) { s.tailTicks = -1; }},
        {"deleteChance", [](Strategy& s) { s.deleteChance = 1.5f; }},
        {"insertFullLength", [](Strategy& s) { s.insertFullLength = 1000; }},
        {"jitterBand", [](Strategy& s) { s.jitterBand = 0.1f; }},  // below timingBand 0.2
        {"shrinkBand", [](Strategy& s) { s.shrinkBand = 0.5f; }},  // below rotationBand 0.6
        {"timingMask", [](Strategy& s) { s.timingMask = -1; }},
        {"minFirstDelay", [](Strategy& s) { s.minFirstDelay = -16; }},  // a command in the past
        {"jitter", [](Strategy& s) { s.jitter = badFloat; }},
        {"rotation", [](Strategy& s) { s.rotation = 4.0f; }},
        {"shrinkScale", [](Strategy& s) { s.shrinkScale = -0.5f; }},
    };
    for (float bad : {nan, inf}) {
        badFloat = bad;
        for (const Case& c : cases) {
            Strategy s = kStandardStrategy;
            c.change(s);
            SCOPED_TRACE(testing::Message() << c.field << " (bad float " << bad << ")");
            const StrategyFault fault = strategyFault(s);
            ASSERT_NE(fault.field, nullptr);
            EXPECT_STREQ(fault.field, c.field);
            EXPECT_NE(std::strlen(fault.rule), 0u);
            EXPECT_FALSE(useStrategy(s));
            EXPECT_TRUE(activeStrategy() == kStandardStrategy);
        }
    }
}

// Each field's rule as a record that breaks it reads: the words are made
// from the bounds' table, and a file's reader and the tools' tests match
// them as text. Every field but the rules has one.
TEST(StrategyBounds, EveryFieldsRuleIsWordedFromItsBounds) {
    const std::map<std::string, std::string> rules = {
        {"playerName", "must be 1 to 32 printable ASCII characters"},
        {"populationSize", "must be 1 to 256 plans"},
        {"planningBudget", "must be 0.001 to 1 seconds"},
        {"windLength", "must be 0 to 1e6"},
        {"delayMask", "must be 0 to 65535"},
        {"laterDelayOffset", "must be 0 to 65535"},
        {"continueChance", "must be 0 to 0.99"},
        {"minRandomCommands", "must be 0 to 100"},
        {"windStormShare", "must be 0 to 0.5"},
        {"lostCost", "must be 0 to 1e9"},
        {"lossDelayWeight", "must be 0 to 1e6"},
        {"wonBase", "must be 0 to 1e9"},
        {"openBase", "must be -1e9 to 1e9"},
        {"speedWeight", "must be 0 to 1000000"},
        {"ownVaporWeight", "must be 0 to 1e6"},
        {"stormVaporWeight", "must be 0 to 1e6"},
        {"stormGrowth", "must be 0 to 1"},
        {"tailTicks", "must be 0 to 100000"},
        {"steerScale", "must be 0 to 1000"},
        {"chaseSlack", "must be 0.001 to 1e6"},
        {"chaseSpeedScale", "must be 0 to 1000"},
        {"steerMemoryTicks", "must be 1 to 100000"},
        {"stormVaporMargin", "must be 0 to 10"},
        {"stormSpeedMargin", "must be 0 to 1"},
        {"deleteChance", "must be 0 to 1"},
        {"insertPerMissing", "must be 0 to 1"},
        {"insertLeast", "must be 0 to 1"},
        {"insertFullLength", "must be 0 to 100"},
        {"timingBand", "must be 0 to 1"},
        {"jitterBand", "must be timingBand to 1"},
        {"rotationBand", "must be jitterBand to 1"},
        {"shrinkBand", "must be rotationBand to 1"},
        {"timingMask", "must be 0 to 65535"},
        {"timingBack", "must be 0 to 65535"},
        {"minFirstDelay", "must be 0 to 65535"},
        {"minLaterDelay", "must be 0 to 65535"},
        {"jitter", "must be 0 to 1e6"},
        {"rotation", "must be 0 to 3.1416 radians"},
        {"shrinkTop", "must be 0 to 1e6"},
        {"shrinkScale", "must be 0 to 1e6"},
    };
    size_t bounded = 0;
    forEachStrategyField([&](const char* name, auto field) {
        SCOPED_TRACE(name);
        using T = std::remove_cvref_t<decltype(kStandardStrategy.*field)>;
        if constexpr (std::is_same_v<T, bool>) {
            EXPECT_EQ(strategyRule(name), nullptr);
        } else {
            // Out of every field's bounds: an empty name, NaN, the type's largest whole number.
            Strategy s = kStandardStrategy;
            if constexpr (std::is_same_v<T, PlayerName>) {
                s.*field = "";
            } else if constexpr (std::is_floating_point_v<T>) {
                s.*field = std::numeric_limits<T>::quiet_NaN();
            } else {
                s.*field = std::numeric_limits<T>::max();
            }
            const StrategyFault fault = strategyFault(s);
            ASSERT_NE(fault.field, nullptr);
            EXPECT_STREQ(fault.field, name);
            ASSERT_EQ(rules.count(name), 1u);
            EXPECT_EQ(fault.rule, rules.at(name));
            ASSERT_NE(strategyRule(name), nullptr);
            EXPECT_EQ(strategyRule(name), rules.at(name));
            ++bounded;
        }
    });
    EXPECT_EQ(bounded, rules.size());
    EXPECT_EQ(strategyRule("base"), nullptr);
}

// The bounds' numbers as the rules write them: the shortest decimal that
// reads back, whole numbers in full and the exponent form from 1e6 up and
// below 1e-4, as %g would but for the exponent's digits.
TEST(StrategyBounds, NumbersAreWrittenAsTheShortestDecimal) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},         {1.0, "1"},         {-1e9, "-1e9"},   {1000.0, "1000"},   {999999.0, "999999"},
        {1e6, "1e6"},       {1.25e7, "1.25e7"}, {0.001, "0.001"}, {0.0001, "0.0001"}, {1.5e-5, "1.5e-5"},
        {12.5, "12.5"},     {3.1416, "3.1416"}, {0.99, "0.99"},   {0.1, "0.1"},       {123456.0, "123456"},
        {100.25, "100.25"}, {-0.5, "-0.5"},
    };
    for (const auto& c : cases) {
        strategy_detail::RuleText rule;
        strategy_detail::addDecimal(rule, c.value);
        EXPECT_TRUE(rule.written) << c.text;
        EXPECT_STREQ(rule.text, c.text);
    }
    // No decimal of six digits or fewer reads as these: refused, so that the
    // build stops at a bound that could not be written.
    for (const double value : {1.0 / 3.0, 1234567.0, 1e20, std::numeric_limits<double>::quiet_NaN()}) {
        strategy_detail::RuleText rule;
        strategy_detail::addDecimal(rule, value);
        EXPECT_FALSE(rule.written) << value;
    }
}

TEST_F(StandardPlanner, RecordsAtTheEdgesOfTheRulesArePlayed) {
    const std::string longest(kPlayerNameCapacity, '~');
    Strategy s = kStandardStrategy;
    s.playerName = longest.c_str();
    s.populationSize = kPopulationCapacity;
    s.continueChance = 0.0f;
    s.minRandomCommands = 1;
    s.windStormShare = 0.5f;
    s.timingBand = s.jitterBand = s.rotationBand = s.shrinkBand = 1.0f;  // bands may be empty
    s.speedWeight = 0;
    ASSERT_EQ(strategyFault(s).field, nullptr) << strategyFault(s).field;
    ASSERT_TRUE(useStrategy(s));
    EXPECT_TRUE(activeStrategy() == s);
    // The planner reads the record chosen: a population of the capacity.
    predictedWorld = restingWorld();
    Population population;
    seedPopulation(population);
    EXPECT_EQ(population.plans.size(), static_cast<size_t>(kPopulationCapacity));
    for (const WindPlan& plan : population.plans) EXPECT_EQ(plan.commands.size(), 1u);
}

}  // namespace nimbro
