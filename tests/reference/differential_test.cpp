// The bot's fast simulation and evaluation against the behavioural
// reference, bit for bit, on seeded random worlds, with every pair scan this
// processor runs; the evaluation under every shipped strategy and under one
// whose other storms steer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/broad_phase.h"
#include "model/merge_pass.h"
#include "model/simulation.h"
#include "planner/evaluation.h"
#include "planner/evaluation_testing.h"
#include "planner/opponents.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "planner_fixture.h"
#include "reference/reference.h"

namespace nimbro {

namespace {

uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::string describe(const CloudState& c) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%.9g %.9g %.9g %.9g %.9g)", c.x, c.y, c.vx, c.vy, c.vapor);
    return buf;
}

bool sameBody(const CloudState& a, const CloudState& b) {
    return bitsOf(a.x) == bitsOf(b.x) && bitsOf(a.y) == bitsOf(b.y) && bitsOf(a.vx) == bitsOf(b.vx) &&
           bitsOf(a.vy) == bitsOf(b.vy) && bitsOf(a.vapor) == bitsOf(b.vapor);
}

// Empty when the states agree in every bit, else the first difference.
std::string differenceOf(const WorldState& want, const WorldState& got) {
    if (want.tick != got.tick) return "tick " + std::to_string(want.tick) + " vs " + std::to_string(got.tick);
    if (!sameBody(want.own, got.own)) return "own " + describe(want.own) + " vs " + describe(got.own);
    for (auto list : {&WorldState::storms, &WorldState::rainclouds}) {
        const std::list<CloudState>& a = want.*list;
        const std::list<CloudState>& b = got.*list;
        if (a.size() != b.size()) return "list sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
        size_t i = 0;
        for (auto p = a.begin(), q = b.begin(); p != a.end(); ++p, ++q, ++i) {
            if (!sameBody(*p, *q)) return "body " + std::to_string(i) + " " + describe(*p) + " vs " + describe(*q);
        }
    }
    if (bitsOf(want.maxSpeed) != bitsOf(got.maxSpeed)) return "maxSpeed";
    if (bitsOf(want.minDistance) != bitsOf(got.minDistance)) return "minDistance";
    if (want.won != got.won || want.lost != got.lost) return "flags";
    return "";
}

// Seeded random worlds: mostly small, some up to maxBodies; bodies gathered
// in clusters that overlap and merge, some on or beyond the walls, some all
// zero, and now and then a degenerate value (NaN, infinities, negative or
// huge vapor).
struct WorldMaker {
    std::mt19937 gen;
    size_t maxBodies;

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
    bool chance(unsigned oneIn) { return gen() % oneIn == 0; }

    float special() {
        const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                -50.0f,
                                -0.0f,
                                0.0f,
                                1e30f,
                                1.0f,
                                3e38f};
        return values[gen() % 9];
    }
    float maybeSpecial(float v, unsigned oneIn) { return chance(oneIn) ? special() : v; }

    WorldState make() {
        WorldState w;
        const size_t count = chance(6) ? gen() % (maxBodies + 1) : gen() % 25;
        const unsigned degenerate = chance(3) ? 40 : 1000000;  // a third of the worlds carry odd values
        const int clusters = 1 + static_cast<int>(gen() % 4);
        float cx[4], cy[4], spread[4];
        for (int c = 0; c < clusters; ++c) {
            cx[c] = uniform(-60.0f, 1340.0f);
            cy[c] = uniform(-60.0f, 780.0f);
            spread[c] = uniform(1.0f, 150.0f);
        }
        auto randomBody = [&] {
            if (chance(30)) return CloudState{};
            CloudState b;
            if (chance(4)) {
                b.x = uniform(-50.0f, 1330.0f);
                b.y = uniform(-50.0f, 770.0f);
            } else {
                const int c = static_cast<int>(gen() % static_cast<unsigned>(clusters));
                b.x = cx[c] + uniform(-spread[c], spread[c]);
                b.y = cy[c] + uniform(-spread[c], spread[c]);
            }
            b.vx = uniform(-80.0f, 80.0f);
            b.vy = uniform(-80.0f, 80.0f);
            b.vapor = chance(5) ? uniform(0.0f, 2.0f) : uniform(0.5f, 120.0f);
            b.x = maybeSpecial(b.x, degenerate);
            b.y = maybeSpecial(b.y, degenerate);
            b.vx = maybeSpecial(b.vx, degenerate);
            b.vy = maybeSpecial(b.vy, degenerate);
            b.vapor = maybeSpecial(b.vapor, degenerate / 2);
            return b;
        };
        w.tick = static_cast<int32_t>(gen() % 4000) - 1000;
        w.own = randomBody();
        const size_t storms = count == 0 ? 0 : gen() % std::min<size_t>(count, 6);
        for (size_t i = 0; i < count; ++i) {
            (i < storms ? w.storms : w.rainclouds).push_back(randomBody());
        }
        w.maxSpeed = maybeSpecial(uniform(0.0f, 60.0f), 20);
        w.minDistance = maybeSpecial(uniform(0.0f, 400.0f), 20);
        w.won = gen() % 2;
        w.lost = gen() % 2;
        return w;
    }

    // A plan of random commands: delays mostly of the planner's range, now
    // and then zero or negative; winds strong and weak.
    WindPlan plan() {
        WindPlan p;
        for (unsigned i = gen() % 7; i > 0; --i) {
            WindCommand c;
            c.delay = static_cast<int32_t>(gen() % 512);
            if (chance(8)) c.delay = 0;
            if (p.commands.empty() && chance(8)) c.delay = -static_cast<int32_t>(gen() % 300);
            const float strength = chance(4) ? uniform(0.0f, 3.0f) : uniform(5.0f, 120.0f);
            const float angle = uniform(0.0f, 6.2831853f);
            c.wx = strength * std::cos(angle);
            c.wy = strength * std::sin(angle);
            p.commands.push_back(c);
        }
        return p;
    }
};

std::vector<PairScan> scansOfThisMachine() {
    std::vector<PairScan> scans{PairScan::Scalar};
    if (bestPairScan() >= PairScan::Sse2) scans.push_back(PairScan::Sse2);
    if (bestPairScan() >= PairScan::Avx2) scans.push_back(PairScan::Avx2);
    return scans;
}

// The fixture's guard puts the scan, the grid, the evaluation, the strategy
// and the opponent model back.
using Differential = PlannerTest;

// How the opponent model is filled for each world of a case.
enum class Opponents {
    Matching,    // one track per storm of the world, with random rates
    OtherCount,  // another number of tracks: every storm takes the largest rate
    Empty,       // no state observed: no rates at all
};

// A strategy record the evaluation is checked under, with its model.
struct StrategyCase {
    std::string name;
    Strategy strategy;
    Opponents opponents;
};

// The same record with the other storms only drifting and growing.
Strategy withoutSteering(Strategy s) {
    s.steeringStorms = false;
    return s;
}

// Every shipped record (with a model of random rates, which only a record
// with steeringStorms reads), one with other constants of the evaluation, and
// a record whose other storms steer, with each kind of model.
std::vector<StrategyCase> strategyCases() {
    std::vector<StrategyCase> cases;
    for (const BuiltInStrategy& shipped : kBuiltInStrategies) {
        cases.push_back({shipped.bot, *shipped.strategy, Opponents::Matching});
    }
    // No constant of the evaluation at a shipped value, so that the
    // reference cannot pass with one of them written in.
    Strategy constants = kStandardStrategy;
    constants.lostCost = 25000.0f;
    constants.wonBase = 600.0f;
    constants.openBase = 18000.0f;
    constants.speedWeight = 7;
    constants.ownVaporWeight = 1.7;
    constants.stormVaporWeight = 0.9;
    constants.stormGrowth = 0.0004;
    constants.tailTicks = 450;
    cases.push_back({"every constant of the evaluation changed", constants, Opponents::Matching});
    Strategy steering = kSecondTunedStrategy;
    steering.steeringStorms = true;
    steering.steerScale = 1.5f;
    steering.chaseSlack = 4.0f;
    steering.chaseSpeedScale = 1.3f;
    cases.push_back({"steering, a track per storm", steering, Opponents::Matching});
    cases.push_back({"steering, another number of tracks", steering, Opponents::OtherCount});
    cases.push_back({"steering, an empty model", steering, Opponents::Empty});
    // The other storms taken larger than predicted, and later losses ranked
    // first, with and without steering.
    Strategy cautious = kSecondTunedStrategy;
    cautious.stormVaporMargin = 0.15;
    cautious.lossDelayWeight = 3.0;
    cases.push_back({"a vapor margin and later losses first", cautious, Opponents::Matching});
    cautious.steeringStorms = true;
    cases.push_back({"a vapor margin, later losses first, steering", cautious, Opponents::Matching});
    // The margin growing with each storm's speed towards the own storm.
    Strategy closing = kTunedStrategy;
    closing.stormSpeedMargin = 0.03;
    cases.push_back({"a margin growing with the speed towards the own storm", closing, Opponents::Matching});
    closing.stormVaporMargin = 0.0;
    cases.push_back({"a speed margin alone", closing, Opponents::Matching});
    return cases;
}

// Fills opponentModel for a world of the given number of other storms:
// rates of 0 (a storm never seen steering), of the range winds give, and
// now and then one so large that the change is capped by the storm's size.
void fillOpponents(std::mt19937& gen, Opponents kind, size_t storms) {
    opponentModel = OpponentModel{};
    if (kind == Opponents::Empty) return;
    size_t tracks = storms;
    if (kind == Opponents::OtherCount) {
        tracks = storms > 0 && gen() % 2 == 0 ? gen() % storms : storms + 1 + gen() % 3;
    }
    opponentModel.seen = true;
    for (size_t i = 0; i < tracks; ++i) {
        StormTrack track;
        const unsigned draw = gen() % 8;
        if (draw == 0) {
            track.steerRate = 0.0f;
        } else if (draw == 1) {
            track.steerRate = std::uniform_real_distribution<float>(5.0f, 1e6f)(gen);
        } else {
            track.steerRate = std::uniform_real_distribution<float>(0.0f, 0.6f)(gen);
        }
        // A top speed of 0 (the storm's own speed is its cruise), or of the range storms move at.
        track.topSpeed = gen() % 4 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 12.0f)(gen);
        opponentModel.largestRate = std::max(opponentModel.largestRate, track.steerRate);
        opponentModel.largestSpeed = std::max(opponentModel.largestSpeed, track.topSpeed);
        opponentModel.storms.push_back(track);
    }
}

}  // namespace

// Every world runs once with the pass as the bot picks it and once with the
// grid forced on even for the smallest worlds, so that the grid meets every
// degenerate value the generator makes.
TEST_F(Differential, SimulationMatchesTheReferenceBitForBit) {
    for (PairScan scan : scansOfThisMachine()) {
        for (size_t gridFrom : {kBroadPhaseBodies, size_t{2}}) {
            usePairScan(scan);
            useBroadPhaseFrom(gridFrom);
            WorldMaker maker{std::mt19937(20261101u), 200};
            const uint64_t gridBefore = gridPasses();
            for (int round = 0; round < 10000; ++round) {
                if (gridFrom == 2) {
                    // No large bodies, a few, or the usual number: the rows meet
                    // their pairs through the cells, the list of large bodies, or both.
                    const size_t large[] = {0, 2, kLargeBodies};
                    useBroadPhaseFrom(gridFrom, large[round % 3]);
                }
                const WorldState world = maker.make();
                simulationHorizon = world.tick + static_cast<int32_t>(maker.gen() % 1500) - 200;
                // Large worlds take short stretches: their steps are short and the
                // reference visits every pair, so long ones would only cost time.
                const size_t bodies = 1 + world.storms.size() + world.rainclouds.size();
                const int32_t n = static_cast<int32_t>(maker.gen() % (bodies > 40 ? 120 : 900)) - 100;
                const WorldState want = referenceSimulate(world, n);
                const WorldState got = simulate(world, n);
                const std::string diff = differenceOf(want, got);
                ASSERT_EQ(diff, "") << "scan " << static_cast<int>(scan) << " grid from " << gridFrom << " round "
                                    << round;
                EXPECT_EQ(stepSize(got), referenceStepSize(want));
            }
            if (gridFrom == 2) {
                EXPECT_GT(gridPasses(), gridBefore + 5000) << "most worlds go through the grid";
            }
        }
    }
}

// Crowded worlds of 512 to 5,000 bodies through the grid, a few short
// stretches each (the reference meets every pair of every step).
TEST_F(Differential, LargeWorldsThroughTheGridMatchTheReference) {
    WorldMaker maker{std::mt19937(20261104u), 0};
    const size_t sizes[] = {512, 900, 2000, 5000};
    useBroadPhaseFrom(512);
    for (PairScan scan : scansOfThisMachine()) {
        usePairScan(scan);
        for (size_t bodies : sizes) {
            WorldState world = maker.make();
            for (size_t i = 0; i < bodies; ++i) {
                CloudState b = maker.make().own;
                // Spread over the whole field, as crowded games are.
                if (maker.chance(2)) {
                    b.x = maker.uniform(-20.0f, 1300.0f);
                    b.y = maker.uniform(-20.0f, 740.0f);
                }
                world.rainclouds.push_back(b);
            }
            // Huge vapor makes boxes as wide as the field and the pass leaves
            // the grid (the small worlds cover that case); NaN and negative
            // vapor stay.
            auto tame = [&](CloudState& b) {
                if (b.vapor >= 1000.0f) b.vapor = maker.uniform(0.5f, 120.0f);
            };
            tame(world.own);
            for (CloudState& b : world.storms) tame(b);
            for (CloudState& b : world.rainclouds) tame(b);
            simulationHorizon = world.tick + 1000;
            const int32_t n = static_cast<int32_t>(maker.gen() % 40) - 5;
            const uint64_t gridBefore = gridPasses();
            const std::string diff = differenceOf(referenceSimulate(world, n), simulate(world, n));
            ASSERT_EQ(diff, "") << "scan " << static_cast<int>(scan) << " bodies " << bodies;
            EXPECT_GT(gridPasses(), gridBefore) << "bodies " << bodies;
        }
    }
}

TEST_F(Differential, EvaluationMatchesTheReferenceBitForBit) {
    for (const StrategyCase& c : strategyCases()) {
        SCOPED_TRACE(c.name);
        std::mt19937 rates(20261105u);
        size_t steered = 0;  // plans whose cost the steering changed
        for (PairScan scan : scansOfThisMachine()) {
            usePairScan(scan);
            WorldMaker maker{std::mt19937(20261102u), 120};
            for (int round = 0; round < 2500; ++round) {
                predictedWorld = maker.make();
                simulationHorizon = predictedWorld.tick + 500;
                fillOpponents(rates, c.opponents, predictedWorld.storms.size());
                WindPlan plan = maker.plan();
                WindPlan copy = plan;
                ASSERT_TRUE(useStrategy(c.strategy));
                const float want = referenceEvaluatePlan(plan);
                const float got = evaluatePlan(copy);
                ASSERT_EQ(bitsOf(got), bitsOf(want))
                    << "scan " << static_cast<int>(scan) << " round " << round << ": " << got << " vs " << want;
                ASSERT_EQ(bitsOf(copy.cost), bitsOf(plan.cost));
                if (c.strategy.steeringStorms) {
                    ASSERT_TRUE(useStrategy(withoutSteering(c.strategy)));
                    WindPlan drifting = plan;
                    if (bitsOf(referenceEvaluatePlan(drifting)) != bitsOf(want)) ++steered;
                }
            }
        }
        if (c.strategy.steeringStorms) {
            if (c.opponents == Opponents::Empty) {
                EXPECT_EQ(steered, 0u) << "without rates no storm steers";
            } else {
                // The case must not pass because nothing steers: about a
                // third of the plans change their cost.
                EXPECT_GT(steered, 500u);
            }
        }
    }
}

TEST_F(Differential, GenerationsMatchTheReferenceInCostAndOrder) {
    for (const StrategyCase& c : strategyCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(useStrategy(c.strategy));
        std::mt19937 rates(20261106u);
        WorldMaker maker{std::mt19937(20261103u), 60};
        int steered = 0;  // worlds whose generations the steering changed
        for (int world = 0; world < 12; ++world) {
            predictedWorld = maker.make();
            // Games that stay open for a while make the ranking interesting.
            predictedWorld.own.vapor = maker.uniform(60.0f, 150.0f);
            simulationHorizon = predictedWorld.tick + 500;
            fillOpponents(rates, c.opponents, predictedWorld.storms.size());
            const uint32_t seed = maker.gen();
            const int32_t shifts[] = {5, 0, 17, -3, 40, 0};

            auto run = [&](PlanEvaluator evaluator) {
                usePlanEvaluator(evaluator);
                seedRandom(seed);
                Population population;
                for (int i = 0; i < activeStrategy().populationSize; ++i) population.plans.push_back(randomPlan());
                population.plans.sort([](WindPlan& a, WindPlan& b) { return costOf(a) < costOf(b); });
                std::vector<std::vector<float>> costs;
                std::vector<std::vector<int32_t>> firstDelays;
                for (int32_t shift : shifts) {
                    evolvePopulation(population, shift);
                    costs.emplace_back();
                    firstDelays.emplace_back();
                    for (const WindPlan& plan : population.plans) {
                        costs.back().push_back(plan.cost);
                        firstDelays.back().push_back(plan.commands.empty() ? -1 : plan.commands.front().delay);
                    }
                    costs.back().push_back(population.best.cost);
                }
                usePlanEvaluator(nullptr);
                return std::make_pair(costs, firstDelays);
            };
            const auto want = run(referenceEvaluatePlan);
            const auto got = run(nullptr);
            if (c.strategy.steeringStorms) {
                ASSERT_TRUE(useStrategy(withoutSteering(c.strategy)));
                if (run(nullptr).first != got.first) ++steered;
                ASSERT_TRUE(useStrategy(c.strategy));
            }
            ASSERT_EQ(got.second, want.second) << "world " << world;
            for (size_t g = 0; g < want.first.size(); ++g) {
                for (size_t i = 0; i < want.first[g].size(); ++i) {
                    ASSERT_EQ(bitsOf(got.first[g][i]), bitsOf(want.first[g][i]))
                        << "world " << world << " generation " << g;
                }
            }
        }
        if (c.strategy.steeringStorms) {
            if (c.opponents == Opponents::Empty) {
                EXPECT_EQ(steered, 0) << "without rates no storm steers";
            } else {
                EXPECT_GT(steered, 3) << "about half of the worlds change their generations";
            }
        }
    }
}

// The cases above change the strategy and the opponent model: the guard of
// every fixture puts both back, so that no later test plays them.
TEST(ProcessStateGuard, PutsTheStrategyAndTheOpponentModelBack) {
    const Strategy strategyBefore = activeStrategy();
    const OpponentModel modelBefore = opponentModel;
    {
        const ProcessStateGuard guard;
        ASSERT_TRUE(useStrategy(strategyCases().back().strategy));
        std::mt19937 rates(1u);
        fillOpponents(rates, Opponents::Matching, 3);
        ASSERT_NE(activeStrategy(), strategyBefore);
        ASSERT_EQ(opponentModel.storms.size(), 3u);
    }
    EXPECT_EQ(activeStrategy(), strategyBefore);
    EXPECT_EQ(opponentModel.seen, modelBefore.seen);
    EXPECT_EQ(opponentModel.storms.size(), modelBefore.storms.size());
    EXPECT_EQ(bitsOf(opponentModel.largestRate), bitsOf(modelBefore.largestRate));
}

}  // namespace nimbro
