// The parse step of the traffic query over 10,000 counters: both directions of 4,500 proxy
// instances' outbounds, and 1,000 counters of other kinds that are skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "repository/instance_name.h"
#include "repository/stats.h"

namespace {

namespace stats = ::xray::app::stats::command;

stats::QueryStatsResponse counters(int total) {
  stats::QueryStatsResponse response;
  const int skipped = total / 10;
  const int instances = (total - skipped) / 2;
  for (int i = 0; i < instances; ++i) {
    const auto tag = korvane::repository::instance_name(static_cast<std::uint64_t>(i) * 7 + 1000,
                                                        static_cast<std::uint64_t>(i) + 1);
    for (const char* direction : {"uplink", "downlink"}) {
      auto& stat = *response.add_stat();
      stat.set_name("outbound>>>" + tag + ">>>traffic>>>" + direction);
      stat.set_value(i * 1024 + 17);
    }
  }
  for (int i = 0; i < skipped; ++i) {
    auto& stat = *response.add_stat();
    stat.set_name("user>>>" + std::to_string(i) + "_1@korvane.internal>>>traffic>>>uplink");
    stat.set_value(i);
  }
  return response;
}

void BM_ParseTraffic(benchmark::State& state) {
  const auto response = counters(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto traffic = korvane::repository::parse_traffic(response);
    benchmark::DoNotOptimize(traffic);
  }
  state.SetItemsProcessed(state.iterations() * response.stat_size());
}
BENCHMARK(BM_ParseTraffic)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
