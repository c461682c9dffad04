// Decoding of an initial configuration of 1,000 proxy instances: the strict decoder against the
// stock parser alone, to show what the descriptor walk costs on top.
#include <benchmark/benchmark.h>

#include <string>

#include "common/workload.h"
#include "runtime/proto_decode.h"

namespace {

namespace inbound = korvane::bench::inbound;

// Serializes the message before the timed loop, so building and encoding the instances counts
// towards neither result.
std::string initial_configuration(std::int64_t instances) {
  return korvane::bench::initial_configuration(static_cast<std::size_t>(instances))
      .SerializeAsString();
}

// The response is constructed and destroyed inside the loop, so each iteration decodes into an
// empty message and pays for its allocations, as the stock benchmark below does too.
void BM_StrictDecodeInitialConfiguration(benchmark::State& state) {
  const std::string bytes = initial_configuration(state.range(0));
  for (auto _ : state) {
    inbound::GetInitialConfigurationResponse response;
    auto result = korvane::runtime::strict_decode(bytes, response);
    // A decode failure marks the run as failed, so a rejected input does not pass for a fast
    // decode.
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(response);
  }
  // Both benchmarks count the same encoded size per iteration, so their byte rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StrictDecodeInitialConfiguration)->Arg(1000);

void BM_StockParseInitialConfiguration(benchmark::State& state) {
  const std::string bytes = initial_configuration(state.range(0));
  for (auto _ : state) {
    inbound::GetInitialConfigurationResponse response;
    benchmark::DoNotOptimize(response.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StockParseInitialConfiguration)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
