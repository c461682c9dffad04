#include "agent_bench/harness.h"

#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent_bench/requests.h"
#include "common/workload.h"
#include "xray/service_clients.h"

namespace korvane::bench {
namespace {

constexpr std::string_view kNodeId = "node-bench-1";
constexpr std::string_view kSecret = "bench shared secret";
constexpr auto kPoll = std::chrono::milliseconds(5);

// Keeps the end of a long text, where a process's last messages stand.
std::string tail(const std::string& text, std::size_t max = 2000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

void fail(const std::string& message) { throw BenchFailure(message); }

// The child is this same program in its xray-standin role. It announces itself through a file
// named endpoints in its directory: the first line is the endpoint for clients, the second the one
// for the probe.
StandinProcess::StandinProcess(const Programs& programs, bool unix_socket)
    : unix_socket_(unix_socket) {
  std::vector<std::string> arguments{"xray-standin", dir_.path().string()};
  if (unix_socket) arguments.emplace_back("unix");
  process_ = std::make_unique<e2e::AgentProcess>(programs.self, dir_.path(), dir_.file("out"),
                                                 dir_.file("err"), arguments);
  const auto endpoints_file = dir_.file("endpoints");
  // An early exit also ends the wait, so that a child that fails at once is reported at once; the
  // check after it tells the two cases apart.
  if (!e2e::wait_until(
          [&] { return std::filesystem::exists(endpoints_file) || !process_->running(); })) {
    fail("the stand-in Xray-core did not start");
  }
  if (!process_->running()) fail("the stand-in Xray-core exited: " + process_->stderr_text());
  std::istringstream endpoints(e2e::read_file(endpoints_file));
  std::string probe_endpoint;
  if (!std::getline(endpoints, endpoint_) || !std::getline(endpoints, probe_endpoint)) {
    fail("the stand-in Xray-core wrote no endpoints");
  }
  probe_.emplace(probe_endpoint);
}

StandinProcess::~StandinProcess() {
  // The probe goes first, while the process it is connected to still runs.
  probe_.reset();
  process_->send_signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
}

// The stall limit bounds the time between new calls, not the whole wait, so a long run may take as
// long as it needs while the count keeps moving.
Progress wait_for_changes(ProbeClient& probe, std::uint64_t target, e2e::AgentProcess& client,
                          const std::string& what) {
  std::uint64_t last = 0;
  auto last_change = std::chrono::steady_clock::now();
  for (;;) {
    auto progress = probe.progress();
    if (progress.changes >= target) {
      // Passing the target is a failure too: the client sent calls that the benchmark did not
      // foresee, and its figure would cover different work.
      if (progress.changes > target) {
        fail(fmt::format("{}: {} calls where {} were expected", what, progress.changes, target));
      }
      return progress;
    }
    if (!client.running()) {
      fail(fmt::format("{}: the client ended ({}) after {} of {} calls", what,
                       client.wait(std::chrono::milliseconds(0)).describe(), progress.changes,
                       target));
    }
    const auto now = std::chrono::steady_clock::now();
    // A changed count restarts the stall clock.
    if (progress.changes != last) {
      last = progress.changes;
      last_change = now;
    } else if (now - last_change > kStallBound) {
      fail(fmt::format("{}: stuck after {} of {} calls", what, progress.changes, target));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The file is opened afresh on each poll and read from the saved offset. A missing file is no
// error, as the agent may not have created it yet; a later poll finds it.
void LogWatcher::poll() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(offset_);
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += static_cast<std::streamoff>(chunk.size());
  partial_ += chunk;
  std::size_t begin = 0;
  // Only ended lines are examined. A chunk "a\nb" hands over "a" and keeps "b", which the next
  // chunk continues, so a line caught half written is not missed or counted twice.
  for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', begin)) {
    read_line(std::string_view(partial_).substr(begin, end - begin));
    begin = end + 1;
  }
  partial_.erase(0, begin);
}

void LogWatcher::read_line(std::string_view line) {
  if (line.find("] ERROR ") != std::string_view::npos) {
    // The count covers all ERROR lines, but only the first text is kept for the failure report.
    if (error_lines_++ == 0) first_error_ = line;
  }
  if (line.ends_with(": Initialization complete")) initialized_ = true;
}

AgentRun::AgentRun(const Programs& programs, StandinProcess& xray, const AgentSetup& setup)
    : programs_(programs),
      xray_(xray),
      setup_(setup),
      control_(testing::ListenAddress{},
               testing::ControlOptions{std::string(kNodeId), std::string(kSecret)}),
      log_(dir_.file("logs") / "agent.log") {
  std::filesystem::create_directory(dir_.file("logs"));
  control_.set_initial_configuration(initial_configuration(setup.instances));
  e2e::AgentConfig config;
  config.id = kNodeId;
  config.secret = kSecret;
  config.spawn_limit = setup.spawn_limit;
  config.control_endpoint = control_.endpoint();
  config.xray_endpoint = xray.endpoint();
  e2e::write_file(dir_.file("config.json"), e2e::config_json(config));
}

// The total is two inbounds plus, for each instance, one inbound alteration, one outbound and one
// rule: 20 instances make 62 calls.
Progress AgentRun::start() {
  const auto n = static_cast<std::uint64_t>(setup_.instances);
  // Armed before the process exists, so that its very first call is counted.
  xray_.probe().arm(2 + 3 * n);
  process_ = std::make_unique<e2e::AgentProcess>(programs_.agent, dir_.path(), dir_.file("stdout"),
                                                 dir_.file("stderr"));
  // Follows the start directly, because measured rejects a run whose first call came before the
  // watch.
  xray_.probe().watch(process_->pid());
  auto progress = wait_for_changes(2 + 3 * n, "the start-up");
  expect_counts(progress,
                {{xray::add_inbound_path, 2},
                 {xray::alter_inbound_path, n},
                 {xray::add_outbound_path, n},
                 {xray::add_rule_path, n}},
                "the start-up");
  wait_initialized();
  return progress;
}

// Adds the agent's stderr and first ERROR line to the failure, which the free function cannot
// know.
Progress AgentRun::wait_for_changes(std::uint64_t target, const std::string& what) {
  try {
    return bench::wait_for_changes(xray_.probe(), target, *process_, what);
  } catch (const BenchFailure& failure) {
    fail(std::string(failure.what()) + "\n" + describe());
  }
}

void AgentRun::wait_initialized() {
  const bool initialized = e2e::wait_until(
      [&] {
        log_.poll();
        return log_.initialized() || !process_->running();
      },
      std::chrono::milliseconds(60'000));
  // The wait also ends when the agent exits, so the log decides whether the start-up was
  // completed.
  if (!initialized || !log_.initialized())
    fail("the agent did not complete its start-up\n" + describe());
}

std::shared_ptr<testing::ServerStream> AgentRun::update_stream() {
  if (!control_.wait_for_update_stream(0, std::chrono::milliseconds(60'000))) {
    fail("the agent did not open the update stream\n" + describe());
  }
  return control_.update_stream(0);
}

// Unlike the wait for changes, this accepts more queries than asked for, since the agent goes on
// querying by itself.
void AgentRun::wait_for_queries(std::uint64_t queries, std::chrono::seconds stall) {
  std::uint64_t last = 0;
  auto last_query = std::chrono::steady_clock::now();
  for (;;) {
    const auto seen = xray_.probe().progress().queries;
    if (seen >= queries) return;
    if (!process_->running()) fail("the agent ended while its traffic was read\n" + describe());
    const auto now = std::chrono::steady_clock::now();
    if (seen != last) {
      last = seen;
      last_query = now;
    } else if (now - last_query > stall) {
      fail(fmt::format("the agent stopped querying the traffic after {} of {} queries\n{}", seen,
                       queries, describe()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ProcessStatus AgentRun::status() {
  auto status = process_status(process_->pid());
  if (!status) fail("the agent is gone\n" + describe());
  return *status;
}

std::int64_t AgentRun::cpu_ticks() {
  auto ticks = bench::cpu_ticks(process_->pid());
  if (!ticks) fail("the agent is gone\n" + describe());
  return *ticks;
}

void AgentRun::finish(std::size_t instances) {
  // Called for its wait alone: the stream must be open before it can be ended.
  update_stream();
  auto& probe = xray_.probe();
  // Counts start anew here. One rule and one outbound go for each instance, and two inbounds at
  // the end: 20 instances make 42 calls. The caller passes the number still present, which updates
  // may have changed.
  probe.arm(2 * instances + 2);
  control_.end_updates();
  // The counts are read after the exit, when the agent can send no more calls.
  const auto exit = process_->wait(std::chrono::milliseconds(120'000));
  if (!exit.exited_with(0)) fail("the agent ended with " + exit.describe() + "\n" + describe());
  const auto n = static_cast<std::uint64_t>(instances);
  expect_counts(probe.progress(),
                {{xray::remove_rule_path, n},
                 {xray::remove_outbound_path, n},
                 {xray::remove_inbound_path, 2}},
                "the removal at the end of the stream");
  // Picks up what the agent logged up to its exit.
  log_.poll();
  if (log_.error_lines() > 0) {
    fail(fmt::format("the agent logged {} ERROR lines, the first: {}", log_.error_lines(),
                     log_.first_error()));
  }
}

std::string AgentRun::describe() {
  log_.poll();
  // There is no process before start, and then the text is empty.
  std::string text = "agent stderr: " + tail(process_ ? process_->stderr_text() : "");
  if (log_.error_lines() > 0) text += "\nfirst ERROR line of the log: " + log_.first_error();
  return text;
}

Progress run_floor(const Programs& programs, StandinProcess& xray,
                   const std::filesystem::path& groups, std::size_t workers) {
  std::uint64_t count = 0;
  // Each recorded request is one call, so the sum over the groups is the target.
  for (const auto& group : read_groups(groups)) count += group.size();
  testing::TempDir dir;
  auto& probe = xray.probe();
  probe.arm(count);
  e2e::AgentProcess floor(programs.self, dir.path(), dir.file("out"), dir.file("err"),
                          {"floor", xray.endpoint(), groups.string(), std::to_string(workers)});
  probe.watch(floor.pid());
  const std::string what = fmt::format("the floor ({} workers)", workers);
  Progress progress;
  try {
    progress = wait_for_changes(probe, count, floor, what);
  } catch (const BenchFailure& failure) {
    fail(std::string(failure.what()) + "\nfloor stderr: " + tail(floor.stderr_text()));
  }
  // Reaching the count does not show that the calls succeeded; the exit status does, being 1 if
  // one failed.
  const auto exit = floor.wait(std::chrono::milliseconds(60'000));
  if (!exit.exited_with(0)) {
    fail(what + " ended with " + exit.describe() + ": " + tail(floor.stderr_text()));
  }
  return progress;
}

void expect_counts(const Progress& progress,
                   const std::vector<std::pair<std::string_view, std::uint64_t>>& expected,
                   const std::string& what) {
  std::uint64_t total = 0;
  for (const auto& [method, count] : expected) {
    total += count;
    if (progress.count(method) != count) {
      fail(fmt::format("{}: {} {} calls where {} were expected", what, progress.count(method),
                       method, count));
    }
  }
  // The sum catches calls of methods that are not in the expected list.
  if (progress.changes != total) {
    fail(fmt::format("{}: {} calls where {} were expected", what, progress.changes, total));
  }
}

// Seconds run from the first call to the last: 2e9 ns to 5e9 ns gives 3. CPU comes from the tick
// difference: 50 ticks at 100 per second give 0.5.
Measured measured(const Progress& progress, const std::string& what) {
  if (!progress.done() || progress.first_ns == 0) fail(what + ": the calls are not complete");
  // A negative reading means that no CPU time was obtained at that end of the span.
  if (progress.cpu_first < 0 || progress.cpu_done < 0) {
    fail(what + ": the first call came before the client was watched");
  }
  return {static_cast<double>(progress.done_ns - progress.first_ns) / 1e9,
          static_cast<double>(progress.cpu_done - progress.cpu_first) / ticks_per_second()};
}

}  // namespace korvane::bench
