// Start-up: the agent's stage of connecting and setting up every proxy instance, timed from the
// first Xray-core call to the last, against the floor replaying the same calls one after the
// other on a fresh stand-in.
#include <fmt/format.h>

#include "agent_bench/figures.h"
#include "agent_bench/scenarios.h"

namespace korvane::bench {
namespace {

struct StartupRun {
  Measured agent;
  Measured floor;
};

StartupRun run_startup(const Programs& programs, bool unix_socket, std::size_t instances) {
  testing::TempDir dir;
  const auto requests = dir.file("startup");
  StartupRun run;
  {
    StandinProcess xray(programs, unix_socket);
    AgentRun agent(programs, xray, {.instances = instances});
    run.agent = measured(agent.start(), "the agent's start-up");
    xray.probe().dump(requests);
    agent.finish(instances);
  }
  StandinProcess xray(programs, unix_socket);
  run.floor = measured(run_floor(programs, xray, requests, 1), "the floor of the start-up");
  return run;
}

double per_call_us(const Measured& m, std::size_t instances) {
  return m.cpu_seconds / static_cast<double>(2 + 3 * instances) * 1e6;
}

}  // namespace

void bench_startup(const Bench& bench) {
  const auto& sizes = bench.sizes.startup_instances;
  for (const bool unix_socket : {true, false}) {
    const char* transport = unix_socket ? "unix" : "tcp";
    for (const auto instances : sizes) {
      Figure time{.name = fmt::format("startup.{}.{}", transport, instances), .unit = "s"};
      Figure cpu{.name = fmt::format("cpu_per_call.{}.{}", transport, instances), .unit = "us"};
      for (std::size_t i = 0; i < bench.runs; ++i) {
        const auto run = run_startup(bench.programs, unix_socket, instances);
        time.add(run.agent.seconds, run.floor.seconds);
        cpu.add(per_call_us(run.agent, instances), per_call_us(run.floor, instances));
      }
      print_figure(time);
      if (instances == sizes.back()) print_figure(cpu);
    }
  }
}

}  // namespace korvane::bench
