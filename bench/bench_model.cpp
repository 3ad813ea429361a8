// Placeholder replaced by the planner's benchmarks.
#include <benchmark/benchmark.h>

#include "model/simulation.h"

static void BM_DriftFactors500(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(driftFactors(500));
}
BENCHMARK(BM_DriftFactors500);
