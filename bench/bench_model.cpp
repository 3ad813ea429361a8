// The world model's share of planning: simulating a prediction forward.
#include <benchmark/benchmark.h>

#include "model/simulation.h"
#include "scenarios.h"

namespace {

void simulate500(benchmark::State& state, const WorldState& world) {
    usePrediction(world);
    for (auto _ : state) {
        WorldState later = simulate(world, 500);
        benchmark::DoNotOptimize(later);
    }
    state.counters["bodies"] = static_cast<double>(1 + world.storms.size() + world.rainclouds.size());
}

void BM_Simulate500Quiet(benchmark::State& state) {
    simulate500(state, quietWorld());
}
void BM_Simulate500Crowded(benchmark::State& state) {
    simulate500(state, crowdedWorld());
}

}  // namespace

BENCHMARK(BM_Simulate500Quiet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Simulate500Crowded)->Unit(benchmark::kMicrosecond);
