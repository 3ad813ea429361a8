// The planner's strategy: every constant of the planner's search and scoring,
// and the few rules a variant may switch on, in one record. The variants are
// the standard strategy (the bot nimbro), the tuned one (nimbro-tuned) and
// the earlier rounds' tuned ones, kept for comparison (nimbro-tuned-1,
// nimbro-tuned-2); kBuiltInStrategies lists them. A program chooses its record once when it starts
// (useStrategy): each shipped bot plays its built-in record and takes no
// configuration, nimbro-lab plays one read from a file. The planner and the
// control loop read the chosen record through activeStrategy(), one code
// path for every variant. Probabilities are single-precision thresholds p
// that a uniform draw u passes when u < p.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

namespace nimbro {

// The name a strategy sends in NAME. Compared by its text: two copies of a
// record may hold two copies of the same string literal (translation units
// and sanitizer builds need not merge them).
struct PlayerName {
    const char* text = nullptr;

    constexpr PlayerName(const char* name) : text(name) {}  // implicit: s.playerName = "NAME"
    constexpr operator const char*() const { return text; }

    friend constexpr bool operator==(PlayerName a, PlayerName b) {
        if (a.text == nullptr || b.text == nullptr) return a.text == b.text;
        return std::string_view(a.text) == std::string_view(b.text);
    }
};

struct Strategy {
    // Identity.
    PlayerName playerName = "NIMBRO";  // name sent in NAME, so that results tell the variants apart

    // Population.
    int populationSize = 35;  // plans a population is seeded with; generations keep the size

    // Planning cycle.
    double planningBudget = 0.105;  // seconds of planning per cycle, from the clock before the last state request

    // Random plans and commands.
    float windLength = 100.0f;      // length of every random wind (vapor the storm would pay)
    uint32_t delayMask = 511u;      // random delays are (r + offset) AND this: 0..511 ticks
    int32_t laterDelayOffset = 32;  // offset of every random command but a plan's first (added before the mask)
    float continueChance = 0.6f;    // chance that a random plan of minRandomCommands or more grows by one more
    size_t minRandomCommands = 4;   // commands every random plan starts with

    // Rule: winds the storm can blow. When above 0, a random wind is no
    // longer than this share of the own storm's vapor in predictedWorld (and
    // than windLength), and a mutation leaves no wind longer than that.
    // A wind longer than half the storm's vapor has no effect at all.
    float windStormShare = 0.0f;  // 0: every random wind is windLength long and mutation leaves lengths alone

    // Evaluation: cost scale.
    float lostCost = 30000.0f;  // a predicted loss
    // A predicted loss after E ticks costs lostCost - this x E (not below 0),
    // so that of two lost plans the one that holds out longer ranks first.
    double lossDelayWeight = 0.0;  // 0: every predicted loss costs lostCost
    float wonBase = 1000.0f;       // a predicted win after E ticks costs E + this
    float openBase = 20000.0f;     // an open game costs this minus the merit h

    // Evaluation: merit h = A / E + ownVaporWeight x own vapor - stormVaporWeight x each storm's vapor,
    // with A growing per step of m ticks by speed x (m x speedWeight) + m x own vapor.
    int64_t speedWeight = 100;      // merit per tick per unit of own speed (integer product with m)
    double ownVaporWeight = 1.2;    // merit per unit of own vapor at the end
    double stormVaporWeight = 1.4;  // merit lost per unit of another storm's vapor at the end
    double stormGrowth = 0.000125;  // other storms' vapor grows by (1 + this x m) per step of m ticks
    int64_t tailTicks = 300;        // the tail after the last command lasts until its computed step lengths reach this

    // Rule: rescoring. When set, a resynchronisation that replaces the
    // prediction by the server's state forgets every plan's cost, so that the
    // next generation scores them all on the new prediction (without it they
    // are rescored only when the prediction's tick moved).
    bool rescoreOnResync = false;  // false: costs survive a replacement at the same tick

    // Rule: play until the server closes. When set, a won or lost flag in
    // the prediction does not end the run, since the prediction runs ahead of
    // the server and can be wrong: the bot plans and sends until the
    // connection closes (the server closes it when the game ends). A
    // resynchronisation then replaces a flagged prediction by the server's
    // state, which has not reached that end. The run also ends once the
    // server's state shows the own storm out (vapor 0): an out storm takes no
    // part in the game any more and its winds are refused.
    bool playUntilClosed = false;  // false: the run ends at the first flag in the prediction

    // Rule: hold back winds the storm cannot blow. When set, a planned wind
    // that the own storm cannot blow in the prediction when it is due (weaker
    // than 1 or stronger than half its vapor, which the server refuses as
    // well) is not sent; the prediction moves exactly as for a sent one. Such
    // winds come thick once the prediction has the storm absorbed or nearly
    // so, and the exchange only costs planning time.
    bool holdUnblowableWinds = false;  // false: every planned wind is sent

    // Rule: one wind per tick. When set, a planning pass whose loop has
    // fallen behind (several commands due at once, which the server would
    // all apply in the same tick, however far apart the plan put them) sends
    // only the first of them; each later one waits for a pass in which the
    // server's estimated tick has moved on since the last command sent. A
    // command of delay 0 still follows the one before it at once: the plan
    // itself puts both in the same tick.
    bool oneWindPerTick = false;  // false: every due command of a pass is sent in that pass

    // Rule: other storms steer. When set, the opponents' step of the
    // evaluation (planner/opponents.h) lets every other storm that the
    // server's states showed steering head for the smaller body that pays it
    // best, the own storm included, at the rate its winds had and the speed
    // it was seen at; without it the other storms drift and grow.
    bool steeringStorms = false;     // false: the other storms only drift and grow
    float steerScale = 1.0f;         // multiplies each storm's observed steering rate in the prediction
    float chaseSlack = 10.0f;        // field units added to a gap when a storm weighs a body: vapor / (gap + this)
    float chaseSpeedScale = 1.0f;    // a steering storm's cruising speed: this x the largest speed it was seen at
    int32_t steerMemoryTicks = 300;  // the observed steering's sums lose 1/this of their weight per tick
    // Other storms are taken this share larger than predicted when a plan's
    // evaluation starts (planner/opponents.h, startOpponents): a meeting won
    // by less is not counted on.
    double stormVaporMargin = 0.0;  // 0: the other storms' vapor as predicted
    // Each other storm's margin grows by this share per unit of its speed
    // towards the own storm (its velocity's component along the line from it
    // to the own storm, in field units per 10 ticks; 0 for a storm moving
    // away): one that closes in fast meets the own storm before the
    // prediction can correct it.
    double stormSpeedMargin = 0.0;  // 0: every storm's margin is stormVaporMargin

    // Mutation: change of length.
    float deleteChance = 0.1f;       // chance to delete one command (from a plan that has one)
    double insertPerMissing = 0.02;  // insertion chance per command a plan has fewer than insertFullLength
    float insertLeast = 0.02f;       // insertion chance of a plan of insertFullLength or more commands
    size_t insertFullLength = 8;     // plan length from which the insertion chance stops falling

    // Mutation: per-command bands of one uniform draw u (upper bounds; above the last, no change).
    float timingBand = 0.2f;    // u below: timing change
    float jitterBand = 0.4f;    // u below: jitter
    float rotationBand = 0.6f;  // u below: rotation
    float shrinkBand = 0.8f;    // u below: shrink

    // Mutation: size of each change.
    int timingMask = 63;         // timing change: delay + (r AND this) - timingBack
    int timingBack = 16;         // so the change spans -16 to +47 ticks
    int32_t minFirstDelay = 0;   // floor of a plan's first delay: no command lies in the past
    int32_t minLaterDelay = 16;  // floor of every later delay after a timing change
    float jitter = 20.0f;        // jitter: each component moves by up to this
    float rotation = 0.5f;       // rotation: angle up to this many radians either way
    float shrinkTop = 1.5f;      // shrink: factor (shrinkTop - u) x shrinkScale,
    float shrinkScale = 0.5f;    // which lies in (0.25, 0.75]

    // Field by field (the name by its text), so that tests can say in which
    // fields two strategies differ.
    friend bool operator==(const Strategy&, const Strategy&) = default;
};

// nimbro's strategy: the field defaults above.
inline constexpr Strategy kStandardStrategy{};

// The first tuning round's strategy, which nimbro-tuned played until the
// second round; the bot nimbro-tuned-1 plays it, so that a new tuned
// strategy can meet it in one game.
inline constexpr Strategy kFirstTunedStrategy = [] {
    Strategy s = kStandardStrategy;
    s.playerName = "NIMBRO-TUNED-1";
    // Speed weighs per tick as much as vapor does, far less than the
    // standard speedWeight: the storm no longer blows its vapor away to move
    // fast.
    s.speedWeight = 1;
    // Random winds of a tenth of the storm's vapor (at most windLength):
    // always blowable, even several in a row, and small enough to steer
    // finely.
    s.windStormShare = 0.1f;
    return s;
}();

// The second tuning round's strategy, which nimbro-tuned played until the
// third round; the bot nimbro-tuned-2 plays it. The first round's with two
// rules more.
inline constexpr Strategy kSecondTunedStrategy = [] {
    Strategy s = kFirstTunedStrategy;
    s.playerName = "NIMBRO-TUNED-2";
    // Plays on past a predicted end until the server closes: the prediction
    // runs ahead of the server and can be wrong (the second round's change).
    s.playUntilClosed = true;
    // Winds the server would refuse are not sent (they change nothing there).
    s.holdUnblowableWinds = true;
    return s;
}();

// The tuned strategy: the standard one with the changes that won A/B matches
// (docs/strategy.md has the search and the measured effect of each).
inline constexpr Strategy kTunedStrategy = [] {
    Strategy s = kSecondTunedStrategy;
    s.playerName = "NIMBRO-TUNED";
    // Other storms count a fifth larger than predicted when a plan is
    // scored: they eat rainclouds and the own storm pays for its winds, so a
    // meeting won by less is a gamble (the third round's change).
    s.stormVaporMargin = 0.2;
    return s;
}();

// The shipped bots by their executable's name and the record each plays:
// the one list that the build, nimbro-lab's bases and the tests read. A new
// shipped bot is one entry here. The build reads the bots' names from this
// text (src/planner/CMakeLists.txt): keep each entry on one line, as
// {"name", &record}.
struct BuiltInStrategy {
    const char* bot;           // executable name, as the build and the tools call it
    const Strategy* strategy;  // the record it plays
};
inline constexpr BuiltInStrategy kBuiltInStrategies[] = {
    {"nimbro", &kStandardStrategy},
    {"nimbro-tuned", &kTunedStrategy},
    {"nimbro-tuned-1", &kFirstTunedStrategy},
    {"nimbro-tuned-2", &kSecondTunedStrategy},
};

// The index in kBuiltInStrategies of the shipped bot of this name; the
// list's length when there is none.
constexpr size_t builtInIndex(std::string_view bot) {
    size_t i = 0;
    while (i < std::size(kBuiltInStrategies) && bot != kBuiltInStrategies[i].bot) ++i;
    return i;
}

// The built-in record of a shipped bot by the bot's name, or nullptr.
constexpr const Strategy* builtInStrategy(std::string_view bot) {
    const size_t i = builtInIndex(bot);
    return i < std::size(kBuiltInStrategies) ? kBuiltInStrategies[i].strategy : nullptr;
}

// Whether kBuiltInStrategies lists a shipped bot of this name, for checks
// when a program is built (by the index: GCC's sanitizer builds cannot
// compare a record's address with nullptr in a constant expression).
constexpr bool isBuiltInBot(std::string_view bot) {
    return builtInIndex(bot) < std::size(kBuiltInStrategies);
}

// The most plans a population may hold: the bound a record's populationSize
// is checked against.
inline constexpr int kPopulationCapacity = 256;

// The most characters of playerName: "NAME " and the name with its line end
// fit the bot's 64-byte line buffer with room to spare.
inline constexpr size_t kPlayerNameCapacity = 32;

// What is wrong with a record: the field's code name and the rule it breaks.
// field is nullptr for a record that can be played.
struct StrategyFault {
    const char* field = nullptr;
    const char* rule = nullptr;
};

namespace strategy_detail {

// Finite and within [low, high]: false for NaN and the infinities.
constexpr bool within(double value, double low, double high) {
    return value >= low && value <= high;
}

// The same for a single-precision field, against its limits rounded to
// single precision as the field's own value was: a field given its limit
// (0.99, which is 0.99000001f) is within it, as a double field given its
// limit is.
constexpr bool within(float value, double low, double high) {
    return value >= static_cast<float>(low) && value <= static_cast<float>(high);
}

}  // namespace strategy_detail

// The first field of the record (in declaration order) that breaks its rule.
// The rules keep every computation of the planner defined and its work per
// plan bounded: counts and ticks within small ranges, every float finite,
// chances within [0, 1], the mutation's bands in ascending order.
constexpr StrategyFault strategyFault(const Strategy& s) {
    using strategy_detail::within;
    const char* name = s.playerName.text;
    if (name == nullptr || name[0] == '\0') {
        return {"playerName", "must be 1 to 32 printable ASCII characters"};
    }
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (i >= kPlayerNameCapacity || name[i] < ' ' || name[i] > '~') {
            return {"playerName", "must be 1 to 32 printable ASCII characters"};
        }
    }
    if (s.populationSize < 1 || s.populationSize > kPopulationCapacity) {
        return {"populationSize", "must be 1 to 256 plans"};
    }
    if (!within(s.planningBudget, 0.001, 1.0)) return {"planningBudget", "must be 0.001 to 1 seconds"};
    if (!within(s.windLength, 0.0, 1e6)) return {"windLength", "must be 0 to 1e6"};
    if (s.delayMask > 65535u) return {"delayMask", "must be 0 to 65535"};
    if (s.laterDelayOffset < 0 || s.laterDelayOffset > 65535) return {"laterDelayOffset", "must be 0 to 65535"};
    // A chance above the largest draw (32767/32768) would never end a plan.
    if (!within(s.continueChance, 0.0, 0.99)) return {"continueChance", "must be 0 to 0.99"};
    if (s.minRandomCommands > 100) return {"minRandomCommands", "must be 0 to 100"};
    if (!within(s.windStormShare, 0.0, 0.5)) return {"windStormShare", "must be 0 to 0.5"};
    if (!within(s.lostCost, 0.0, 1e9)) return {"lostCost", "must be 0 to 1e9"};
    if (!within(s.lossDelayWeight, 0.0, 1e6)) return {"lossDelayWeight", "must be 0 to 1e6"};
    if (!within(s.wonBase, 0.0, 1e9)) return {"wonBase", "must be 0 to 1e9"};
    if (!within(s.openBase, -1e9, 1e9)) return {"openBase", "must be -1e9 to 1e9"};
    if (s.speedWeight < 0 || s.speedWeight > 1000000) return {"speedWeight", "must be 0 to 1000000"};
    if (!within(s.ownVaporWeight, 0.0, 1e6)) return {"ownVaporWeight", "must be 0 to 1e6"};
    if (!within(s.stormVaporWeight, 0.0, 1e6)) return {"stormVaporWeight", "must be 0 to 1e6"};
    if (!within(s.stormGrowth, 0.0, 1.0)) return {"stormGrowth", "must be 0 to 1"};
    if (s.tailTicks < 0 || s.tailTicks > 100000) return {"tailTicks", "must be 0 to 100000"};
    if (!within(s.steerScale, 0.0, 1000.0)) return {"steerScale", "must be 0 to 1000"};
    if (!within(s.chaseSlack, 0.001, 1e6)) return {"chaseSlack", "must be 0.001 to 1e6"};
    if (!within(s.chaseSpeedScale, 0.0, 1000.0)) return {"chaseSpeedScale", "must be 0 to 1000"};
    if (s.steerMemoryTicks < 1 || s.steerMemoryTicks > 100000) return {"steerMemoryTicks", "must be 1 to 100000"};
    if (!within(s.stormVaporMargin, 0.0, 10.0)) return {"stormVaporMargin", "must be 0 to 10"};
    if (!within(s.stormSpeedMargin, 0.0, 1.0)) return {"stormSpeedMargin", "must be 0 to 1"};
    if (!within(s.deleteChance, 0.0, 1.0)) return {"deleteChance", "must be 0 to 1"};
    if (!within(s.insertPerMissing, 0.0, 1.0)) return {"insertPerMissing", "must be 0 to 1"};
    if (!within(s.insertLeast, 0.0, 1.0)) return {"insertLeast", "must be 0 to 1"};
    if (s.insertFullLength > 100) return {"insertFullLength", "must be 0 to 100"};
    if (!within(s.timingBand, 0.0, 1.0)) return {"timingBand", "must be 0 to 1"};
    if (!within(s.jitterBand, s.timingBand, 1.0)) return {"jitterBand", "must be timingBand to 1"};
    if (!within(s.rotationBand, s.jitterBand, 1.0)) return {"rotationBand", "must be jitterBand to 1"};
    if (!within(s.shrinkBand, s.rotationBand, 1.0)) return {"shrinkBand", "must be rotationBand to 1"};
    if (s.timingMask < 0 || s.timingMask > 65535) return {"timingMask", "must be 0 to 65535"};
    if (s.timingBack < 0 || s.timingBack > 65535) return {"timingBack", "must be 0 to 65535"};
    if (s.minFirstDelay < 0 || s.minFirstDelay > 65535) return {"minFirstDelay", "must be 0 to 65535"};
    if (s.minLaterDelay < 0 || s.minLaterDelay > 65535) return {"minLaterDelay", "must be 0 to 65535"};
    if (!within(s.jitter, 0.0, 1e6)) return {"jitter", "must be 0 to 1e6"};
    if (!within(s.rotation, 0.0, 3.1416)) return {"rotation", "must be 0 to 3.1416 radians"};
    if (!within(s.shrinkTop, 0.0, 1e6)) return {"shrinkTop", "must be 0 to 1e6"};
    if (!within(s.shrinkScale, 0.0, 1e6)) return {"shrinkScale", "must be 0 to 1e6"};
    return {};
}

namespace strategy_detail {

// Every shipped record can be played, and the shipped bots are told apart by
// their executables' names and by the names they send.
constexpr bool builtInsAreSound() {
    const size_t count = sizeof kBuiltInStrategies / sizeof kBuiltInStrategies[0];
    for (size_t i = 0; i < count; ++i) {
        const BuiltInStrategy& a = kBuiltInStrategies[i];
        if (strategyFault(*a.strategy).field != nullptr) return false;
        for (size_t j = i + 1; j < count; ++j) {
            const BuiltInStrategy& b = kBuiltInStrategies[j];
            if (std::string_view(a.bot) == b.bot || a.strategy->playerName == b.strategy->playerName) return false;
        }
    }
    return true;
}

}  // namespace strategy_detail

static_assert(strategy_detail::builtInsAreSound(),
              "every kBuiltInStrategies record must pass strategyFault, under its own bot and player name");

namespace strategy_detail {

// The chosen record; read through activeStrategy(), written by useStrategy.
extern Strategy active;

}  // namespace strategy_detail

// The record the planner and the control loop play: kStandardStrategy until
// useStrategy chooses another.
inline const Strategy& activeStrategy() {
    return strategy_detail::active;
}

// Makes a copy of the record the one played from now on, when it can be
// played (strategyFault finds nothing); otherwise leaves the active record
// alone and returns false. The player name is not copied: the string it
// points to must outlive the play. A program chooses once, before it plans.
bool useStrategy(const Strategy& strategy);

}  // namespace nimbro
