// What the benchmarks read of a process from /proc, and the one clock every process of a run
// shares (CLOCK_MONOTONIC), so that times taken in the stand-in and in the driver compare.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace korvane::bench {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t monotonic_ns();

// User plus system CPU time of the whole process (all its threads, those ended included), in
// clock ticks; nullopt when the process is gone.
std::optional<std::int64_t> cpu_ticks(pid_t pid);
double ticks_per_second();

struct ProcessStatus {
  std::int64_t peak_rss_kib = 0;  // VmHWM
  std::int64_t rss_kib = 0;       // VmRSS
  std::int64_t threads = 0;
};
std::optional<ProcessStatus> process_status(pid_t pid);

}  // namespace korvane::bench
