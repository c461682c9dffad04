// The benchmarks, each printing its figures (figures.h) as they come. A full run uses the sizes
// the agent is judged by; a smoke run the smallest that still go through every step once.
#pragma once

#include <cstddef>
#include <vector>

#include "agent_bench/harness.h"

namespace korvane::bench {

struct Sizes {
  std::vector<std::size_t> startup_instances = {};  // each on a Unix socket and on loopback TCP
  std::size_t updates = 0;                          // CREATE, then as many DELETE
  std::vector<std::uint32_t> spawn_limits = {};
  std::size_t parse_counters = 0;  // half of them the proxy instances' outbound counters
  std::size_t parse_repetitions = 0;
  std::vector<std::size_t> memory_instances =
      {};  // the first is the base the others are taken over
  std::size_t cycle_instances = 0;
  std::size_t cycles = 0;  // traffic cycles of 3 counters per instance
  std::size_t rest_instances = 0;
  std::chrono::seconds rest{0};
};

Sizes full_sizes();
Sizes smoke_sizes();

struct Bench {
  Programs programs;
  Sizes sizes;
  std::size_t runs = 1;
};

// Start-up time of the agent and of the floor, and their CPU per call at the largest size.
void bench_startup(const Bench& bench);
// Streamed updates per second of the agent and of the floor, for each spawn limit.
void bench_updates(const Bench& bench);
// The traffic parse against a bare walk over the same decoded counters.
void bench_parse(const Bench& bench);
// Peak RSS after start-up, per instance, threads; RSS before and after the traffic cycles.
void bench_memory(const Bench& bench);
// CPU of an agent at rest.
void bench_rest(const Bench& bench);

}  // namespace korvane::bench
