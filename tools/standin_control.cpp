// Stand-in korvane control plane for trying the agent out: serves the node service on a
// Unix-domain socket with a scripted life, and prints every call it receives (method, node id,
// whether the signature is valid) and every traffic report as it comes.
//
//   standin_control /tmp/node/control.sock NODE_ID SECRET
//
// The script: an initial configuration with two instances (a SOCKS5 user with a SOCKS5
// upstream, a VMess user with an HTTP upstream); once the agent opens the update stream, a
// CREATE, an UPDATE and a DELETE a second apart; then it waits for two traffic cycles and ends
// the stream. It stops on SIGTERM or SIGINT, or when its standard input closes if that is a pipe,
// a socket or a terminal, and then prints a summary.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "repository/instance_name.h"
#include "support/fake_control.h"
#include "support/standin_process.h"

namespace {

namespace inbound = korvane::service::proxy::inbound;
namespace method = korvane::testing::control_method;
using korvane::testing::FakeControl;

// A traffic report that comes this long after the one before it starts a new cycle.
constexpr auto kCycleGap = std::chrono::seconds(2);
constexpr auto kStreamBound = std::chrono::seconds(60);
constexpr auto kCyclesBound = std::chrono::seconds(30);

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Stop {
 public:
  void request() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps `duration`; false if a stop came first.
  bool sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, duration, [&] { return stopped_; });
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::string node_id_of(const korvane::runtime::Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (key == "x-node-id") return value;
  }
  return "(none)";
}

std::string call_line(const korvane::testing::ControlCall& call) {
  std::string line = fmt::format(
      "{:<33} node {}  signature {}", call.call.method.substr(call.call.method.rfind('/') + 1),
      node_id_of(call.call.metadata), call.signature.ok() ? "valid" : "INVALID");
  if (call.call.method == method::proxy_instance_traffic_update) {
    inbound::ProxyInstanceTrafficUpdateRequest report;
    if (report.ParseFromString(call.call.request)) {
      line += fmt::format("  instance {} uplink {} downlink {}", report.proxy_instance_id(),
                          report.uplink(), report.downlink());
    }
  }
  return line;
}

// Prints the calls as they are recorded and the script's own lines among them, in order.
class Printer {
 public:
  explicit Printer(const FakeControl& control) : control_(control) {}

  void calls() {
    std::lock_guard lock(mu_);
    flush_calls();
  }

  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(mu_);
    flush_calls();
    print_line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void flush_calls() {
    const auto recorded = control_.calls();
    for (; printed_ < recorded.size(); ++printed_) print_line(call_line(recorded[printed_]));
  }

  const FakeControl& control_;
  std::mutex mu_;
  std::size_t printed_ = 0;
};

inbound::ProxyInstanceConfiguration socks_user_socks_upstream(std::uint64_t user, std::uint64_t id,
                                                              std::uint32_t upstream_port,
                                                              std::string upstream_password) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user);
  config.set_id(id);
  config.mutable_socks5_inbound()->set_username("demo-alice");
  config.mutable_socks5_inbound()->set_password("alice-demo-pw");
  auto* upstream = config.mutable_socks5_outbound();
  upstream->set_host("192.0.2.10");
  upstream->set_port(upstream_port);
  upstream->set_username("up-bob");
  upstream->set_password(std::move(upstream_password));
  return config;
}

inbound::ProxyInstanceConfiguration vmess_user_http_upstream(std::uint64_t user, std::uint64_t id,
                                                             std::string uuid, std::string host) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user);
  config.set_id(id);
  config.mutable_vmess_inbound()->set_uuid(std::move(uuid));
  config.mutable_http_outbound()->set_host(std::move(host));
  config.mutable_http_outbound()->set_port(3128);
  return config;
}

inbound::ProxyInstanceConfiguration first() {
  return socks_user_socks_upstream(1, 1, 1080, "bob-demo-pw");
}
inbound::ProxyInstanceConfiguration second() {
  return vmess_user_http_upstream(2, 2, "5b8f0a7e-2c4d-4e6f-8a9b-0c1d2e3f4a5b",
                                  "proxy.example.net");
}
inbound::ProxyInstanceConfiguration third() {
  return vmess_user_http_upstream(3, 3, "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f", "198.51.100.7");
}

inbound::GetInitialConfigurationResponse initial_configuration() {
  inbound::GetInitialConfigurationResponse response;
  response.mutable_server_configuration()->add_socks5_ports(1080);
  response.mutable_server_configuration()->add_vmess_ports(10086);
  *response.add_proxy_instance_configurations() = first();
  *response.add_proxy_instance_configurations() = second();
  return response;
}

std::string name_of(const inbound::ProxyInstanceConfiguration& config) {
  return korvane::repository::instance_name(config.user_id(), config.id());
}

void push(FakeControl& control, Printer& out, inbound::UpdateType type,
          const inbound::ProxyInstanceConfiguration& config, std::string_view what) {
  inbound::ProxyInstanceUpdateResponse update;
  update.set_update_type(type);
  *update.mutable_proxy_instance_configuration() = config;
  const bool pushed = control.push_update(update);
  out.say("-> {} {}{}{}", inbound::UpdateType_Name(type), name_of(config), what,
          pushed ? "" : ": the stream is gone");
}

// Waits until the reports of `cycles` traffic cycles that begin after now have arrived.
bool wait_for_cycles(FakeControl& control, int cycles, Stop& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kCyclesBound;
  std::size_t looked = control.calls(method::proxy_instance_traffic_update).size();
  std::optional<std::chrono::system_clock::time_point> last;
  int seen = 0;
  while (seen < cycles) {
    if (std::chrono::steady_clock::now() >= deadline ||
        !stop.sleep(std::chrono::milliseconds(50))) {
      return false;
    }
    const auto calls = control.calls(method::proxy_instance_traffic_update);
    for (; looked < calls.size(); ++looked) {
      const auto at = calls[looked].call.received_at;
      if (!last || at - *last >= kCycleGap) ++seen;
      last = at;
    }
  }
  // The rest of the last cycle's reports follow within milliseconds.
  return stop.sleep(std::chrono::milliseconds(500));
}

void run_script(FakeControl& control, Printer& out, Stop& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamBound;
  while (!control.wait_for_update_stream(0, std::chrono::milliseconds(100))) {
    if (stop.requested()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      out.say("-- the agent never opened the update stream");
      return;
    }
  }
  out.say("-- the agent opened the update stream");
  if (!stop.sleep(std::chrono::seconds(1))) return;
  push(control, out, inbound::CREATE, third(), " (a VMess user with an HTTP upstream)");
  if (!stop.sleep(std::chrono::seconds(1))) return;
  push(control, out, inbound::UPDATE, socks_user_socks_upstream(1, 1, 1081, "bob-new-demo-pw"),
       " (upstream on port 1081 with a new password)");
  if (!stop.sleep(std::chrono::seconds(1))) return;
  push(control, out, inbound::DELETE, second(), "");
  out.say("-- waiting for two traffic cycles");
  if (!wait_for_cycles(control, 2, stop)) {
    if (stop.requested()) return;
    out.say("-- no two traffic cycles came; ending the stream anyway");
  }
  control.end_updates();
  out.say("-- ended the update stream");
}

void print_summary(const FakeControl& control, Printer& out) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_method;  // calls, valid
  for (const auto& call : control.calls()) {
    auto& [count, valid] = by_method[call.call.method.substr(call.call.method.rfind('/') + 1)];
    ++count;
    valid += call.signature.ok();
  }
  out.say("calls received:{}", by_method.empty() ? " none" : "");
  for (const auto& [name, counts] : by_method) {
    out.say("  {:<33} {} ({} with a valid signature)", name, counts.first, counts.second);
  }
  std::int64_t up = 0;
  std::int64_t down = 0;
  for (const auto& report : control.traffic_reports()) {
    up += report.uplink;
    down += report.downlink;
  }
  out.say("traffic reported: {} reports, {} bytes up, {} bytes down",
          control.traffic_reports().size(), up, down);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH NODE_ID SECRET\n", argv[0]);
    return 2;
  }
  const sigset_t stop_signals = korvane::testing::block_stop_signals();

  std::optional<FakeControl> control;
  try {
    control.emplace(korvane::testing::ListenAddress{argv[1]},
                    korvane::testing::ControlOptions{.node_id = argv[2], .secret = argv[3]});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_control: %s\n", e.what());
    return 1;
  }
  control->set_initial_configuration(initial_configuration());
  Printer out(*control);
  out.say("stand-in control plane listening on {}", control->endpoint());
  korvane::testing::stop_when_stdin_closes();

  Stop stop;
  std::thread script([&] { run_script(*control, out, stop); });
  const timespec poll{0, 100'000'000};
  while (sigtimedwait(&stop_signals, nullptr, &poll) <= 0) out.calls();
  stop.request();
  script.join();
  out.calls();
  print_summary(*control, out);
  return 0;
}
