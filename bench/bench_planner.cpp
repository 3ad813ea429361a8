// The planner's inner loop: scoring plans and running generations.
#include <benchmark/benchmark.h>

#include <vector>

#include "planner/evaluation.h"
#include "planner/plan.h"
#include "planner/population.h"
#include "platform/rng.h"
#include "scenarios.h"

namespace {

constexpr int kEvaluationsPerGeneration = 46;
constexpr int32_t kConsumedTicks = 5;      // the prediction's advance between generations

void evaluate(benchmark::State& state, const WorldState& world) {
    usePrediction(world);
    seedRandom(7);
    std::vector<WindPlan> plans;
    for (int i = 0; i < 64; ++i) plans.push_back(randomPlan());
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluatePlan(plans[next]));
        next = (next + 1) % plans.size();
    }
    state.counters["evaluations_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void generation(benchmark::State& state, const WorldState& world) {
    usePrediction(world);
    seedRandom(11);
    // Seeded as seedPopulation does, without its report line, which would
    // land in the middle of the results table.
    Population population;
    for (int i = 0; i < kPopulationSize; ++i) population.plans.push_back(randomPlan());
    population.plans.sort([](WindPlan& a, WindPlan& b) { return costOf(a) < costOf(b); });
    for (auto _ : state) {
        evolvePopulation(population, kConsumedTicks);
        benchmark::DoNotOptimize(population.best.cost);
    }
    const double generations = static_cast<double>(state.iterations());
    state.counters["evaluations_per_s"] =
        benchmark::Counter(generations * kEvaluationsPerGeneration, benchmark::Counter::kIsRate);
    state.counters["generations_per_budget"] =
        benchmark::Counter(generations * kPlanningBudget, benchmark::Counter::kIsRate);
}

void BM_EvaluatePlanQuiet(benchmark::State& state) {
    evaluate(state, quietWorld());
}
void BM_EvaluatePlanCrowded(benchmark::State& state) {
    evaluate(state, crowdedWorld());
}
void BM_GenerationQuiet(benchmark::State& state) {
    generation(state, quietWorld());
}
void BM_GenerationCrowded(benchmark::State& state) {
    generation(state, crowdedWorld());
}

}  // namespace

BENCHMARK(BM_EvaluatePlanQuiet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluatePlanCrowded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerationQuiet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerationCrowded)->Unit(benchmark::kMillisecond);
