// nimbro-lab's command line and strategy files, on the real executable:
// the records it prints read back exactly (and the planner plays the read
// record bit for bit as the built-in one), the files it refuses are refused
// with the field named, and a file's fields override the base it names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "control/strategy_file.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "planner_fixture.h"

namespace nimbro {

namespace {

constexpr double kWait = 20.0;  // seconds: bound on every run of nimbro-lab

struct LabRun {
    int code = -1;
    std::string output;  // standard output
    std::string all;     // standard output and standard error
};

// Runs nimbro-lab with args to its end, twice: for its standard output alone
// and for both streams (a child captures one set of streams).
LabRun runLab(const std::vector<std::string>& args) {
    LabRun r;
    for (Capture capture : {Capture::OutputOnly, Capture::OutputAndErrors}) {
        Child child;
        EXPECT_TRUE(startChild(child, NIMBRO_LAB_EXE, args, {"DISPLAY", "WAYLAND_DISPLAY"}, capture));
        EXPECT_TRUE(waitForExit(child, kWait));
        (capture == Capture::OutputOnly ? r.output : r.all) = child.output;
        r.code = child.status;
    }
    return r;
}

// Records are equal field by field, the player name by its text.
void expectSameRecord(const Strategy& read, const Strategy& expected) {
    EXPECT_STREQ(read.playerName, expected.playerName);
    EXPECT_TRUE(read == expected);
}

class LabFile : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nimbro-lab-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string write(const std::string& text) {
        const std::string path = folder + "/candidate-" + std::to_string(files++) + ".json";
        std::ofstream(path) << text;
        return path;
    }

    std::string folder;
    int files = 0;
};

}  // namespace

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
    predictedWorld = busyWorld();
    predictedWorld.own.vapor = 150.0f;  // the tuned wind limit (15) cuts the random winds of 100
    seedRandom(4242);
    Population population;
    seedPopulation(population);
    std::vector<float> out;
    for (int32_t shift : {5, 0, 12}) {
        evolvePopulation(population, shift);
        for (const WindPlan& plan : population.plans) {
            out.push_back(plan.cost);
            for (const WindCommand& c : plan.commands) {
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
    ASSERT_EQ(fromFile.size(), tuned.size());
    EXPECT_EQ(std::memcmp(fromFile.data(), tuned.data(), tuned.size() * sizeof(float)), 0);
    // The record makes a difference the comparison can see: the standard one plans otherwise.
    EXPECT_NE(planned(kStandardStrategy), tuned);
}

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
    const Case cases[] = {
        {R"j({"base": "nimbro-tuned-1", "tailTicks": 600, "continueChance": 0.5, "stormGrowth": 0.0005})j", longTail},
        {R"j({"playerName": "Lab #7 (calm)", "timingBand": 0.1, "rescoreOnResync": true})j", named},
        {R"j({"base": "nimbro-tuned"})j", tuned},
        {"{}", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LabRun checked = runLab({"--strategy", write(c.text), "--check"});
        ASSERT_EQ(checked.code, 0) << checked.all;
        Strategy read;
        std::string name;
        ASSERT_EQ(parseStrategy(checked.output, read, name), "");
        expectSameRecord(read, c.expected);
    }
}

TEST_F(LabFile, BadFilesAreRefusedWithTheFieldNamed) {
    struct Case {
        std::string text;
        std::string message;  // a part of the message
    };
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
        const LabRun r = runLab({"--strategy", path});
        EXPECT_EQ(r.code, 2) << r.all;
        EXPECT_NE(r.all.find("nimbro-lab: --strategy " + path + ": " + c.message), std::string::npos) << r.all;
        EXPECT_EQ(r.output, "");  // nothing played: not even the socket layer started
    }
}

TEST_F(LabFile, BadCommandLinesAreRefused) {
    const std::string good = write("{}");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // a part of the output
    };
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
        EXPECT_NE(r.all.find(c.message), std::string::npos) << r.all;
    }
}

}  // namespace nimbro
