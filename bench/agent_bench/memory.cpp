// Memory and rest: the agent's peak RSS and threads right after its start-up, its RSS before and
// after traffic cycles with many counters, and its CPU while nothing happens.
#include <fmt/format.h>

#include <thread>

#include "agent_bench/figures.h"
#include "agent_bench/scenarios.h"
#include "common/workload.h"

namespace korvane::bench {
namespace {

constexpr double kib_per_mib = 1024;
// The traffic task pauses 5 s between cycles; a query later than this means it is stuck.
constexpr std::chrono::seconds kQueryStall{30};

struct StartupMemory {
  double peak_mib = 0;
  double threads = 0;
};

StartupMemory run_startup_memory(const Programs& programs, std::size_t instances) {
  StandinProcess xray(programs, false);
  AgentRun agent(programs, xray, {.instances = instances});
  agent.start();
  const auto status = agent.status();
  agent.finish(instances);
  return {static_cast<double>(status.peak_rss_kib) / kib_per_mib,
          static_cast<double>(status.threads)};
}

struct CycleMemory {
  double before_mib = 0;
  double after_mib = 0;
};

// Three counters per instance, the outbound's two with traffic in every cycle and the user's
// uplink, which the agent skips.
CycleMemory run_cycles(const Programs& programs, std::size_t instances, std::size_t cycles) {
  StandinProcess xray(programs, false);
  AgentRun agent(programs, xray, {.instances = instances});
  agent.start();
  agent.wait_for_queries(1, kQueryStall);  // the traffic task runs, with nothing to report yet
  CycleMemory memory;
  memory.before_mib = static_cast<double>(agent.status().rss_kib) / kib_per_mib;
  xray.probe().serve_counters(
      traffic_counters({.instances = instances, .per_instance = 3, .value = 4096}));
  agent.wait_for_queries(cycles, kQueryStall);
  if (!agent.control().wait_for_traffic_reports(cycles * instances,
                                                std::chrono::milliseconds(60'000))) {
    fail("the agent did not report the traffic of its cycles\n" + agent.describe());
  }
  memory.after_mib = static_cast<double>(agent.status().rss_kib) / kib_per_mib;
  agent.finish(instances);
  return memory;
}

// CPU seconds over the rest period, once the traffic task has run its first cycle. Xray-core
// lists every outbound's counters, at 0 when nothing flows.
double run_rest(const Programs& programs, std::size_t instances, std::chrono::seconds rest) {
  StandinProcess xray(programs, false);
  xray.probe().serve_counters(traffic_counters({.instances = instances, .per_instance = 2}));
  AgentRun agent(programs, xray, {.instances = instances});
  agent.start();
  agent.wait_for_queries(1, kQueryStall);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = agent.cpu_ticks();
  std::this_thread::sleep_for(rest);
  const auto after = agent.cpu_ticks();
  agent.finish(instances);
  return static_cast<double>(after - before) / ticks_per_second();
}

}  // namespace

void bench_memory(const Bench& bench) {
  const auto& sizes = bench.sizes.memory_instances;
  std::vector<Figure> peaks;
  std::vector<Figure> threads;
  for (const auto instances : sizes) {
    peaks.push_back({.name = fmt::format("memory.peak_rss.{}", instances), .unit = "MiB"});
    threads.push_back({.name = fmt::format("memory.threads.{}", instances), .unit = "threads"});
  }
  for (std::size_t r = 0; r < bench.runs; ++r) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto memory = run_startup_memory(bench.programs, sizes[i]);
      peaks[i].add(memory.peak_mib);
      threads[i].add(memory.threads);
    }
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    print_figure(peaks[i]);
    print_figure(threads[i]);
    if (i == 0) continue;
    // Each run's growth over the same run's base.
    Figure per_instance{.name = fmt::format("memory.per_instance.{}", sizes[i]), .unit = "B"};
    for (std::size_t r = 0; r < bench.runs; ++r) {
      per_instance.add((peaks[i].values[r] - peaks[0].values[r]) * kib_per_mib * 1024 /
                       static_cast<double>(sizes[i] - sizes[0]));
    }
    print_figure(per_instance);
  }

  const auto instances = bench.sizes.cycle_instances;
  const auto cycles = bench.sizes.cycles;
  const auto name = [&](const char* what) {
    return fmt::format("memory.{}.{}x{}", what, cycles, 3 * instances);
  };
  Figure before{.name = name("rss_before_cycles"), .unit = "MiB"};
  Figure after{.name = name("rss_after_cycles"), .unit = "MiB"};
  Figure growth{.name = name("cycle_growth"), .unit = "MiB"};
  for (std::size_t r = 0; r < bench.runs; ++r) {
    const auto memory = run_cycles(bench.programs, instances, cycles);
    before.add(memory.before_mib);
    after.add(memory.after_mib);
    growth.add(memory.after_mib - memory.before_mib);
  }
  for (const auto* figure : {&before, &after, &growth}) print_figure(*figure);
}

void bench_rest(const Bench& bench) {
  const auto instances = bench.sizes.rest_instances;
  Figure cpu{.name = fmt::format("rest.cpu.{}.{}s", instances, bench.sizes.rest.count()),
             .unit = "s"};
  for (std::size_t r = 0; r < bench.runs; ++r) {
    cpu.add(run_rest(bench.programs, instances, bench.sizes.rest));
  }
  print_figure(cpu);
}

}  // namespace korvane::bench
