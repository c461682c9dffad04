// The parse step of the traffic query over 10,000 counters: both directions of 2,500 proxy
// instances' outbounds, and both of their users, which are skipped.
#include <benchmark/benchmark.h>

#include "common/workload.h"
#include "repository/stats.h"

namespace {

void BM_ParseTraffic(benchmark::State& state) {
  const auto response = korvane::bench::traffic_counters(
      {.instances = static_cast<std::size_t>(state.range(0)) / 4, .per_instance = 4, .value = 17});
  for (auto _ : state) {
    auto traffic = korvane::repository::parse_traffic(response);
    benchmark::DoNotOptimize(traffic);
  }
  state.SetItemsProcessed(state.iterations() * response.stat_size());
}
BENCHMARK(BM_ParseTraffic)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
