// One whole life of the agent: start-up with two instances, an update of each type, traffic
// reports, the end of the stream and the removal of everything it created.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "e2e/node_fixture.h"
#include "support/xray_call_text.h"
#include "xray/proxy/socks.pb.h"

namespace korvane::e2e {
namespace {

using testing::describe_xray_call;
using testing::control_method::get_initial_configuration;
using testing::control_method::proxy_instance_configuration_update;
using testing::xray_method::query_stats;

struct LifeCase {
  const char* name;
  Transport transport;
  bool socks5_udp;
  friend void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }
};

class WholeLife : public NodeTest, public ::testing::WithParamInterface<LifeCase> {};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_P(WholeLife, StartsAppliesUpdatesReportsTrafficAndCleansUp) {
  const auto& param = GetParam();
  use_transport(param.transport);
  config_.inbound_socks5_udp_enabled = param.socks5_udp;
  const std::string earlier = "[2020-01-01T00:00:00.000+00:00] INFO earlier: from an earlier run";
  write_file(log_path(), earlier + "\n");

  const std::string a = Instances::a_name();
  const std::string b = Instances::b_name();
  // Counted before the agent starts: the first cycle runs at once and reports them.
  xray_->set_counter(counter_name(a, "uplink"), 1500);
  xray_->set_counter(counter_name(a, "downlink"), 2500);
  xray_->set_counter(counter_name(b, "downlink"), 700);

  ASSERT_TRUE(start_and_wait_running());

  // --- start-up ---
  const auto a_lines = instance_lines(a, "Socks(\"alice\", ***)",
                                      "Socks(\"192.0.2.10\", 1080, Some(\"bob\"), Some(***))");
  const auto b_lines =
      instance_lines(b, "Vmess(***)", "Http(\"proxy.example.net\", 3128, None, None)");
  EXPECT_EQ(
      messages_after("from an earlier run"),
      joined({{"Created inbound configuration", "Socks5 tag korvn_agent_inbound_socks5 port 1080",
               "Vmess tag korvn_agent_inbound_vmess port 10086"},
              a_lines,
              b_lines,
              {"Initialization complete"}}));
  EXPECT_EQ(xray_calls(), (std::vector<std::string>{
                              "AddInbound korvn_agent_inbound_socks5",
                              "AddInbound korvn_agent_inbound_vmess",
                              "AlterInbound korvn_agent_inbound_socks5 add " + a,
                              "AddOutbound " + a,
                              "AddRule " + a,
                              "AlterInbound korvn_agent_inbound_vmess add " + b,
                              "AddOutbound " + b,
                              "AddRule " + b,
                          }));
  EXPECT_EQ(inbound_port(*xray_, kSocksTag), 1080u);
  EXPECT_EQ(inbound_port(*xray_, kVmessTag), 10086u);
  auto socks_inbound = xray_->inbound(std::string(kSocksTag));
  ASSERT_TRUE(socks_inbound);
  auto socks_settings =
      testing::unwrap_typed<xray::proxy::socks::ServerConfig>(socks_inbound->proxy_settings());
  ASSERT_TRUE(socks_settings);
  EXPECT_EQ(socks_settings->udp_enabled(), param.socks5_udp);
  EXPECT_EQ(xray_->inbound_users(std::string(kSocksTag)), std::vector<std::string>{a});
  EXPECT_EQ(xray_->inbound_users(std::string(kVmessTag)), std::vector<std::string>{b});
  EXPECT_EQ(upstream_text(*xray_, a),
            "socks 192.0.2.10:1080 bob:" + std::string(Instances::bob_password));
  EXPECT_EQ(upstream_text(*xray_, b), "http proxy.example.net:3128");
  auto rule_a = xray_->rule(a);
  ASSERT_TRUE(rule_a);
  EXPECT_EQ(rule_a->tag(), a);
  EXPECT_EQ(std::vector<std::string>(rule_a->user_email().begin(), rule_a->user_email().end()),
            std::vector<std::string>{a});

  // --- the first traffic cycle, at once ---
  ASSERT_TRUE(control_->wait_for_traffic_reports(2));
  std::set<std::tuple<std::uint64_t, std::int64_t, std::int64_t>> reported;
  for (const auto& report : control_->traffic_reports()) {
    reported.emplace(report.proxy_instance_id, report.uplink, report.downlink);
    EXPECT_TRUE(report.signature.ok()) << "report of " << report.proxy_instance_id;
  }
  EXPECT_EQ(reported, (std::set<std::tuple<std::uint64_t, std::int64_t, std::int64_t>>{
                          {101, 1500, 2500}, {102, 0, 700}}));
  const auto queries = xray_->calls(query_stats);
  ASSERT_FALSE(queries.empty());
  const auto fetched = control_->calls(get_initial_configuration);
  ASSERT_EQ(fetched.size(), 1u);
  // Far less than the 5-second pause: no pause came before the first cycle.
  EXPECT_LT(queries.front().received_at - fetched.front().call.received_at,
            std::chrono::seconds(3));
  EXPECT_EQ(describe_xray_call(queries.front()), "QueryStats >>>traffic>>> reset");

  // --- one update of each type ---
  const std::string c = name_of(13, 103);
  secrets_.push_back("7d2a9e40-1c3b-4d5e-8f60-718293a4b5c6");
  secrets_.push_back("proxy-pw-M2");
  secrets_.push_back("bob-pw-NEW-R5");

  std::size_t mark = xray_call_count();
  ASSERT_TRUE(control_->push_update(
      update_of(kCreate, vmess_instance(13, 103, "7d2a9e40-1c3b-4d5e-8f60-718293a4b5c6",
                                        {"198.51.100.7", 8080, "proxyuser", "proxy-pw-M2"}))));
  ASSERT_TRUE(wait_until([&] { return xray_->rule(c).has_value(); }));
  EXPECT_EQ(xray_calls(mark),
            (std::vector<std::string>{"AlterInbound korvn_agent_inbound_vmess add " + c,
                                      "AddOutbound " + c, "AddRule " + c}));
  EXPECT_EQ(upstream_text(*xray_, c), "http 198.51.100.7:8080 proxyuser:proxy-pw-M2");

  mark = xray_call_count();
  auto changed_a = socks_instance(11, 101, "alice", std::string(Instances::alice_password),
                                  {"192.0.2.10", 1080, "bob", "bob-pw-NEW-R5"});
  ASSERT_TRUE(control_->push_update(update_of(kUpdate, changed_a)));
  ASSERT_TRUE(wait_until(
      [&] { return upstream_text(*xray_, a) == "socks 192.0.2.10:1080 bob:bob-pw-NEW-R5"; }));
  // The user is unchanged and the rule is never touched by an update.
  EXPECT_EQ(xray_calls(mark),
            (std::vector<std::string>{"RemoveOutbound " + a, "AddOutbound " + a}));

  mark = xray_call_count();
  ASSERT_TRUE(control_->push_update(update_of(kDelete, Instances::b())));
  ASSERT_TRUE(wait_until([&] { return !xray_->rule(b).has_value(); }));
  EXPECT_EQ(xray_calls(mark),
            (std::vector<std::string>{"AlterInbound korvn_agent_inbound_vmess remove " + b,
                                      "RemoveOutbound " + b, "RemoveRule " + b}));

  EXPECT_EQ(messages_after("Initialization complete"),
            joined({instance_lines(c, "Vmess(***)",
                                   "Http(\"198.51.100.7\", 8080, Some(\"proxyuser\"), Some(***))"),
                    a_lines, b_lines}));

  // --- the end of the stream: rules, then outbounds, then inbounds ---
  mark = xray_call_count();
  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  EXPECT_TRUE(calls_in_groups(xray_calls(mark), {{"RemoveRule " + a, "RemoveRule " + c},
                                                 {"RemoveOutbound " + a, "RemoveOutbound " + c},
                                                 {"RemoveInbound korvn_agent_inbound_socks5",
                                                  "RemoveInbound korvn_agent_inbound_vmess"}}));
  EXPECT_TRUE(xray_->inbound_tags().empty());
  EXPECT_TRUE(xray_->outbound_tags().empty());
  EXPECT_TRUE(xray_->rule_tags().empty());

  // --- what the agent wrote and sent ---
  EXPECT_EQ(agent_->stderr_text(), "");
  EXPECT_EQ(agent_->stdout_text(), "");
  const auto records = log();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().message, "from an earlier run");  // appended, not truncated
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].well_formed) << records[i].message;
    EXPECT_EQ(records[i].level, "INFO") << records[i].message;
    EXPECT_EQ(records[i].target, "korvane_agent") << records[i].message;
  }
  expect_no_secrets();

  const auto calls = control_->calls();
  EXPECT_EQ(control_->calls(get_initial_configuration).size(), 1u);
  EXPECT_EQ(control_->calls(proxy_instance_configuration_update).size(), 1u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.signature.ok()) << call.call.method;
  }
}

INSTANTIATE_TEST_SUITE_P(Agent, WholeLife,
                         ::testing::Values(LifeCase{"over_unix_sockets", Transport::unix_socket,
                                                    true},
                                           LifeCase{"over_tcp", Transport::tcp, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
