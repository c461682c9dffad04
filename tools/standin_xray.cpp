// Stand-in Xray-core for trying the agent out: serves the handler, routing and statistics
// services on a Unix-domain socket, makes up a few KB per second of traffic in both directions
// for every outbound it holds, and when it is told to stop prints the requests it received and
// the objects left in it.
//
//   standin_xray /tmp/node/xray.sock
//
// It stops on SIGTERM or SIGINT, or when its standard input closes if that is a pipe, a socket
// or a terminal (a background job's /dev/null is not watched).
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_xray.h"
#include "support/standin_process.h"
#include "support/xray_call_text.h"
#include "xray/app/proxyman/config.pb.h"

namespace {

using korvane::testing::FakeXray;
namespace method = korvane::testing::xray_method;

constexpr auto kTick = std::chrono::seconds(1);

void make_up_traffic(FakeXray& xray, std::mt19937& random) {
  std::uniform_int_distribution<std::int64_t> up(1'000, 4'000);
  std::uniform_int_distribution<std::int64_t> down(4'000, 16'000);
  for (const auto& tag : xray.outbound_tags()) {
    xray.add_counter(fmt::format("outbound>>>{}>>>traffic>>>uplink", tag), up(random));
    xray.add_counter(fmt::format("outbound>>>{}>>>traffic>>>downlink", tag), down(random));
  }
}

void print_requests(const FakeXray& xray) {
  const auto calls = xray.calls();
  std::printf("requests received: %zu\n", calls.size());
  for (const auto name : method::all) {
    std::vector<std::string> subjects;
    for (const auto& call : calls) {
      if (call.method != name) continue;
      const std::string text = korvane::testing::describe_xray_call(call);
      const auto space = text.find(' ');
      subjects.push_back(space == std::string::npos ? std::string() : text.substr(space + 1));
    }
    if (subjects.empty()) continue;
    std::printf("  %s (%zu)\n", std::string(korvane::testing::short_method(name)).c_str(),
                subjects.size());
    // Repeated subjects in a row (the traffic queries) are counted, not listed.
    for (std::size_t i = 0; i < subjects.size();) {
      std::size_t j = i;
      while (j < subjects.size() && subjects[j] == subjects[i]) ++j;
      if (j - i > 1) {
        std::printf("    %s  x%zu\n", subjects[i].c_str(), j - i);
      } else {
        std::printf("    %s\n", subjects[i].c_str());
      }
      i = j;
    }
  }
}

std::string port_of(const FakeXray& xray, const std::string& tag) {
  auto inbound = xray.inbound(tag);
  if (!inbound) return "?";
  auto receiver = korvane::testing::unwrap_typed<xray::app::proxyman::ReceiverConfig>(
      inbound->receiver_settings());
  if (!receiver || receiver->port_list().range_size() == 0) return "?";
  return std::to_string(receiver->port_list().range(0).from());
}

std::string listed(const std::vector<std::string>& items) {
  return items.empty() ? std::string("none") : fmt::format("{}", fmt::join(items, ", "));
}

void print_state(const FakeXray& xray) {
  std::printf("state left:\n");
  const auto inbounds = xray.inbound_tags();
  std::printf("  inbounds:%s\n", inbounds.empty() ? " none" : "");
  for (const auto& tag : inbounds) {
    std::printf("    %s (port %s) users: %s\n", tag.c_str(), port_of(xray, tag).c_str(),
                listed(xray.inbound_users(tag)).c_str());
  }
  std::printf("  outbounds: %s\n", listed(xray.outbound_tags()).c_str());
  std::printf("  rules: %s\n", listed(xray.rule_tags()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  // Blocked before any thread exists, so every thread inherits the mask and the main thread
  // alone takes these signals, synchronously.
  const sigset_t stop = korvane::testing::block_stop_signals();

  std::optional<FakeXray> xray;
  try {
    xray.emplace(korvane::testing::ListenAddress{argv[1]});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_xray: %s\n", e.what());
    return 1;
  }
  std::printf("stand-in Xray-core listening on %s\n", xray->endpoint().c_str());
  std::fflush(stdout);
  korvane::testing::stop_when_stdin_closes();

  std::mt19937 random(std::random_device{}());
  const timespec tick{std::chrono::duration_cast<std::chrono::seconds>(kTick).count(), 0};
  while (true) {
    const int signal = sigtimedwait(&stop, nullptr, &tick);
    if (signal > 0) break;
    make_up_traffic(*xray, random);
  }

  print_requests(*xray);
  print_state(*xray);
  std::fflush(stdout);
  return 0;
}
