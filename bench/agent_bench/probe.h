// How the driver steers and reads the benchmark's stand-in Xray-core, over a small server of its
// own beside the stand-in's (text payloads). The stand-in counts the calls that change Xray-core
// (every handler and routing call), notes on CLOCK_MONOTONIC when the first and the target-th of
// them arrived since it was armed, and reads the CPU time of the watched client process at those
// two moments. So the agent and the floor are timed by the same clock at the same two points.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent_bench/blocking.h"
#include "xray/app/stats/command.pb.h"

namespace korvane::bench {

namespace probe_method {
inline constexpr std::string_view arm = "/korvane.bench.Probe/Arm";
inline constexpr std::string_view watch = "/korvane.bench.Probe/Watch";
inline constexpr std::string_view progress = "/korvane.bench.Probe/Progress";
inline constexpr std::string_view serve_counters = "/korvane.bench.Probe/ServeCounters";
inline constexpr std::string_view dump = "/korvane.bench.Probe/Dump";
}  // namespace probe_method

// What the stand-in has seen since it was last armed.
struct Progress {
  std::uint64_t changes = 0;  // handler and routing calls
  std::uint64_t queries = 0;  // QueryStats calls since the counters to serve were last set
  std::int64_t first_ns = 0;  // arrival of the first change; 0: none yet
  std::int64_t done_ns = 0;   // arrival of the target-th change; 0: not yet
  // CPU ticks of the watched process at those two arrivals; -1 when no process was watched.
  std::int64_t cpu_first = -1;
  std::int64_t cpu_done = -1;
  std::map<std::string, std::uint64_t> per_method;  // changes by method path

  bool done() const { return done_ns != 0; }
  std::uint64_t count(std::string_view method) const;
};

std::string encode_progress(const Progress& progress);
Progress decode_progress(std::string_view text);

// Arm payload: the target in decimal; watch payload: the pid in decimal.
std::string encode_arm(std::uint64_t target);
std::uint64_t decode_arm(std::string_view text);

// The driver's end. Every call throws std::runtime_error when the stand-in does not answer OK.
class ProbeClient {
 public:
  explicit ProbeClient(std::string_view endpoint);

  // Resets the counts and times and forgets the calls recorded so far; the watched process stays.
  void arm(std::uint64_t target);
  void watch(pid_t pid);
  Progress progress();
  // Sets these counters, and sets them again after every QueryStats, so that each query answers
  // them with these values whatever its reset did; resets the query count.
  void serve_counters(const ::xray::app::stats::command::QueryStatsResponse& response);
  // Writes the changes recorded since the last arm, as one group (see requests.h); their number.
  std::size_t dump(const std::filesystem::path& path);

 private:
  std::string call(std::string_view method, const std::string& payload);

  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace korvane::bench
