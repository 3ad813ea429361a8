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
#include <type_traits>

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

// Every field's bounds but the rules' (true or false, nothing to bound), in
// declaration order: the one table from which strategyFault checks a record
// and words the rule each field breaks, "must be LOW to HIGH" and the unit
// when the entry gives one. Calls f(name, member, low, high) or f(name,
// member, low, high, unit) for each entry in turn until f returns true, and
// returns whether it did, so that strategyFault stops at the first broken
// rule. low and high are in the field's own units, whole numbers for an
// integer field; the name's are its length in characters, each of them
// printable ASCII. low may instead be an earlier field (a pointer to it),
// below whose value the field may not go. The bounds keep every computation
// of the planner defined and its work per plan bounded: counts and ticks
// within small ranges, every float finite, chances within [0, 1], the
// mutation's bands in ascending order. A field added to Strategy goes here
// too unless it is a rule (strategy_fields.h stops the build without it).
// One entry a line, as a table.
// clang-format off
template <typename F>
constexpr bool forEachStrategyBound(F&& f) {
    return f("playerName", &Strategy::playerName, 1.0, static_cast<double>(kPlayerNameCapacity),
             "printable ASCII characters") ||
           f("populationSize", &Strategy::populationSize, 1.0, static_cast<double>(kPopulationCapacity), "plans") ||
           f("planningBudget", &Strategy::planningBudget, 0.001, 1.0, "seconds") ||
           f("windLength", &Strategy::windLength, 0.0, 1e6) ||
           f("delayMask", &Strategy::delayMask, 0.0, 65535.0) ||
           f("laterDelayOffset", &Strategy::laterDelayOffset, 0.0, 65535.0) ||
           // A chance above the largest draw (32767/32768) would never end a plan.
           f("continueChance", &Strategy::continueChance, 0.0, 0.99) ||
           f("minRandomCommands", &Strategy::minRandomCommands, 0.0, 100.0) ||
           f("windStormShare", &Strategy::windStormShare, 0.0, 0.5) ||
           f("lostCost", &Strategy::lostCost, 0.0, 1e9) ||
           f("lossDelayWeight", &Strategy::lossDelayWeight, 0.0, 1e6) ||
           f("wonBase", &Strategy::wonBase, 0.0, 1e9) ||
           f("openBase", &Strategy::openBase, -1e9, 1e9) ||
           f("speedWeight", &Strategy::speedWeight, 0.0, 1e6) ||
           f("ownVaporWeight", &Strategy::ownVaporWeight, 0.0, 1e6) ||
           f("stormVaporWeight", &Strategy::stormVaporWeight, 0.0, 1e6) ||
           f("stormGrowth", &Strategy::stormGrowth, 0.0, 1.0) ||
           f("tailTicks", &Strategy::tailTicks, 0.0, 100000.0) ||
           f("steerScale", &Strategy::steerScale, 0.0, 1000.0) ||
           f("chaseSlack", &Strategy::chaseSlack, 0.001, 1e6) ||
           f("chaseSpeedScale", &Strategy::chaseSpeedScale, 0.0, 1000.0) ||
           f("steerMemoryTicks", &Strategy::steerMemoryTicks, 1.0, 100000.0) ||
           f("stormVaporMargin", &Strategy::stormVaporMargin, 0.0, 10.0) ||
           f("stormSpeedMargin", &Strategy::stormSpeedMargin, 0.0, 1.0) ||
           f("deleteChance", &Strategy::deleteChance, 0.0, 1.0) ||
           f("insertPerMissing", &Strategy::insertPerMissing, 0.0, 1.0) ||
           f("insertLeast", &Strategy::insertLeast, 0.0, 1.0) ||
           f("insertFullLength", &Strategy::insertFullLength, 0.0, 100.0) ||
           f("timingBand", &Strategy::timingBand, 0.0, 1.0) ||
           f("jitterBand", &Strategy::jitterBand, &Strategy::timingBand, 1.0) ||
           f("rotationBand", &Strategy::rotationBand, &Strategy::jitterBand, 1.0) ||
           f("shrinkBand", &Strategy::shrinkBand, &Strategy::rotationBand, 1.0) ||
           f("timingMask", &Strategy::timingMask, 0.0, 65535.0) ||
           f("timingBack", &Strategy::timingBack, 0.0, 65535.0) ||
           f("minFirstDelay", &Strategy::minFirstDelay, 0.0, 65535.0) ||
           f("minLaterDelay", &Strategy::minLaterDelay, 0.0, 65535.0) ||
           f("jitter", &Strategy::jitter, 0.0, 1e6) ||
           f("rotation", &Strategy::rotation, 0.0, 3.1416, "radians") ||
           f("shrinkTop", &Strategy::shrinkTop, 0.0, 1e6) ||
           f("shrinkScale", &Strategy::shrinkScale, 0.0, 1e6);
}
// clang-format on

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

// A lower bound's value: a number, or the value of the field it names.
constexpr double lowValue(const Strategy&, double low) {
    return low;
}
constexpr double lowValue(const Strategy& s, float Strategy::*low) {
    return static_cast<double>(s.*low);
}

// Whether the record's field breaks the bounds of its entry.
template <typename T, typename Low>
constexpr bool outside(const Strategy& s, T Strategy::*member, Low low, double high) {
    const T& value = s.*member;
    if constexpr (std::is_same_v<T, PlayerName>) {
        const char* text = value.text;
        if (text == nullptr) return true;
        for (size_t i = 0; i < static_cast<size_t>(low); ++i) {
            if (text[i] == '\0') return true;
        }
        for (size_t i = 0; text[i] != '\0'; ++i) {
            if (i >= static_cast<size_t>(high) || text[i] < ' ' || text[i] > '~') return true;
        }
        return false;
    } else if constexpr (std::is_integral_v<T>) {
        return value < static_cast<T>(low) || value > static_cast<T>(high);
    } else {
        return !within(value, lowValue(s, low), high);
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

// The characters of a rule's text with its terminating zero, enough for the
// longest with room to spare.
inline constexpr size_t kRuleCapacity = 64;

// One entry's rule as text, written when the program is built. written is
// false when the text did not fit or a bound has no short decimal form.
struct RuleText {
    char text[kRuleCapacity] = {};
    size_t length = 0;
    bool written = true;

    constexpr void add(char c) {
        if (length + 1 < kRuleCapacity) {
            text[length++] = c;
        } else {
            written = false;
        }
    }
    constexpr void add(const char* s) {
        while (*s != '\0') add(*s++);
    }
};

// Writes a whole number in decimal.
constexpr void addWhole(RuleText& rule, double value) {
    if (value < 0.0) {
        rule.add('-');
        value = -value;
    }
    if (!(value < 1e15)) {
        rule.written = false;
        return;
    }
    auto n = static_cast<uint64_t>(value);
    char digits[20] = {};
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) rule.add(digits[--count]);
}

// 10 to the power e, exact in double precision for 0 <= e <= 22.
constexpr double powerOfTen(int e) {
    double p = 1.0;
    for (int i = 0; i < e; ++i) p *= 10.0;
    return p;
}

// Whether the decimal m x 10^e reads as value: m and the power are exact, so
// the one correctly rounded product or quotient is the decimal's nearest
// double.
constexpr bool readsAs(uint64_t m, int e, double value) {
    const double digits = static_cast<double>(m);
    return e >= 0 ? digits * powerOfTen(e) == value : digits / powerOfTen(-e) == value;
}

// Writes the shortest decimal of at most six significant digits that reads
// as value, in the form %g writes (the exponent form from 1e6 up and below
// 1e-4) but for the exponent's plain digits: 0.001, 3.1416, 1000, 1e6. A
// value with no such decimal, or not within 1e-15 to 1e15 either way, is not
// written.
constexpr void addDecimal(RuleText& rule, double value) {
    if (value < 0.0) {
        rule.add('-');
        value = -value;
    }
    if (value == 0.0) {
        rule.add('0');
        return;
    }
    if (!(value >= 1e-15 && value < 1e15)) {
        rule.written = false;
        return;
    }
    // The decimal exponent of the leading digit, up to rounding: the search
    // below tries its neighbours too.
    int lead = 0;
    while (value >= powerOfTen(lead + 1)) ++lead;
    while (lead > -15 && value * powerOfTen(-lead) < 1.0) --lead;
    for (int places = 1; places <= 6; ++places) {
        for (int top = lead - 1; top <= lead + 1; ++top) {
            const int e = top - places + 1;
            const double scaled = e >= 0 ? value / powerOfTen(e) : value * powerOfTen(-e);
            const auto nearest = static_cast<uint64_t>(scaled + 0.5);
            for (uint64_t m = nearest > 0 ? nearest - 1 : 0; m <= nearest + 1; ++m) {
                if (m < static_cast<uint64_t>(powerOfTen(places - 1)) ||
                    m >= static_cast<uint64_t>(powerOfTen(places)) || !readsAs(m, e, value)) {
                    continue;
                }
                char digits[6] = {};
                for (int i = places - 1; i >= 0; --i, m /= 10) digits[i] = static_cast<char>('0' + m % 10);
                if (top >= 6 || top < -4) {
                    rule.add(digits[0]);
                    if (places > 1) rule.add('.');
                    for (int i = 1; i < places; ++i) rule.add(digits[i]);
                    rule.add('e');
                    addWhole(rule, top);
                } else if (top < 0) {
                    rule.add("0.");
                    for (int i = top + 1; i < 0; ++i) rule.add('0');
                    for (int i = 0; i < places; ++i) rule.add(digits[i]);
                } else {
                    for (int i = 0; i < places || i <= top; ++i) {
                        if (i == top + 1) rule.add('.');
                        rule.add(i < places ? digits[i] : '0');
                    }
                }
                return;
            }
        }
    }
    rule.written = false;
}

// The code name of the field of the table that member points to.
template <typename M>
constexpr const char* boundName(M member) {
    const char* found = nullptr;
    forEachStrategyBound([&](const char* name, auto field, auto&&...) {
        if (sameField(field, member)) found = name;
        return found != nullptr;
    });
    return found;
}

// Writes a bound: a field's name, or a number as the field's type holds it.
template <typename T>
constexpr void addBound(RuleText& rule, double bound) {
    if constexpr (std::is_floating_point_v<T>) {
        addDecimal(rule, bound);
    } else {
        addWhole(rule, bound);
    }
}
template <typename T, typename M>
constexpr void addBound(RuleText& rule, M Strategy::*field) {
    const char* name = boundName(field);
    if (name == nullptr) {
        rule.written = false;
    } else {
        rule.add(name);
    }
}

// The number of entries of the table.
constexpr size_t boundCount() {
    size_t n = 0;
    forEachStrategyBound([&](auto&&...) {
        ++n;
        return false;
    });
    return n;
}

// Every entry's rule, in the table's order.
struct BoundRules {
    RuleText rules[boundCount()];
};

constexpr BoundRules boundRules() {
    BoundRules all;
    size_t entry = 0;
    forEachStrategyBound([&](const char*, auto member, auto low, double high, auto... unit) {
        using T = std::remove_cvref_t<decltype(Strategy{}.*member)>;
        RuleText& rule = all.rules[entry++];
        rule.add("must be ");
        addBound<T>(rule, low);
        rule.add(" to ");
        addBound<T>(rule, high);
        ((rule.add(' '), rule.add(unit)), ...);
        return false;
    });
    return all;
}

inline constexpr BoundRules kBoundRules = boundRules();

constexpr bool boundRulesAreWritten() {
    for (const RuleText& rule : kBoundRules.rules) {
        if (!rule.written) return false;
    }
    return true;
}

}  // namespace strategy_detail

static_assert(strategy_detail::boundRulesAreWritten(),
              "a rule of forEachStrategyBound does not fit its text or has a bound without a short decimal form");

// The first field of the record (in declaration order) that breaks its rule
// (forEachStrategyBound).
constexpr StrategyFault strategyFault(const Strategy& s) {
    StrategyFault fault;
    size_t entry = 0;
    forEachStrategyBound([&](const char* name, auto member, auto low, double high, auto...) {
        if (!strategy_detail::outside(s, member, low, high)) {
            ++entry;
            return false;
        }
        fault = {name, strategy_detail::kBoundRules.rules[entry].text};
        return true;
    });
    return fault;
}

// The rule of the field of this code name, as strategyFault words it;
// nullptr for a field without bounds.
constexpr const char* strategyRule(std::string_view field) {
    const char* rule = nullptr;
    size_t entry = 0;
    forEachStrategyBound([&](const char* name, auto&&...) {
        if (field == name) rule = strategy_detail::kBoundRules.rules[entry].text;
        ++entry;
        return rule != nullptr;
    });
    return rule;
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
