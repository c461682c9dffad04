// The node around the agent in end-to-end tests: a working directory with config.json and
// logs/, the stand-in Xray-core and control plane, the built agent run against them, and the
// proxy instances the tests hand out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/agent_process.h"
#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "support/fake_control.h"
#include "support/fake_xray.h"
#include "support/temp_dir.h"

namespace korvane::e2e {

namespace inbound = korvane::service::proxy::inbound;

inline constexpr std::string_view kSocksTag = "korvn_agent_inbound_socks5";
inline constexpr std::string_view kVmessTag = "korvn_agent_inbound_vmess";

inline constexpr std::int32_t kCreate = 0;
inline constexpr std::int32_t kUpdate = 1;
inline constexpr std::int32_t kDelete = 2;

// "11_101@<internal domain>".
std::string name_of(std::uint64_t user_id, std::uint64_t id);

struct Upstream {
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// A SOCKS5 end user with a SOCKS5 upstream.
inbound::ProxyInstanceConfiguration socks_instance(std::uint64_t user_id, std::uint64_t id,
                                                   std::string username, std::string password,
                                                   const Upstream& upstream);
// A VMess end user with an HTTP upstream.
inbound::ProxyInstanceConfiguration vmess_instance(std::uint64_t user_id, std::uint64_t id,
                                                   std::string uuid, const Upstream& upstream);

inbound::GetInitialConfigurationResponse initial_configuration(
    std::vector<std::uint32_t> socks5_ports, std::vector<std::uint32_t> vmess_ports,
    std::vector<inbound::ProxyInstanceConfiguration> instances);

inbound::ProxyInstanceUpdateResponse update_of(
    std::int32_t type, std::optional<inbound::ProxyInstanceConfiguration> configuration);

// The two instances most tests start with.
//   A: user 11, instance 101, SOCKS5 user alice, SOCKS5 upstream 192.0.2.10:1080 as bob
//   B: user 12, instance 102, VMess user, HTTP upstream proxy.example.net:3128 without login
struct Instances {
  static constexpr std::string_view alice_password = "alice-pw-Q7xv";
  static constexpr std::string_view bob_password = "bob-pw-Z3kd";
  static constexpr std::string_view vmess_uuid = "6f1d3c2a-8b4e-4f5a-9c7d-0e1f2a3b4c5d";

  static inbound::ProxyInstanceConfiguration a();
  static inbound::ProxyInstanceConfiguration b();
  static std::string a_name() { return name_of(11, 101); }
  static std::string b_name() { return name_of(12, 102); }
  // The usual start: ports [1080, 1081] and [10086], instances A and B.
  static inbound::GetInitialConfigurationResponse initial();
};

// The three INFO lines an instance's set-up or update starts with, given the log forms of its
// credential ("Socks(\"alice\", ***)") and of its upstream.
std::vector<std::string> instance_lines(std::string_view name, std::string_view credential,
                                        std::string_view outbound);

// The statistics counter name of an outbound's traffic in one direction.
std::string counter_name(std::string_view outbound_tag, std::string_view direction);

// Compares call texts against consecutive groups, each group matched in any order (a
// repository's removal visits its records in no fixed order).
::testing::AssertionResult calls_in_groups(const std::vector<std::string>& calls,
                                           const std::vector<std::vector<std::string>>& groups);

// The listening port of an inbound the stand-in holds; nullopt if unknown.
std::optional<std::uint32_t> inbound_port(const testing::FakeXray& xray, std::string_view tag);
// Upstream of an outbound: "<settings type> <address>:<port> [<user>:<password>]".
std::optional<std::string> upstream_text(const testing::FakeXray& xray, std::string_view tag);

enum class Transport { unix_socket, tcp };

class NodeTest : public ::testing::Test {
 protected:
  NodeTest();
  void TearDown() override;

  // Replaces the stand-ins by new ones listening as `transport` says and points the
  // configuration at them.
  void use_transport(Transport transport);

  // Writes config.json from config_ and starts the agent in the working directory.
  AgentProcess& start_agent();
  // Starts the agent and waits for "Initialization complete" and the opened update stream.
  ::testing::AssertionResult start_and_wait_running();

  std::vector<LogLine> log() const { return read_log(log_path()); }
  std::filesystem::path log_path() const { return work_ / "logs" / "agent.log"; }
  // Messages of the log records at `level`; every record when `level` is empty.
  std::vector<std::string> messages(std::string_view level = {}) const;
  // Messages after the first record equal to `marker`.
  std::vector<std::string> messages_after(std::string_view marker) const;
  // Waits until `message` occurs at least `count` times among the log records.
  bool wait_for_message(std::string_view message, std::size_t count = 1) const;
  std::size_t count_message(std::string_view message) const;

  // The stand-in Xray-core's calls from index `from` on, as texts, without statistics queries.
  std::vector<std::string> xray_calls(std::size_t from = 0) const;
  std::size_t xray_call_count() const { return xray_->calls().size(); }

  // No password, VMess id or shared secret (nor its file form) in the log or the output.
  void expect_no_secrets() const;
  // Every record of the log is well formed.
  void expect_well_formed_log() const;

  testing::TempDir root_;
  std::filesystem::path work_;
  AgentConfig config_;
  std::vector<std::string> secrets_;
  std::unique_ptr<testing::FakeXray> xray_;
  std::unique_ptr<testing::FakeControl> control_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace korvane::e2e
