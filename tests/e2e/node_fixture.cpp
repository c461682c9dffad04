#include "e2e/node_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "repository/instance_name.h"
#include "support/xray_call_text.h"
#include "xray/app/proxyman/config.pb.h"
#include "xray/proxy/http.pb.h"
#include "xray/proxy/socks.pb.h"

namespace korvane::e2e {

namespace {

void set_upstream(auto& outbound, const Upstream& upstream) {
  outbound.set_host(upstream.host);
  outbound.set_port(upstream.port);
  if (upstream.username) outbound.set_username(*upstream.username);
  if (upstream.password) outbound.set_password(*upstream.password);
}

template <class Account>
std::string endpoint_text(const xray::common::protocol::ServerEndpoint& server) {
  std::string address = server.address().has_ip()
                            ? fmt::format("{} ip bytes", server.address().ip().size())
                            : server.address().domain();
  if (server.address().has_ip() && server.address().ip().size() == 4) {
    const auto& ip = server.address().ip();
    address = fmt::format("{}.{}.{}.{}", static_cast<std::uint8_t>(ip[0]),
                          static_cast<std::uint8_t>(ip[1]), static_cast<std::uint8_t>(ip[2]),
                          static_cast<std::uint8_t>(ip[3]));
  }
  std::string text = fmt::format("{}:{}", address, server.port());
  for (const auto& user : server.user()) {
    if (!user.has_account()) continue;
    if (auto account = testing::unwrap_typed<Account>(user.account())) {
      text += fmt::format(" {}:{}", account->username(), account->password());
    }
  }
  return text;
}

}  // namespace

std::string name_of(std::uint64_t user_id, std::uint64_t id) {
  return fmt::format("{}_{}@{}", user_id, id, repository::internal_mail_domain);
}

inbound::ProxyInstanceConfiguration socks_instance(std::uint64_t user_id, std::uint64_t id,
                                                   std::string username, std::string password,
                                                   const Upstream& upstream) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user_id);
  config.set_id(id);
  config.mutable_socks5_inbound()->set_username(std::move(username));
  config.mutable_socks5_inbound()->set_password(std::move(password));
  set_upstream(*config.mutable_socks5_outbound(), upstream);
  return config;
}

inbound::ProxyInstanceConfiguration vmess_instance(std::uint64_t user_id, std::uint64_t id,
                                                   std::string uuid, const Upstream& upstream) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user_id);
  config.set_id(id);
  config.mutable_vmess_inbound()->set_uuid(std::move(uuid));
  set_upstream(*config.mutable_http_outbound(), upstream);
  return config;
}

inbound::GetInitialConfigurationResponse initial_configuration(
    std::vector<std::uint32_t> socks5_ports, std::vector<std::uint32_t> vmess_ports,
    std::vector<inbound::ProxyInstanceConfiguration> instances) {
  inbound::GetInitialConfigurationResponse response;
  auto* server = response.mutable_server_configuration();
  for (auto port : socks5_ports) server->add_socks5_ports(port);
  for (auto port : vmess_ports) server->add_vmess_ports(port);
  for (auto& instance : instances) *response.add_proxy_instance_configurations() = instance;
  return response;
}

inbound::ProxyInstanceUpdateResponse update_of(
    std::int32_t type, std::optional<inbound::ProxyInstanceConfiguration> configuration) {
  inbound::ProxyInstanceUpdateResponse update;
  update.set_update_type(static_cast<inbound::UpdateType>(type));
  if (configuration) *update.mutable_proxy_instance_configuration() = std::move(*configuration);
  return update;
}

inbound::ProxyInstanceConfiguration Instances::a() {
  return socks_instance(11, 101, "alice", std::string(alice_password),
                        {"192.0.2.10", 1080, "bob", std::string(bob_password)});
}

inbound::ProxyInstanceConfiguration Instances::b() {
  return vmess_instance(12, 102, std::string(vmess_uuid), {"proxy.example.net", 3128, {}, {}});
}

inbound::GetInitialConfigurationResponse Instances::initial() {
  return initial_configuration({1080, 1081}, {10086}, {a(), b()});
}

std::vector<std::string> instance_lines(std::string_view name, std::string_view credential,
                                        std::string_view outbound) {
  return {fmt::format("Proxy instance configuration received: {}", name),
          fmt::format("Inbound instance user configuration received: InboundUser {{ credential: "
                      "{}, level: 0, email: \"{}\" }}",
                      credential, name),
          fmt::format("Outbound instance configuration received: {}", outbound)};
}

std::string counter_name(std::string_view outbound_tag, std::string_view direction) {
  return fmt::format("outbound>>>{}>>>traffic>>>{}", outbound_tag, direction);
}

::testing::AssertionResult calls_in_groups(const std::vector<std::string>& calls,
                                           const std::vector<std::vector<std::string>>& groups) {
  const auto show = [](const std::vector<std::string>& texts) {
    return fmt::format("[{}]", fmt::join(texts, " | "));
  };
  std::size_t total = 0;
  for (const auto& group : groups) total += group.size();
  if (total != calls.size()) {
    return ::testing::AssertionFailure()
           << "expected " << total << " calls, got " << calls.size() << ": " << show(calls);
  }
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::string> seen(
        calls.begin() + static_cast<std::ptrdiff_t>(at),
        calls.begin() + static_cast<std::ptrdiff_t>(at + groups[g].size()));
    std::vector<std::string> wanted = groups[g];
    std::ranges::sort(seen);
    std::ranges::sort(wanted);
    if (seen != wanted) {
      return ::testing::AssertionFailure()
             << "group " << g << ": expected " << show(wanted) << " in any order, got "
             << show(seen) << "; all calls: " << show(calls);
    }
    at += groups[g].size();
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::uint32_t> inbound_port(const testing::FakeXray& xray, std::string_view tag) {
  auto config = xray.inbound(std::string(tag));
  if (!config) return std::nullopt;
  auto receiver =
      testing::unwrap_typed<xray::app::proxyman::ReceiverConfig>(config->receiver_settings());
  if (!receiver || receiver->port_list().range_size() != 1) return std::nullopt;
  return receiver->port_list().range(0).from();
}

std::optional<std::string> upstream_text(const testing::FakeXray& xray, std::string_view tag) {
  auto config = xray.outbound(std::string(tag));
  if (!config) return std::nullopt;
  const auto& settings = config->proxy_settings();
  if (auto socks = testing::unwrap_typed<xray::proxy::socks::ClientConfig>(settings)) {
    if (socks->server_size() != 1) return "socks with " + std::to_string(socks->server_size());
    return "socks " + endpoint_text<xray::proxy::socks::Account>(socks->server(0));
  }
  if (auto http = testing::unwrap_typed<xray::proxy::http::ClientConfig>(settings)) {
    if (http->server_size() != 1) return "http with " + std::to_string(http->server_size());
    return "http " + endpoint_text<xray::proxy::http::Account>(http->server(0));
  }
  return settings.type();
}

NodeTest::NodeTest() : work_(root_.path() / "work") {
  std::filesystem::create_directories(work_ / "logs");
  use_transport(Transport::unix_socket);
  secrets_ = {config_.secret,
              base64_encode(config_.secret),
              scramble_secret(config_.secret),
              std::string(Instances::alice_password),
              std::string(Instances::bob_password),
              std::string(Instances::vmess_uuid)};
}

void NodeTest::TearDown() {
  if (!HasFailure()) return;
  // The agent's own account of what happened, for the failure report.
  std::cout << "---- logs/agent.log\n"
            << read_file(log_path()) << "---- agent stderr\n"
            << (agent_ ? agent_->stderr_text() : std::string("(not started)\n"))
            << "---- Xray-core calls\n";
  if (xray_) {
    for (const auto& call : testing::describe_xray_calls(xray_->calls())) {
      std::cout << "  " << call << "\n";
    }
  }
}

void NodeTest::use_transport(Transport transport) {
  control_.reset();
  xray_.reset();
  const bool tcp = transport == Transport::tcp;
  xray_ = std::make_unique<testing::FakeXray>(
      testing::ListenAddress{tcp ? std::string() : root_.file("xray.sock").string()});
  control_ = std::make_unique<testing::FakeControl>(
      testing::ListenAddress{tcp ? std::string() : root_.file("control.sock").string()},
      testing::ControlOptions{.node_id = config_.id, .secret = config_.secret});
  control_->set_initial_configuration(Instances::initial());
  config_.xray_endpoint = xray_->endpoint();
  config_.control_endpoint = control_->endpoint();
}

AgentProcess& NodeTest::start_agent() {
  write_file(work_ / "config.json", config_json(config_));
  agent_ = std::make_unique<AgentProcess>(KORVANE_AGENT_PATH, work_, root_.file("agent.stdout"),
                                          root_.file("agent.stderr"));
  return *agent_;
}

::testing::AssertionResult NodeTest::start_and_wait_running() {
  start_agent();
  if (!wait_for_message("Initialization complete")) {
    return ::testing::AssertionFailure() << "no \"Initialization complete\" in the log; agent "
                                         << (agent_->running() ? "still runs" : "has ended");
  }
  if (!control_->wait_for_update_stream()) {
    return ::testing::AssertionFailure() << "the update stream was not opened";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> NodeTest::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& line : log()) {
    if (level.empty() || line.level == level) out.push_back(line.message);
  }
  return out;
}

std::vector<std::string> NodeTest::messages_after(std::string_view marker) const {
  auto all = messages();
  auto at = std::ranges::find(all, marker);
  if (at == all.end()) return {};
  return {std::next(at), all.end()};
}

std::size_t NodeTest::count_message(std::string_view message) const {
  auto all = messages();
  return static_cast<std::size_t>(std::ranges::count(all, message));
}

bool NodeTest::wait_for_message(std::string_view message, std::size_t count) const {
  return wait_until([&] { return count_message(message) >= count; });
}

std::vector<std::string> NodeTest::xray_calls(std::size_t from) const {
  auto calls = xray_->calls();
  if (from > calls.size()) from = calls.size();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(from));
  return testing::describe_xray_calls(calls, /*with_queries=*/false);
}

void NodeTest::expect_no_secrets() const {
  const std::string log_text = read_file(log_path());
  const std::string err = agent_ ? agent_->stderr_text() : std::string();
  const std::string out = agent_ ? agent_->stdout_text() : std::string();
  for (const auto& secret : secrets_) {
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "the log holds " << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << "stderr holds " << secret;
    EXPECT_EQ(out.find(secret), std::string::npos) << "stdout holds " << secret;
  }
}

void NodeTest::expect_well_formed_log() const {
  for (const auto& line : log()) {
    EXPECT_TRUE(line.well_formed) << "malformed log record: " << line.message;
  }
}

}  // namespace korvane::e2e
