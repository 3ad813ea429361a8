// The world model's share of planning: simulating a prediction forward, with
// the reference and the bot's fast simulation side by side.
#include <benchmark/benchmark.h>

#include <string>

#include "model/simulation.h"
#include "reference/reference.h"
#include "scenarios.h"

namespace nimbro {

namespace {

using Simulation = WorldState (*)(const WorldState&, int32_t);

void simulate500(benchmark::State& state, const WorldState& start, Simulation run) {
    usePrediction(start);
    for (auto _ : state) {
        WorldState later = run(start, 500);
        benchmark::DoNotOptimize(later);
    }
    state.counters["bodies"] = static_cast<double>(1 + start.storms.size() + start.rainclouds.size());
}

void registerPair(const std::string& scenario, WorldState (*world)()) {
    benchmark::RegisterBenchmark(("Simulate500/Reference/" + scenario).c_str(), [world](benchmark::State& s) {
        simulate500(s, world(), referenceSimulate);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Simulate500/Fast/" + scenario).c_str(), [world](benchmark::State& s) {
        simulate500(s, world(), simulate);
    })->Unit(benchmark::kMicrosecond);
}

[[maybe_unused]] const bool registered = [] {
    registerPair("Quiet", quietWorld);
    registerPair("Crowded", crowdedWorld);
    return true;
}();

}  // namespace

}  // namespace nimbro
