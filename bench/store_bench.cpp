// Placeholder replaced by the store benchmarks.
#include <benchmark/benchmark.h>

#include "json.hpp"

static void BM_ParseSmallObject(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(R"({"a":[1,2,3],"b":"x"})"));
}
BENCHMARK(BM_ParseSmallObject);
