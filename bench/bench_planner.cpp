// The planner's inner loop: scoring plans and running generations, with the
// reference evaluation and the bot's fast one side by side. Names differ
// only in Reference and Fast; the Strategy pair differs in the record played.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "allocations.h"
#include "model/broad_phase.h"
#include "model/merge_pass.h"
#include "model/simulation.h"
#include "planner/evaluation.h"
#include "planner/evaluation_testing.h"
#include "planner/opponents.h"
#include "planner/plan.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "platform/rng.h"
#include "reference/reference.h"
#include "scenarios.h"

namespace nimbro {

namespace {

constexpr int32_t kConsumedTicks = 5;  // the prediction's advance between generations

// Only the fast path counts pairs; the reference examines the same ones.
void reportPairs(benchmark::State& state, uint64_t pairs, double evaluations) {
    state.counters["pairs_per_evaluation"] = static_cast<double>(pairs) / evaluations;
    // Seconds per pair, shown by the rate's inverse: nanoseconds per pair.
    state.counters["ns_per_pair"] = benchmark::Counter(static_cast<double>(pairs) * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void evaluate(benchmark::State& state, const WorldState& world, PlanEvaluator evaluator) {
    usePrediction(world);
    seedRandom(7);
    std::vector<WindPlan> plans;
    for (int i = 0; i < 64; ++i) plans.push_back(randomPlan());
    usePlanEvaluator(evaluator);
    evaluatePlan(plans[0]);  // grows the scratch arrays before counting
    size_t next = 0;
    const uint64_t pairs = pairsExamined();
    const uint64_t fullMinimum = fullMinimumPasses();
    const uint64_t allocations = heapAllocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluatePlan(plans[next]));
        next = (next + 1) % plans.size();
    }
    const double evaluations = static_cast<double>(state.iterations());
    state.counters["heap_allocations_per_evaluation"] =
        static_cast<double>(heapAllocations() - allocations) / evaluations;
    if (evaluator == nullptr) {
        reportPairs(state, pairsExamined() - pairs, evaluations);
        state.counters["full_minimum_per_evaluation"] =
            static_cast<double>(fullMinimumPasses() - fullMinimum) / evaluations;
    }
    state.counters["evaluations_per_s"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
    state.counters["bodies"] = static_cast<double>(1 + world.storms.size() + world.rainclouds.size());
    usePlanEvaluator(nullptr);
}

// One generation from a freshly seeded population, every iteration: the
// same 46 evaluations whatever the build's speed. Seeding and its sort are
// not timed.
void generation(benchmark::State& state, const WorldState& world, PlanEvaluator evaluator) {
    usePrediction(world);
    usePlanEvaluator(evaluator);
    uint64_t pairs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seedRandom(11);
        Population population;
        for (int i = 0; i < activeStrategy().populationSize; ++i) population.plans.push_back(randomPlan());
        population.plans.sort([](WindPlan& a, WindPlan& b) { return costOf(a) < costOf(b); });
        const uint64_t before = pairsExamined();
        state.ResumeTiming();
        evolvePopulation(population, kConsumedTicks);
        benchmark::DoNotOptimize(population.best.cost);
        pairs += pairsExamined() - before;
    }
    const double generations = static_cast<double>(state.iterations());
    // Every plan on entry and the copies of the best third: 46 of 35 plans
    // (8 removed, 11 copies and 8 fresh ones).
    const int size = activeStrategy().populationSize;
    const double evaluationsPerGeneration = size + size / 3;
    state.counters["evaluations_per_s"] =
        benchmark::Counter(generations * evaluationsPerGeneration, benchmark::Counter::kIsRate);
    state.counters["generations_per_budget"] =
        benchmark::Counter(generations * activeStrategy().planningBudget, benchmark::Counter::kIsRate);
    if (evaluator == nullptr) reportPairs(state, pairs, generations * evaluationsPerGeneration);
    usePlanEvaluator(nullptr);
}

// The fast evaluation with every pass scanning all pairs: beside the sweep,
// it shows from which body count the grid wins.
void evaluateAllPairs(benchmark::State& state, const WorldState& world, PlanEvaluator) {
    useBroadPhaseFrom(SIZE_MAX);
    evaluate(state, world, nullptr);
    useBroadPhaseFrom(kBroadPhaseBodies);
}

// The steering rate every storm of the strategy pair's scenario is seen with:
// velocity units per tick, of the order the server's greedy storms show.
constexpr float kObservedSteerRate = 0.03f;

// The opponent model after the control loop has watched the scenario's
// storms steer at that rate.
OpponentModel steeringModel(const WorldState& world) {
    OpponentModel model;
    model.seen = true;
    model.tick = world.tick;
    for (const CloudState& storm : world.storms) {
        StormTrack track;
        track.last = storm;
        track.steerRate = kObservedSteerRate;
        model.storms.push_back(track);
    }
    model.largestRate = world.storms.empty() ? 0.0f : kObservedSteerRate;
    return model;
}

// One generation of the crowded scenario under a shipped record, against
// storms seen steering: the pair's ratio is what one record's opponents'
// step costs over the other's. The record and the model played before are
// put back afterwards.
void strategyGeneration(benchmark::State& state, const Strategy& strategy) {
    const Strategy played = activeStrategy();
    const OpponentModel model = opponentModel;
    if (!useStrategy(strategy)) {
        state.SkipWithError("the record cannot be played");
        return;
    }
    const WorldState world = crowdedWorld();
    opponentModel = steeringModel(world);
    generation(state, world, nullptr);
    opponentModel = model;
    useStrategy(played);
}

void registerPair(const std::string& what, const std::string& scenario, WorldState (*world)(),
                  void (*run)(benchmark::State&, const WorldState&, PlanEvaluator), benchmark::TimeUnit unit,
                  bool withReference = true) {
    if (withReference) {
        benchmark::RegisterBenchmark((what + "/Reference/" + scenario).c_str(), [world, run](benchmark::State& s) {
            run(s, world(), referenceEvaluatePlan);
        })->Unit(unit);
    }
    benchmark::RegisterBenchmark((what + "/Fast/" + scenario).c_str(), [world, run](benchmark::State& s) {
        run(s, world(), nullptr);
    })->Unit(unit);
}

template <int Bodies>
WorldState sweep() {
    return sweepWorld(Bodies);
}

// The reference sweep stops at 2,000 bodies: one reference evaluation of
// 5,000 takes many seconds, more than the benchmark smoke run can spend.
[[maybe_unused]] const bool registered = [] {
    registerPair("Evaluation", "Quiet", quietWorld, evaluate, benchmark::kMicrosecond);
    registerPair("Evaluation", "Crowded", crowdedWorld, evaluate, benchmark::kMicrosecond);
    registerPair("Generation", "Quiet", quietWorld, generation, benchmark::kMillisecond);
    registerPair("Generation", "Crowded", crowdedWorld, generation, benchmark::kMillisecond);
    // Today's tuned strategy and the tuned one, on the same storms seen steering.
    benchmark::RegisterBenchmark("Strategy/Today/Crowded", [](benchmark::State& s) {
        strategyGeneration(s, kSecondTunedStrategy);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Strategy/Tuned/Crowded", [](benchmark::State& s) {
        strategyGeneration(s, kTunedStrategy);
    })->Unit(benchmark::kMillisecond);
    registerPair("Sweep", "Bodies:50", sweep<50>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:100", sweep<100>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:200", sweep<200>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:400", sweep<400>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:1000", sweep<1000>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:2000", sweep<2000>, evaluate, benchmark::kMicrosecond);
    registerPair("Sweep", "Bodies:5000", sweep<5000>, evaluate, benchmark::kMicrosecond, false);
    registerPair("Evaluation", "Lattice5000", latticeWorld, evaluate, benchmark::kMicrosecond, false);
    registerPair("Generation", "Lattice5000", latticeWorld, generation, benchmark::kMillisecond, false);
    for (const auto& entry : {std::pair{"Bodies:400", &sweep<400>}, std::pair{"Bodies:700", &sweep<700>},
                              std::pair{"Bodies:1000", &sweep<1000>}, std::pair{"Bodies:2000", &sweep<2000>},
                              std::pair{"Bodies:5000", &sweep<5000>}}) {
        WorldState (*world)() = entry.second;
        benchmark::RegisterBenchmark((std::string("SweepAllPairs/Fast/") + entry.first).c_str(),
                                     [world](benchmark::State& s) { evaluateAllPairs(s, world(), nullptr); })
            ->Unit(benchmark::kMicrosecond);
    }
    // A fixed amount of work (every one of the 64 plans 4 times, after the
    // warm-up evaluation), for instruction counts under callgrind that do not
    // depend on the machine's load: total instructions of evaluatePlan / 257
    // (the reference's through its own evaluation function).
    for (const auto& entry : {std::pair{"Quiet", &quietWorld}, std::pair{"Crowded", &crowdedWorld}}) {
        WorldState (*world)() = entry.second;
        benchmark::RegisterBenchmark((std::string("FixedWork/Reference/") + entry.first).c_str(),
                                     [world](benchmark::State& s) { evaluate(s, world(), referenceEvaluatePlan); })
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(256);
        benchmark::RegisterBenchmark((std::string("FixedWork/Fast/") + entry.first).c_str(),
                                     [world](benchmark::State& s) { evaluate(s, world(), nullptr); })
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(256);
    }
    return true;
}();

}  // namespace

}  // namespace nimbro
