// The agent's benchmarks against the stand-in Xray-core and their floors, one program in three
// roles: the driver (what scripts/bench runs), the stand-in process and the floor process.
//
//   agent_bench [--only LIST] [--runs N] [--smoke] [--agent PATH]
//   agent_bench xray-standin ...   (standin.h)
//   agent_bench floor ...          (floor.h)
//
// LIST is a comma-separated choice of startup, updates, parse, memory and rest (default: all).
// Each figure is the median of N runs (default 3). --smoke runs each benchmark once with the
// smallest sizes, to show that every step still works.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_bench/figures.h"
#include "agent_bench/floor.h"
#include "agent_bench/scenarios.h"
#include "agent_bench/standin.h"

namespace korvane::bench {

// memory_instances needs its smallest size first: bench_memory takes that entry as the base and
// divides the growth of the later ones by the unsigned difference in instances, which must not be
// zero.
Sizes full_sizes() {
  return {.startup_instances = {1'000, 10'000},
          .updates = 10'000,
          .spawn_limits = {1, 8, 64},
          .parse_counters = 100'000,
          .parse_repetitions = 20,
          .memory_instances = {0, 1'000, 10'000},
          .cycle_instances = 10'000,
          .cycles = 20,
          .rest_instances = 10'000,
          .rest = std::chrono::seconds(60)};
}

Sizes smoke_sizes() {
  return {.startup_instances = {20},
          .updates = 20,
          .spawn_limits = {1, 8, 64},
          .parse_counters = 1'000,
          .parse_repetitions = 1,
          .memory_instances = {0, 20},
          .cycle_instances = 20,
          .cycles = 1,
          .rest_instances = 20,
          .rest = std::chrono::seconds(1)};
}

namespace {

using Benchmark = std::pair<std::string_view, void (*)(const Bench&)>;
// The names are what --only accepts, and the order here is the order of the run. The usage text
// lists the names separately and has to be kept in step.
constexpr Benchmark benchmarks[] = {{"startup", bench_startup},
                                    {"updates", bench_updates},
                                    {"parse", bench_parse},
                                    {"memory", bench_memory},
                                    {"rest", bench_rest}};

int usage() {
  std::fprintf(stderr,
               "usage: agent_bench [--only startup,updates,parse,memory,rest] [--runs N] "
               "[--smoke] [--agent PATH]\n");
  return 2;
}

// If the file cannot be read, the fields stay empty and the note is printed without figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// The names are views into the argument, which must outlive them. "a,b" gives a and b, "a,,b" has
// an empty name in the middle, a comma at the end adds nothing, and an empty list gives no names.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start < list.size();) {
    const auto end = std::min(list.find(',', start), list.size());
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

int drive(int argc, char** argv) {
  Bench bench{.programs = {.agent = KORVANE_AGENT_PATH,
                           .self = std::filesystem::read_symlink("/proc/self/exe")},
              .sizes = full_sizes(),
              .runs = 3};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that lacks its value falls through to the usage message.
    const bool has_value = i + 1 < argc;
    if (arg == "--only" && has_value) {
      only = argv[++i];
    } else if (arg == "--runs" && has_value) {
      bench.runs = std::stoul(argv[++i]);
    } else if (arg == "--agent" && has_value) {
      bench.programs.agent = argv[++i];
    } else if (arg == "--smoke") {
      bench.sizes = smoke_sizes();
      // Options apply in order: "--smoke --runs 5" makes 5 small runs, "--runs 5 --smoke" just
      // one.
      bench.runs = 1;
    } else {
      return usage();
    }
  }
  const auto names = split_list(only);
  // Names are checked before anything runs, so a typing error in the last one does not cost the
  // benchmarks before it.
  for (const auto name : names) {
    if (std::ranges::find(benchmarks, name, &Benchmark::first) == std::end(benchmarks)) {
      return usage();
    }
  }
  // Zero runs would leave figures without values, for which median throws.
  if (bench.runs == 0) return usage();

  print_note(fmt::format("{} CPUs, load average {} at the start",
                         std::thread::hardware_concurrency(), load_average()));
  for (const auto& [name, run] : benchmarks) {
    // No names selects the whole table.
    if (names.empty() || std::ranges::find(names, name) != names.end()) run(bench);
  }
  print_note(fmt::format("load average {} at the end", load_average()));
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  using namespace korvane::bench;
  const std::string_view role = argc > 1 ? argv[1] : "";
  try {
    // The program name and the role are dropped, so the role functions find their first operand at
    // argv[0], while drive gets the full arguments and starts at 1.
    if (role == "xray-standin") return run_standin(argc - 2, argv + 2);
    if (role == "floor") return run_floor(argc - 2, argv + 2);
    return drive(argc, argv);
  } catch (const std::exception& e) {
    // Failed benchmarks and malformed numbers end here with status 1; wrong usage returns 2.
    std::fprintf(stderr, "agent_bench %s: %s\n", role.empty() ? "" : std::string(role).c_str(),
                 e.what());
    return 1;
  }
}
