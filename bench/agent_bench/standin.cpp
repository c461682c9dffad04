#include "agent_bench/standin.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent_bench/probe.h"
#include "agent_bench/procfs.h"
#include "agent_bench/requests.h"
#include "e2e/agent_process.h"
#include "support/fake_xray.h"
#include "support/standin_process.h"

namespace korvane::bench {
namespace {

namespace stats = ::xray::app::stats::command;

class Standin {
 public:
  explicit Standin(testing::FakeXray& xray) : xray_(xray) {}

  void observe(std::string_view method) {
    if (is_change(method)) {
      note_change(method);
    } else if (method == testing::xray_method::query_stats) {
      std::lock_guard lock(mu_);
      ++progress_.queries;
      refill_counters();
    }
  }

  std::string steer(std::string_view method, const std::string& payload) {
    // Without the lock: reading the recording waits for calls being answered, whose observation
    // may wait for the lock.
    if (method == probe_method::dump) return std::to_string(dump(payload));
    std::lock_guard lock(mu_);
    if (method == probe_method::arm) {
      target_ = decode_arm(payload);
      progress_ = Progress{.queries = progress_.queries, .per_method = {}};
      xray_.clear_calls();
      return {};
    }
    if (method == probe_method::watch) {
      watched_ = static_cast<pid_t>(std::stol(payload));
      return {};
    }
    if (method == probe_method::progress) return encode_progress(progress_);
    if (method == probe_method::serve_counters) {
      if (!counters_.ParseFromString(payload)) throw std::runtime_error("malformed counters");
      refill_counters();
      progress_.queries = 0;
      return {};
    }
    throw std::runtime_error("unknown method " + std::string(method));
  }

 private:
  void note_change(std::string_view method) {
    const auto now = monotonic_ns();
    std::lock_guard lock(mu_);
    const auto n = ++progress_.changes;
    ++progress_.per_method[std::string(method)];
    if (n == 1) {
      progress_.first_ns = now;
      progress_.cpu_first = watched_ticks();
    }
    if (n == target_) {
      progress_.done_ns = now;
      progress_.cpu_done = watched_ticks();
    }
  }

  // Lock held.
  std::int64_t watched_ticks() const {
    if (watched_ <= 0) return -1;
    return cpu_ticks(watched_).value_or(-1);
  }

  // Lock held.
  void refill_counters() {
    for (const auto& stat : counters_.stat()) xray_.set_counter(stat.name(), stat.value());
  }

  std::size_t dump(const std::filesystem::path& path) {
    RequestGroup changes;
    for (auto& call : xray_.calls()) {
      if (is_change(call.method)) changes.push_back({call.method, std::move(call.request)});
    }
    write_groups(path, {changes});
    return changes.size();
  }

  testing::FakeXray& xray_;
  std::mutex mu_;
  std::uint64_t target_ = 0;
  pid_t watched_ = 0;
  Progress progress_;
  stats::QueryStatsResponse counters_;
};

}  // namespace

int run_standin(int argc, char** argv) {
  if (argc < 1 || argc > 2 || (argc == 2 && std::string(argv[1]) != "unix")) {
    std::fprintf(stderr, "usage: agent_bench xray-standin DIR [unix]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[0];
  const bool unix_socket = argc == 2;
  // Before any thread exists, so that only the waiting main thread takes the stop signals.
  const sigset_t stop = testing::block_stop_signals();

  std::optional<testing::FakeXray> xray;
  std::optional<testing::FakeServer> probe;
  try {
    xray.emplace(testing::ListenAddress{unix_socket ? (dir / "xray.sock").string() : ""});
    probe.emplace(testing::ListenAddress{(dir / "probe.sock").string()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xray-standin: %s\n", e.what());
    return 1;
  }
  Standin standin(*xray);
  xray->set_call_observer([&](std::string_view method) { standin.observe(method); });
  for (const auto method : {probe_method::arm, probe_method::watch, probe_method::progress,
                            probe_method::serve_counters, probe_method::dump}) {
    probe->set_handler(std::string(method), [&standin, method](const testing::RecordedCall& call) {
      try {
        return testing::Reply{testing::ReplyMessage{standin.steer(method, call.request)}};
      } catch (const std::exception& e) {
        return testing::Reply{testing::ReplyStatus{grpc::INVALID_ARGUMENT, e.what()}};
      }
    });
  }
  // Written whole, then renamed: the driver never reads half of it.
  e2e::write_file(dir / "endpoints.tmp", xray->endpoint() + "\n" + probe->endpoint() + "\n");
  std::filesystem::rename(dir / "endpoints.tmp", dir / "endpoints");

  int signal = 0;
  sigwait(&stop, &signal);
  // Both servers stop, waiting for the calls they still answer, before `standin` goes.
  xray->drop_connections();
  probe->drop_connections();
  return 0;
}

}  // namespace korvane::bench
