// The pieces every benchmark run is made of: the stand-in Xray-core process, one agent run (its
// working directory, its control-plane stand-in in this process, the agent process and its log)
// and one floor run, and the wait for the stand-in to have seen a number of calls.
//
// Anything unexpected (a process that exits early or with a failure, a call count that does not
// come out, an ERROR line in the agent's log) ends the benchmark with BenchFailure: a figure from
// a run that did not do what it should is no figure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent_bench/probe.h"
#include "agent_bench/procfs.h"
#include "e2e/agent_process.h"
#include "support/fake_control.h"
#include "support/temp_dir.h"

namespace korvane::bench {

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message);

struct Programs {
  std::filesystem::path agent;
  std::filesystem::path self;  // this program, for its stand-in and floor roles
};

// How long a run may go without the stand-in seeing a new call before it counts as stuck.
inline constexpr std::chrono::seconds kStallBound{30};

class StandinProcess {
 public:
  StandinProcess(const Programs& programs, bool unix_socket);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const char* transport() const { return unix_socket_ ? "unix" : "tcp"; }
  ProbeClient& probe() { return *probe_; }

 private:
  bool unix_socket_;
  testing::TempDir dir_;
  std::unique_ptr<e2e::AgentProcess> process_;
  std::string endpoint_;
  std::optional<ProbeClient> probe_;
};

// Polls the stand-in until it has seen `target` changes since it was armed. Fails when `client`
// (the process sending them) has exited first, or when no change arrives for kStallBound.
Progress wait_for_changes(ProbeClient& probe, std::uint64_t target, e2e::AgentProcess& client,
                          const std::string& what);

// Reads the agent's log as it grows.
class LogWatcher {
 public:
  explicit LogWatcher(std::filesystem::path path) : path_(std::move(path)) {}
  // Reads what was appended since the last call.
  void poll();
  bool initialized() const { return initialized_; }
  std::size_t error_lines() const { return error_lines_; }
  const std::string& first_error() const { return first_error_; }

 private:
  void read_line(std::string_view line);

  std::filesystem::path path_;
  std::streamoff offset_ = 0;
  std::string partial_;  // a line not yet ended
  bool initialized_ = false;
  std::size_t error_lines_ = 0;
  std::string first_error_;
};

struct AgentSetup {
  std::size_t instances = 0;  // in the initial configuration
  std::uint32_t spawn_limit = 8;
};

class AgentRun {
 public:
  // Prepares the working directory and the control-plane stand-in; the agent is not started.
  AgentRun(const Programs& programs, StandinProcess& xray, const AgentSetup& setup);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Starts the agent, watched by the stand-in, and waits for its start-up: the stand-in's view of
  // the 2 + 3N calls (checked by method), after which the log says "Initialization complete".
  Progress start();
  pid_t pid() const { return process_->pid(); }
  testing::FakeControl& control() { return control_; }

  // Waits for the stand-in to see `target` changes since it was armed.
  Progress wait_for_changes(std::uint64_t target, const std::string& what);
  // Waits until the stand-in has answered `queries` QueryStats since its counters were set;
  // fails when none comes for `stall`.
  void wait_for_queries(std::uint64_t queries, std::chrono::seconds stall);
  // Waits for the update stream to be open; its handle.
  std::shared_ptr<testing::ServerStream> update_stream();
  ProcessStatus status();
  std::int64_t cpu_ticks();

  // Ends the update stream and checks that the agent removes the `instances` instances it still
  // has and its two inbounds, logged no ERROR and exits with status 0.
  void finish(std::size_t instances);

  // The agent's standard error and its first ERROR line, for failure reports.
  std::string describe();

 private:
  void wait_initialized();

  const Programs& programs_;
  StandinProcess& xray_;
  const AgentSetup setup_;
  testing::TempDir dir_;
  testing::FakeControl control_;
  LogWatcher log_;
  std::unique_ptr<e2e::AgentProcess> process_;
};

// The stand-in's view of one floor run over the request groups in the file `groups`.
Progress run_floor(const Programs& programs, StandinProcess& xray,
                   const std::filesystem::path& groups, std::size_t workers);

// Checks that `progress` counts exactly `expected` of each method, and nothing else.
void expect_counts(const Progress& progress,
                   const std::vector<std::pair<std::string_view, std::uint64_t>>& expected,
                   const std::string& what);

// Span and CPU of the measured calls, checked to be complete.
struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;
};
Measured measured(const Progress& progress, const std::string& what);

}  // namespace korvane::bench
