// Every way the start-up can fail: the agent names the step on standard error, removes what it
// had created so far (rules, then outbounds, then inbounds), never sends what came after the
// failure, and exits with a failure status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

using testing::control_method::get_initial_configuration;
using testing::xray_method::query_stats;

struct Peers {
  testing::FakeXray& xray;
  testing::FakeControl& control;
  AgentConfig& config;
  const std::filesystem::path& root;
};

using Groups = std::vector<std::vector<std::string>>;

// Calls that must come in exactly this order.
Groups seq(const std::vector<std::string>& calls) {
  Groups groups;
  for (const auto& call : calls) groups.push_back({call});
  return groups;
}

Groups operator+(Groups head, const Groups& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct StartupFailure {
  const char* name;
  std::function<void(Peers)> arrange;
  std::vector<std::string> reported;  // each on stderr
  Groups xray_calls;                  // in order, each group in any order
  std::size_t control_calls;          // GetInitialConfiguration calls received
  std::size_t log_records;            // INFO lines written before the failure
  friend void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.name; }
};

class StartupFails : public NodeTest, public ::testing::WithParamInterface<StartupFailure> {};

TEST_P(StartupFails, ReportsTheStepAndRemovesWhatItCreated) {
  const auto& param = GetParam();
  param.arrange({*xray_, *control_, config_, root_.path()});
  start_agent();
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  const std::string err = agent_->stderr_text();
  for (const auto& fragment : param.reported) {
    EXPECT_NE(err.find(fragment), std::string::npos)
        << "stderr lacks \"" << fragment << "\": " << err;
  }
  // The agent's one report, and no diagnostics of the libraries underneath.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(calls_in_groups(xray_calls(), param.xray_calls));
  EXPECT_TRUE(xray_->calls(query_stats).empty()) << "the traffic task ran";
  EXPECT_EQ(control_->calls(get_initial_configuration).size(), param.control_calls);
  EXPECT_EQ(control_->calls().size(), param.control_calls) << "more than the initial request";
  // Whatever was recorded was removed again.
  EXPECT_TRUE(xray_->inbound_tags().empty());
  EXPECT_TRUE(xray_->outbound_tags().empty());
  EXPECT_TRUE(xray_->rule_tags().empty());

  const auto records = log();
  EXPECT_EQ(records.size(), param.log_records);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, "INFO") << "failures go to stderr, not the log: " << record.message;
  }
  EXPECT_EQ(count_message("Initialization complete"), 0u);
  expect_no_secrets();
}

const std::string a = Instances::a_name();
const std::string b = Instances::b_name();
const std::string socks_add = "AddInbound korvn_agent_inbound_socks5";
const std::string vmess_add = "AddInbound korvn_agent_inbound_vmess";
const std::vector<std::string> set_up_a = {socks_add, vmess_add,
                                           "AlterInbound korvn_agent_inbound_socks5 add " + a,
                                           "AddOutbound " + a, "AddRule " + a};
const std::vector<std::string> remove_inbounds = {"RemoveInbound korvn_agent_inbound_socks5",
                                                  "RemoveInbound korvn_agent_inbound_vmess"};
constexpr std::size_t kInboundLines = 3;
constexpr std::size_t kInstanceLines = 3;

void with_instances(testing::FakeControl& control,
                    std::vector<inbound::ProxyInstanceConfiguration> instances) {
  control.set_initial_configuration(initial_configuration({1080}, {10086}, std::move(instances)));
}

std::vector<StartupFailure> startup_failures() {
  return {
      {"xray_unreachable",
       [](Peers p) { p.config.xray_endpoint = "unix://" + (p.root / "absent.sock").string(); },
       {"Xray-core", "absent.sock"},
       {},
       0,
       0},
      {"xray_endpoint_malformed",
       [](Peers p) { p.config.xray_endpoint = "no endpoint at all"; },
       {"Xray-core", "invalid URI"},
       {},
       0,
       0},
      {"xray_endpoint_without_scheme",
       [](Peers p) { p.config.xray_endpoint = "127.0.0.1:10085"; },
       {"Xray-core", "the accepted forms are http://host:port, unix:/path and unix:///path"},
       {},
       0,
       0},
      {"xray_socket_path_too_long",
       [](Peers p) { p.config.xray_endpoint = "unix:/" + std::string(107, 'x'); },
       {"Xray-core",
        "the socket path is 108 bytes long, longer than a Unix-domain socket "
        "address can hold (107 bytes)"},
       {},
       0,
       0},
      {"control_endpoint_https",
       [](Peers p) { p.config.control_endpoint = "https://127.0.0.1:50051"; },
       {"control plane",
        "the https scheme is not supported: the agent speaks HTTP/2 without TLS; "
        "use http:// or unix:"},
       {},
       0,
       0},
      {"control_unreachable",
       [](Peers p) { p.config.control_endpoint = "unix://" + (p.root / "absent.sock").string(); },
       {"control plane", "absent.sock"},
       {},
       0,
       0},
      {"node_id_not_a_header_value",
       [](Peers p) { p.config.id = "node\n7"; },
       {"invalid node id"},
       {},
       0,
       0},
      {"initial_configuration_refused",
       [](Peers p) {
         p.control.set_initial_configuration_reply(
             testing::ReplyStatus{grpc::StatusCode::UNAVAILABLE, "control plane busy"});
       },
       {"initial configuration", "Unavailable", "control plane busy"},
       {},
       1,
       0},
      {"no_server_configuration",
       [](Peers p) { p.control.set_initial_configuration({}); },
       {"server configuration"},
       {},
       1,
       0},
      {"no_socks5_port",
       [](Peers p) {
         p.control.set_initial_configuration(initial_configuration({}, {10086}, {Instances::a()}));
       },
       {"SOCKS5 port"},
       {},
       1,
       0},
      {"no_vmess_port",
       [](Peers p) {
         p.control.set_initial_configuration(initial_configuration({1080}, {}, {Instances::a()}));
       },
       {"VMess port"},
       {},
       1,
       0},
      {"socks5_inbound_refused",
       [](Peers p) {
         p.xray.refuse(testing::xray_method::add_inbound, grpc::StatusCode::UNKNOWN,
                       "existing tag found", {.subject = std::string(kSocksTag)});
       },
       {"korvn_agent_inbound_socks5", "existing tag found"},
       {{socks_add}},
       1,
       0},
      {"both_inbounds_on_one_port",
       [](Peers p) {
         p.control.set_initial_configuration(initial_configuration({1080}, {1080}, {}));
       },
       {"korvn_agent_inbound_vmess", "Inbound port already exists"},
       {{socks_add}, {"RemoveInbound korvn_agent_inbound_socks5"}},
       1,
       0},
      {"instance_without_inbound_part",
       [](Peers p) {
         auto broken = Instances::b();
         broken.clear_vmess_inbound();
         with_instances(p.control, {Instances::a(), broken});
       },
       {"inbound configuration is required"},
       seq(set_up_a) + Groups{{"RemoveRule " + a}, {"RemoveOutbound " + a}, remove_inbounds},
       1,
       kInboundLines + kInstanceLines},
      {"user_exists",
       [](Peers p) {
         with_instances(p.control, {Instances::a(), socks_instance(11, 101, "alice2", "other",
                                                                   {"192.0.2.99", 1081, {}, {}})});
       },
       {a, "User already exists"},
       seq(set_up_a) + Groups{{"RemoveRule " + a}, {"RemoveOutbound " + a}, remove_inbounds},
       1,
       kInboundLines + 2 * kInstanceLines},
      {"outbound_exists",
       [](Peers p) {
         // The same instance name with the other credential kind: its user goes to the other
         // inbound, its outbound collides.
         with_instances(p.control,
                        {Instances::a(), vmess_instance(11, 101, std::string(Instances::vmess_uuid),
                                                        {"192.0.2.99", 3128, {}, {}})});
       },
       {a, "Outbound already exists"},
       seq(set_up_a) + Groups{{"AlterInbound korvn_agent_inbound_vmess add " + a},
                              {"RemoveRule " + a},
                              {"RemoveOutbound " + a},
                              remove_inbounds},
       1,
       kInboundLines + 2 * kInstanceLines},
      {"rule_refused",
       [](Peers p) {
         with_instances(p.control, {Instances::a(), Instances::b()});
         p.xray.refuse(testing::xray_method::add_rule, grpc::StatusCode::UNKNOWN,
                       "duplicate ruleTag " + b, {.subject = b});
       },
       {b, "duplicate ruleTag"},
       seq(set_up_a) +
           seq({"AlterInbound korvn_agent_inbound_vmess add " + b, "AddOutbound " + b,
                "AddRule " + b}) +
           Groups{{"RemoveRule " + a},
                  {"RemoveOutbound " + a, "RemoveOutbound " + b},
                  remove_inbounds},
       1,
       kInboundLines + 2 * kInstanceLines},
  };
}

INSTANTIATE_TEST_SUITE_P(Agent, StartupFails, ::testing::ValuesIn(startup_failures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
