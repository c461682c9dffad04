// Update throughput: a burst of streamed CREATE updates, then as many DELETE updates, each timed
// from the first Xray-core call to the last, against the floor sending the same calls with as
// many workers as the agent may run update tasks.
#include <fmt/format.h>

#include "agent_bench/figures.h"
#include "agent_bench/requests.h"
#include "agent_bench/scenarios.h"
#include "common/workload.h"
#include "xray/service_clients.h"

namespace korvane::bench {
namespace {

struct Phase {
  const char* name;
  inbound::UpdateType type;
  std::vector<std::pair<std::string_view, std::uint64_t>> calls_per_update;
};

const Phase phases[] = {
    {"create",
     inbound::CREATE,
     {{xray::alter_inbound_path, 1}, {xray::add_outbound_path, 1}, {xray::add_rule_path, 1}}},
    {"delete",
     inbound::DELETE,
     {{xray::remove_rule_path, 1}, {xray::remove_outbound_path, 1}, {xray::alter_inbound_path, 1}}},
};

struct PhaseRun {
  double agent_rate = 0;
  double floor_rate = 0;
};

// Pushes the phase's updates and waits for their calls; the calls, one group per update, go to
// `groups` for the floor. Updates per second.
double push_phase(AgentRun& agent, StandinProcess& xray, const Phase& phase, std::size_t updates,
                  const std::filesystem::path& groups) {
  const auto n = static_cast<std::uint64_t>(updates);
  xray.probe().arm(3 * n);
  for (std::size_t i = 0; i < updates; ++i) {
    if (!agent.control().push_update(instance_update(phase.type, i))) {
      fail("the update stream closed\n" + agent.describe());
    }
  }
  const std::string what = fmt::format("the {} updates", phase.name);
  const auto progress = agent.wait_for_changes(3 * n, what);
  auto expected = phase.calls_per_update;
  for (auto& [method, count] : expected) count *= n;
  expect_counts(progress, expected, what);
  const auto recorded = groups.string() + ".recorded";
  xray.probe().dump(recorded);
  write_groups(groups, group_by_subject(read_groups(recorded).at(0)));
  return static_cast<double>(updates) / measured(progress, what).seconds;
}

std::vector<PhaseRun> run_updates(const Programs& programs, std::size_t updates,
                                  std::uint32_t spawn_limit) {
  testing::TempDir dir;
  std::vector<PhaseRun> runs(std::size(phases));
  {
    StandinProcess xray(programs, false);
    AgentRun agent(programs, xray, {.instances = 0, .spawn_limit = spawn_limit});
    agent.start();
    xray.probe().dump(dir.file("inbounds"));
    agent.update_stream();
    for (std::size_t i = 0; i < std::size(phases); ++i) {
      runs[i].agent_rate = push_phase(agent, xray, phases[i], updates, dir.file(phases[i].name));
    }
    agent.finish(0);
  }
  StandinProcess xray(programs, false);
  run_floor(programs, xray, dir.file("inbounds"), 1);
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    const auto floor = run_floor(programs, xray, dir.file(phases[i].name), spawn_limit);
    runs[i].floor_rate =
        static_cast<double>(updates) / measured(floor, "the floor of the updates").seconds;
  }
  return runs;
}

}  // namespace

void bench_updates(const Bench& bench) {
  for (const auto spawn_limit : bench.sizes.spawn_limits) {
    std::vector<Figure> figures;
    for (const auto& phase : phases) {
      figures.push_back({.name = fmt::format("updates.{}.spawn_limit_{}", phase.name, spawn_limit),
                         .unit = "updates/s",
                         .is_rate = true});
    }
    for (std::size_t r = 0; r < bench.runs; ++r) {
      const auto runs = run_updates(bench.programs, bench.sizes.updates, spawn_limit);
      for (std::size_t i = 0; i < runs.size(); ++i) {
        figures[i].add(runs[i].agent_rate, runs[i].floor_rate);
      }
    }
    for (const auto& figure : figures) print_figure(figure);
  }
}

}  // namespace korvane::bench
