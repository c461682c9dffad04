// The traffic parse: the statistics repository's reading of a decoded QueryStats answer, against
// a bare walk that only sums every counter of the same list into a map by its name.
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "agent_bench/figures.h"
#include "agent_bench/procfs.h"
#include "agent_bench/scenarios.h"
#include "common/workload.h"
#include "repository/stats.h"

namespace korvane::bench {
namespace {

std::size_t bare_walk(const stats::QueryStatsResponse& response) {
  std::unordered_map<std::string_view, std::int64_t> totals;
  for (const auto& stat : response.stat()) totals[stat.name()] += stat.value();
  return totals.size();
}

// The parse must read what the counters hold, or its time says nothing.
void check_parse(const CounterSet& set, const stats::QueryStatsResponse& response) {
  const auto traffic = repository::parse_traffic(response);
  if (traffic.size() != set.instances) {
    fail(fmt::format("the parse found {} instances of {}", traffic.size(), set.instances));
  }
  for (std::size_t i = 0; i < set.instances; ++i) {
    const auto it = traffic.find(proxy_instance_id(i));
    const auto expected = expected_traffic(set, i);
    if (it == traffic.end() || it->second.uplink != expected.uplink ||
        it->second.downlink != expected.downlink || it->second.user_id != proxy_user_id(i)) {
      fail(fmt::format("the parse read instance {} wrong", proxy_instance_id(i)));
    }
  }
}

// Nanoseconds per counter of `repetitions` walks.
template <class Walk>
double ns_per_counter(const stats::QueryStatsResponse& response, std::size_t repetitions,
                      Walk walk) {
  std::size_t sink = 0;
  const auto start = monotonic_ns();
  for (std::size_t i = 0; i < repetitions; ++i) sink += walk(response);
  const auto elapsed = monotonic_ns() - start;
  if (sink == 0) fail("a walk found nothing");
  return static_cast<double>(elapsed) /
         static_cast<double>(repetitions * static_cast<std::size_t>(response.stat_size()));
}

}  // namespace

void bench_parse(const Bench& bench) {
  // Two outbound and two user counters per instance: half are the instances' outbound counters.
  const CounterSet set{
      .instances = bench.sizes.parse_counters / 4, .per_instance = 4, .value = 1000};
  const auto response = traffic_counters(set);
  check_parse(set, response);
  const auto parse = [](const stats::QueryStatsResponse& r) {
    return repository::parse_traffic(r).size();
  };
  const auto repetitions = bench.sizes.parse_repetitions;
  if (bare_walk(response) != static_cast<std::size_t>(response.stat_size())) {
    fail("the bare walk lost counters");
  }
  Figure figure{.name = fmt::format("traffic_parse.{}", response.stat_size()),
                .unit = "ns/counter"};
  for (std::size_t r = 0; r < bench.runs; ++r) {
    const double agent = ns_per_counter(response, repetitions, parse);
    figure.add(agent, ns_per_counter(response, repetitions, bare_walk));
  }
  print_figure(figure);
}

}  // namespace korvane::bench
