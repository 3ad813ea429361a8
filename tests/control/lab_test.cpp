// nimbro-lab's command line and strategy files, on the real executable:
// the records it prints read back exactly (and the planner plays the read
// record bit for bit as the built-in one), the files it refuses are refused
// with the field named, and a file's fields override the base it names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "child.h"
#include "control/strategy_file.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "planner/strategy_fields.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

// runLab starts the program twice, so one call may take up to two of these waits.
constexpr double kWait = 20.0;  // seconds: bound on every run of nimbro-lab

// What runLab gathers from its two runs: output comes from the first, all from the second, and
// code is the status of whichever run ended last.
struct LabRun {
    int code = -1;
    std::string output;  // standard output
    std::string all;     // standard output and standard error
};

// Runs nimbro-lab with args to its end, twice: for its standard output alone
// and for both streams (a child captures one set of streams).
LabRun runLab(const std::vector<std::string>& args) {
    LabRun r;
    // The two texts come from separate processes, so the tests count on a command line giving the
    // same result when it is repeated. The second pass overwrites code.
    for (Capture capture : {Capture::OutputOnly, Capture::OutputAndErrors}) {
        Child child;
        // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. The
        // variables are listed without "=value", the form startBot in harness.cpp uses for a child
        // that is to have no display.
        EXPECT_TRUE(startChild(child, NIMBRO_LAB_EXE, args, {"DISPLAY", "WAYLAND_DISPLAY"}, capture));
        EXPECT_TRUE(waitForExit(child, kWait));
        (capture == Capture::OutputOnly ? r.output : r.all) = child.output;
        r.code = child.status;
    }
    return r;
}

// Records are equal field by field, the player name by its text.
void expectSameRecord(const Strategy& read, const Strategy& expected) {
    // The name has a check of its own so that a mismatch prints both texts; the comparison of
    // whole records below can only report false.
    EXPECT_STREQ(read.playerName, expected.playerName);
    EXPECT_TRUE(read == expected);
}

// Gives each test a folder of its own for strategy files. SetUp creates it, write() fills it, and
// TearDown removes it with all its contents, also after a failed test. GoogleTest builds a new
// fixture object per test, so the file numbers start again at 0.
class LabFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
        // place, and folder takes the finished name from the same buffer.
        char dir[] = "/tmp/nimbro-lab-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Stores text as the next numbered file and returns its path. The first call makes
    // candidate-0.json and the second candidate-1.json, so a test can hold several files at once.
    std::string write(const std::string& text) {
        const std::string path = folder + "/candidate-" + std::to_string(files++) + ".json";
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file. A named stream would still be open when the path is returned, and the program
        // could then read a file that is not yet complete.
        std::ofstream(path) << text;
        return path;
    }

    std::string folder;
    int files = 0;
};

}  // namespace

// Round trip: --show prints a record as JSON, and parseStrategy, which returns an empty string
// when it finds no error, turns it back into a Strategy to compare with the built-in one. Only
// standard output is parsed, because a line from standard error in between would spoil the JSON.
TEST(Lab, EveryShownRecordReadsBackExactly) {
    for (const BuiltInStrategy& builtIn : kBuiltInStrategies) {
        const char* bot = builtIn.bot;
        SCOPED_TRACE(bot);
        const LabRun shown = runLab({"--show", bot});
        ASSERT_EQ(shown.code, 0) << shown.all;
        Strategy read;
        std::string name;
        ASSERT_EQ(parseStrategy(shown.output, read, name), "");
        expectSameRecord(read, *builtInStrategy(bot));
    }
    // The records are told apart (else the check above could not fail).
    for (const BuiltInStrategy& a : kBuiltInStrategies) {
        for (const BuiltInStrategy& b : kBuiltInStrategies) {
            // Compares the pointers, which skips an entry paired with itself and also two bot
            // names that share one record.
            if (a.strategy != b.strategy) {
                EXPECT_FALSE(*a.strategy == *b.strategy) << a.bot << " and " << b.bot;
            }
        }
    }
}

// What the planner makes with a record: every plan's cost and commands after
// a few generations from a fixed seed, bit for bit.
std::vector<float> planned(const Strategy& strategy) {
    ProcessStateGuard state;
    EXPECT_TRUE(useStrategy(strategy));
    // The planner works on state outside this function, so the strategy, the world and the random
    // seed are all set again on each call. Seeding comes last before the population is made, so
    // that two calls with equal records draw the same random numbers from the same point.
    predictedWorld = busyWorld();
    predictedWorld.own.vapor = 150.0f;  // the tuned wind limit (15) cuts the random winds of 100
    seedRandom(4242);
    Population population;
    seedPopulation(population);
    std::vector<float> out;
    // Results are appended after each of the three generations, not only the last, so a difference
    // that later generations would even out still shows.
    for (int32_t shift : {5, 0, 12}) {
        evolvePopulation(population, shift);
        for (const WindPlan& plan : population.plans) {
            out.push_back(plan.cost);
            for (const WindCommand& c : plan.commands) {
                // The delay becomes a float so that one flat vector holds everything. Whole
                // numbers up to 16,777,216 survive that exactly, so no difference between two
                // delays in that range is lost.
                out.insert(out.end(), {static_cast<float>(c.delay), c.wx, c.wy});
            }
        }
    }
    return out;
}

TEST(Lab, TheShownTunedRecordPlansAsTheBuiltInOne) {
    const LabRun shown = runLab({"--show", "nimbro-tuned"});
    ASSERT_EQ(shown.code, 0) << shown.all;
    Strategy read;
    std::string name;
    ASSERT_EQ(parseStrategy(shown.output, read, name), "");
    const std::vector<float> tuned = planned(kTunedStrategy);
    const std::vector<float> fromFile = planned(read);
    // This has to be fatal: memcmp below reads tuned.size() floats from both vectors and would run
    // past the end of a shorter fromFile. The sizes can differ because a plan adds three floats
    // for each of its commands.
    ASSERT_EQ(fromFile.size(), tuned.size());
    // Compares bytes, which is stricter than == on floats: 0.0 and -0.0 count as different here,
    // and a NaN equals another with the same bits.
    EXPECT_EQ(std::memcmp(fromFile.data(), tuned.data(), tuned.size() * sizeof(float)), 0);
    // The record makes a difference the comparison can see: the standard one plans otherwise.
    EXPECT_NE(planned(kStandardStrategy), tuned);
}

// Each expected record is built by hand from its base, then compared with what --check prints. A
// file without a base starts from the standard record. A file without a playerName gets
// "NIMBRO-LAB" even if its base has a name, which is why three of the four records set it.
TEST_F(LabFile, AFilesFieldsChangeItsBaseAndTheRestIsTheBases) {
    struct Case {
        const char* text;
        Strategy expected;
    };
    Strategy longTail = kFirstTunedStrategy;
    longTail.playerName = "NIMBRO-LAB";
    longTail.tailTicks = 600;
    longTail.continueChance = 0.5f;
    longTail.stormGrowth = 0.0005;
    Strategy named = kStandardStrategy;
    named.playerName = "Lab #7 (calm)";
    named.timingBand = 0.1f;
    named.rescoreOnResync = true;
    Strategy tuned = kTunedStrategy;
    tuned.playerName = "NIMBRO-LAB";
    Strategy plain = kStandardStrategy;
    plain.playerName = "NIMBRO-LAB";
    // The raw strings need the delimiter j: the name "Lab #7 (calm)" contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        {R"j({"base": "nimbro-tuned-1", "tailTicks": 600, "continueChance": 0.5, "stormGrowth": 0.0005})j", longTail},
        {R"j({"playerName": "Lab #7 (calm)", "timingBand": 0.1, "rescoreOnResync": true})j", named},
        {R"j({"base": "nimbro-tuned"})j", tuned},
        {"{}", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value makes the whole trip here: read from the file, printed by --check and read again
        // by parseStrategy. A number such as 0.0005 must come out as the same double, since the
        // records are compared exactly.
        const LabRun checked = runLab({"--strategy", write(c.text), "--check"});
        ASSERT_EQ(checked.code, 0) << checked.all;
        Strategy read;
        std::string name;
        ASSERT_EQ(parseStrategy(checked.output, read, name), "");
        expectSameRecord(read, c.expected);
    }
}

TEST_F(LabFile, TheTunableFieldsAreListedWithTheRecordsValues) {
    Strategy changed = kTunedStrategy;
    changed.windStormShare = 0.3f;
    changed.minRandomCommands = 7;
    const std::string file = write(R"j({"base": "nimbro-tuned", "windStormShare": 0.3, "minRandomCommands": 7})j");
    // Without --strategy the table shows the standard record. Records are held by pointer, so
    // changed must stay alive while the loop runs.
    const std::pair<std::vector<std::string>, const Strategy*> cases[] = {
        {{"--fields", "--strategy", file}, &changed},
        {{"--fields"}, &kStandardStrategy},
    };
    for (const auto& c : cases) {
        // Named, not bound: Clang 14 cannot capture a structured binding.
        const std::vector<std::string>& args = c.first;
        const Strategy* record = c.second;
        // The argument count is enough to tell the cases apart in a failure: 3 with a file, 1
        // without.
        SCOPED_TRACE(args.size());
        const LabRun r = runLab(args);
        ASSERT_EQ(r.code, 0) << r.all;
        const nlohmann::json table = nlohmann::json::parse(r.output);
        ASSERT_TRUE(table.is_array());
        // Counts the entries matched so far. The table must list the fields in the order
        // forEachTunableField visits them, and the check after the loop catches entries left over
        // at the end.
        size_t i = 0;
        forEachTunableField([&](const char* name, auto member, double low, double high) {
            using T = std::remove_cvref_t<decltype(record->*member)>;
            // ASSERT leaves only the lambda, not the test. As i is not advanced then, each
            // remaining field fails here too and table is not indexed past its end.
            ASSERT_LT(i, table.size());
            const nlohmann::json& entry = table[i++];
            EXPECT_EQ(entry.at("name"), name);
            EXPECT_EQ(entry.at("type"), std::is_integral_v<T> ? "int" : "float") << name;
            EXPECT_EQ(entry.at("low").get<double>(), low) << name;
            EXPECT_EQ(entry.at("high").get<double>(), high) << name;
            // Reads the number in the member's own type. The float 0.3f is not equal to the double
            // 0.3, so a comparison as doubles could fail although the value is right.
            EXPECT_EQ(entry.at("value").get<T>(), record->*member) << name;
        });
        EXPECT_EQ(i, table.size());
    }
}

TEST_F(LabFile, BadFilesAreRefusedWithTheFieldNamed) {
    struct Case {
        std::string text;
        std::string message;  // a part of the message
    };
    // Neighbouring cases reach different checks. 257 breaks the field's range, while 99999999999
    // does not even fit 32 bits. 1e39 is a valid double but beyond a float, whereas 1e999
    // overflows a double and stops the JSON parser itself. A timingBand of 0.5 is reported under
    // jitterBand, because it lifts the lower limit of that band above the value the base gives it.
    const std::vector<Case> cases = {
        {R"j({"populationSize": 35, "speedweight": 1})j", "unknown field 'speedweight'"},
        {R"j({"tailTicks": 600, "jitter": 5, "tailTicks": 300})j", "tailTicks: given twice"},
        {R"j({"populationSize": "35"})j", "populationSize: must be a whole number"},
        {R"j({"populationSize": 35.5})j", "populationSize: must be a whole number"},
        {R"j({"populationSize": -4})j", "populationSize: must be 1 to 256 plans (the file has -4)"},
        {R"j({"populationSize": 257})j", "populationSize: must be 1 to 256 plans (the file has 257)"},
        {R"j({"populationSize": 99999999999})j", "populationSize: is too large"},
        {R"j({"minRandomCommands": -1})j", "minRandomCommands: must not be negative"},
        {R"j({"delayMask": -1})j", "delayMask: must not be negative"},
        {R"j({"windLength": 1e39})j", "windLength: is out of range"},
        {R"j({"planningBudget": 1e999})j", "not valid JSON: [json.exception.out_of_range.406] number overflow"},
        {R"j({"windLength": NaN})j", "not valid JSON"},
        {R"j({"windLength": "NaN"})j", "windLength: must be a number"},
        {R"j({"continueChance": 1})j", "continueChance: must be 0 to 0.99"},
        {R"j({"timingBand": 0.5})j", "jitterBand: must be timingBand to 1"},
        {R"j({"rotationBand": 0.9})j", "shrinkBand: must be rotationBand to 1"},
        {R"j({"playUntilClosed": 1})j", "playUntilClosed: must be true or false"},
        {R"j({"playerName": 7})j", "playerName: must be a string"},
        {R"j({"playerName": ""})j", "playerName: must be 1 to 32 printable ASCII characters"},
        {R"j({"playerName": "TWO\nLINES"})j", "playerName: must be 1 to 32 printable ASCII characters"},
        {R"j({"playerName": "N\u00e4me"})j", "playerName: must be 1 to 32 printable ASCII characters"},
        {R"j({"playerName": "NUL\u0000"})j", "playerName: must be 1 to 32 printable ASCII characters"},
        {R"j({"playerName": ")j" + std::string(33, 'N') + R"j("})j",
         "playerName: must be 1 to 32 printable ASCII characters"},
        {R"j({"base": "nimbro-tuned-9"})j",
         "base: must be \"nimbro\", \"nimbro-tuned\", \"nimbro-tuned-1\" or \"nimbro-tuned-2\""},
        {R"j({"base": null})j", "base: must be"},
        {R"j([1, 2])j", "expected a JSON object of strategy fields"},
        {R"j({"tailTicks": 300)j", "not valid JSON"},
        {"", "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write(c.text);
        // Run without --check, so the refusal must come before play begins.
        const LabRun r = runLab({"--strategy", path});
        EXPECT_EQ(r.code, 2) << r.all;
        // Looks in both streams together and expects the path before the field, so a message about
        // another file or field does not pass.
        EXPECT_NE(r.all.find("nimbro-lab: --strategy " + path + ": " + c.message), std::string::npos) << r.all;
        EXPECT_EQ(r.output, "");  // nothing played: not even the socket layer started
    }
}

// Every number field at the least and the most its rule allows, written as
// the rule's message writes them: each is taken and read as that number in
// the field's own type; a little beyond either end is refused with the rule.
// The bands follow one another, so a band's limits come with its neighbours'.
TEST(Lab, EveryFieldTakesItsDocumentedLimits) {
    // The limits are kept as text so that the file holds them exactly as written here. The
    // neighbour fragments end in a comma and a blank, ready to be put in front of the field under
    // test.
    struct Limits {
        const char* field;
        const char* least;
        const char* most;
        const char* withLeast;  // other fields of the file at the least ("" for none)
        const char* withMost;
    };
    // Rows stand in the order of forEachStrategyField, which is checked below. The spelling of
    // most matters too: "1000000" is treated as a whole limit, "1e6" is not.
    const std::vector<Limits> table = {
        {"populationSize", "1", "256", "", ""},
        {"planningBudget", "0.001", "1", "", ""},
        {"windLength", "0", "1e6", "", ""},
        {"delayMask", "0", "65535", "", ""},
        {"laterDelayOffset", "0", "65535", "", ""},
        {"continueChance", "0", "0.99", "", ""},
        {"minRandomCommands", "0", "100", "", ""},
        {"windStormShare", "0", "0.5", "", ""},
        {"lostCost", "0", "1e9", "", ""},
        {"lossDelayWeight", "0", "1e6", "", ""},
        {"wonBase", "0", "1e9", "", ""},
        {"openBase", "-1e9", "1e9", "", ""},
        {"speedWeight", "0", "1000000", "", ""},
        {"ownVaporWeight", "0", "1e6", "", ""},
        {"stormVaporWeight", "0", "1e6", "", ""},
        {"stormGrowth", "0", "1", "", ""},
        {"tailTicks", "0", "100000", "", ""},
        {"steerScale", "0", "1000", "", ""},
        {"chaseSlack", "0.001", "1e6", "", ""},
        {"chaseSpeedScale", "0", "1000", "", ""},
        {"steerMemoryTicks", "1", "100000", "", ""},
        {"stormVaporMargin", "0", "10", "", ""},
        {"stormSpeedMargin", "0", "1", "", ""},
        {"deleteChance", "0", "1", "", ""},
        {"insertPerMissing", "0", "1", "", ""},
        {"insertLeast", "0", "1", "", ""},
        {"insertFullLength", "0", "100", "", ""},
        {"timingBand", "0", "1", "", R"j("jitterBand": 1, "rotationBand": 1, "shrinkBand": 1, )j"},
        {"jitterBand", "0.3", "1", R"j("timingBand": 0.3, )j", R"j("rotationBand": 1, "shrinkBand": 1, )j"},
        {"rotationBand", "0.45", "1", R"j("jitterBand": 0.45, )j", R"j("shrinkBand": 1, )j"},
        {"shrinkBand", "0.7", "1", R"j("rotationBand": 0.7, )j", ""},
        {"timingMask", "0", "65535", "", ""},
        {"timingBack", "0", "65535", "", ""},
        {"minFirstDelay", "0", "65535", "", ""},
        {"minLaterDelay", "0", "65535", "", ""},
        {"jitter", "0", "1e6", "", ""},
        {"rotation", "0", "3.1416", "", ""},
        {"shrinkTop", "0", "1e6", "", ""},
        {"shrinkScale", "0", "1e6", "", ""},
    };
    // The table holds every field that is a number.
    std::vector<std::string> numbers;
    forEachStrategyField([&](const char* field, auto fieldOf) {
        using T = std::remove_cvref_t<decltype(kStandardStrategy.*fieldOf)>;
        // bool is an arithmetic type in C++, so it has to be left out by name. A number field
        // added to Strategy fails the size check below until it has a row in the table.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) numbers.push_back(field);
    });
    ASSERT_EQ(numbers.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(numbers[i], table[i].field);

    // The field as a double, and whether its rule names the field.
    const auto read = [](const std::string& text, const std::string& field, double& value) {
        Strategy strategy;
        std::string name;
        const std::string error = parseStrategy(text, strategy, name);
        forEachStrategyField([&](const char* f, auto fieldOf) {
            using T = std::remove_cvref_t<decltype(strategy.*fieldOf)>;
            if constexpr (std::is_arithmetic_v<T>) {
                if (field == f) value = static_cast<double>(strategy.*fieldOf);
            }
        });
        return error;
    };
    // The number of the text in the field's type, as a double.
    const auto inFieldType = [](const std::string& field, const char* text) {
        double out = 0.0;
        forEachStrategyField([&](const char* f, auto fieldOf) {
            using T = std::remove_cvref_t<decltype(kStandardStrategy.*fieldOf)>;
            if constexpr (std::is_arithmetic_v<T>) {
                // Rounds the expected number as the field does. For a float field 0.99 becomes
                // about 0.9900000095, which would not equal the double 0.99.
                if (field == f) out = static_cast<double>(static_cast<T>(std::strtod(text, nullptr)));
            }
        });
        return out;
    };
    for (const Limits& l : table) {
        SCOPED_TRACE(l.field);
        const std::string field = l.field;
        for (const auto& [with, value] : {std::pair{l.withLeast, l.least}, std::pair{l.withMost, l.most}}) {
            // For jitterBand at its least this gives {"timingBand": 0.3, "jitterBand": 0.3}: the
            // lower neighbour is set to the same value, so the limit under test is exactly met.
            const std::string text = std::string("{") + with + "\"" + field + "\": " + value + "}";
            // NaN equals nothing, so the comparison fails if read() finds no field of this name
            // and leaves got untouched.
            double got = std::nan("");
            EXPECT_EQ(read(text, field, got), "") << text;
            EXPECT_EQ(got, inFieldType(field, value)) << text;
        }
        // Just beyond: one past a whole limit, a millionth past any other.
        const double least = std::strtod(l.least, nullptr);
        const double most = std::strtod(l.most, nullptr);
        const bool whole = std::string(l.most).find_first_of(".e") == std::string::npos;
        // The 1 added to the magnitude keeps the step above zero for a limit of 0, which becomes
        // -0.000001. Scaling by the magnitude keeps it from being rounded away in a float: 1e9
        // moves by about 1000, where neighbouring floats are 64 apart.
        const double below = whole ? least - 1 : least - (std::fabs(least) + 1) * 1e-6;
        const double above = whole ? most + 1 : most + (std::fabs(most) + 1) * 1e-6;
        for (const auto& [with, value] : {std::pair{l.withLeast, below}, std::pair{l.withMost, above}}) {
            char number[64];
            // "%.0f" writes no point or exponent, so a whole-number field refuses 257 for its
            // range and not for its type. "%.17g" has enough digits to give back the same double.
            std::snprintf(number, sizeof number, whole ? "%.0f" : "%.17g", value);
            const std::string text = std::string("{") + with + "\"" + field + "\": " + number + "}";
            double got = 0.0;
            const std::string error = read(text, field, got);
            // The message must begin with the field under test. With timingBand at 2 and
            // jitterBand at 1 both band rules are broken, and the one for timingBand has to be
            // reported.
            EXPECT_EQ(error.rfind(field + ": ", 0), 0u) << text << " -> " << error;
        }
    }
}

// Files that are not regular files are refused before they are read: a
// named pipe would block the open for ever, a device would never end; and
// a value nested far deeper than any record is refused without recursing
// through it.
TEST_F(LabFile, OnlyARegularFileOfFewLevelsIsRead) {
    const std::string pipe = folder + "/pipe.json";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string deep = write("{\"windLength\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    // Here the nesting is outside the object, so the depth must be refused before the complaint
    // that the file is no JSON object.
    const std::string deepObject = write(std::string(100000, '[') + "{}" + std::string(100000, ']'));
    std::string nested = "{\"windLength\": ";
    // Starts at 1 because the object's own brace is the first level: with a limit of 64 the loop
    // adds 63 arrays, exactly the deepest nesting still accepted.
    for (int i = 1; i < kMaxJsonDepth; ++i) nested += "[";
    nested += std::string(static_cast<size_t>(kMaxJsonDepth - 1), ']') + "}";
    const std::string deepest = write(nested);  // kMaxJsonDepth levels: read, then refused by its field's type
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {pipe, "cannot read it: it is a named pipe, not a regular file"},
        {"/dev/zero", "cannot read it: it is a device, not a regular file"},
        {deep, "nested more than 64 arrays or objects deep"},
        {deepObject, "nested more than 64 arrays or objects deep"},
        {deepest, "windLength: must be a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const LabRun r = runLab({"--strategy", c.path, "--check"});
        EXPECT_EQ(r.code, 2) << r.all;
        EXPECT_NE(r.all.find("nimbro-lab: --strategy " + c.path + ": " + c.message), std::string::npos) << r.all;
        EXPECT_EQ(r.output, "");
    }
}

TEST_F(LabFile, BadCommandLinesAreRefused) {
    // A valid file, so that the cases using it can fail only by their other arguments.
    const std::string good = write("{}");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // a part of the output
    };
    // Only --help ends with 0. The bad values for --compute-fraction and --seed come with
    // --lockstep, so that the value is refused and not the missing option. "nan" needs its own
    // case because it compares false with any limit, and 4294967296 is one more than 32 unsigned
    // bits can hold.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "--strategy"},
        {{}, 2, "give --strategy FILE.json to play, or --show NAME"},
        {{"--show", "greedy"},
         2,
         "--show: expected nimbro, nimbro-tuned, nimbro-tuned-1 or nimbro-tuned-2, got 'greedy'"},
        {{"--show", "nimbro", "--strategy", good}, 2, "excludes"},
        {{"--check"}, 2, "requires --strategy"},
        {{"--strategy"}, 2, "--strategy"},
        {{"--strategy", folder + "/missing.json"}, 2, "missing.json: cannot read it: No such file or directory"},
        {{"--strategy", folder}, 2, ": cannot read it"},
        {{"--strategy", good, "--players", "3"}, 2, "--players"},
        {{"--strategy", good, "--compute-fraction", "0.5"}, 2, "requires --lockstep"},
        {{"--strategy", good, "--seed", "5"}, 2, "requires --lockstep"},
        {{"--strategy", good, "--lockstep", "--compute-fraction", "0"}, 2, "--compute-fraction"},
        {{"--strategy", good, "--lockstep", "--compute-fraction", "nan"}, 2, "--compute-fraction"},
        {{"--strategy", good, "--lockstep", "--compute-fraction", "17"}, 2, "--compute-fraction"},
        {{"--strategy", good, "--lockstep", "--seed", "-1"}, 2, "--seed"},
        {{"--strategy", good, "--lockstep", "--seed", "4294967296"}, 2, "--seed"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const LabRun r = runLab(c.args);
        EXPECT_EQ(r.code, c.code) << r.all;
        // Searches both streams, so a case need not say whether its text is help or an error.
        EXPECT_NE(r.all.find(c.message), std::string::npos) << r.all;
    }
}

}  // namespace nimbro
