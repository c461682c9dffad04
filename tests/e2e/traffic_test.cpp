// The traffic-report task seen from both peers: counters read and reset in Xray-core, one
// signed report per instance with traffic, cycles 5 seconds apart, and a failure that ends the
// task alone. Cycles are slow, so only two tests here wait for a second one.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

using testing::xray_method::query_stats;
using Report = std::tuple<std::uint64_t, std::int64_t, std::int64_t>;

constexpr std::chrono::milliseconds kGrace{300};
constexpr auto kPause = std::chrono::seconds(5);

std::multiset<Report> reports_of(const testing::FakeControl& control) {
  std::multiset<Report> out;
  for (const auto& r : control.traffic_reports())
    out.emplace(r.proxy_instance_id, r.uplink, r.downlink);
  return out;
}

inbound::ProxyInstanceConfiguration instance_e() {
  return socks_instance(14, 104, "erin", "erin-pw", {"203.0.113.20", 1080, {}, {}});
}

class Traffic : public NodeTest {
 protected:
  Traffic() {
    control_->set_initial_configuration(
        initial_configuration({1080}, {10086}, {Instances::a(), Instances::b(), instance_e()}));
    secrets_.push_back("erin-pw");
  }

  // Counters of the three instances, and some that name no instance.
  void count_three_instances() {
    xray_->set_counter(counter_name(Instances::a_name(), "uplink"), 1000);
    xray_->set_counter(counter_name(Instances::a_name(), "downlink"), 2000);
    xray_->set_counter(counter_name(Instances::b_name(), "uplink"), 0);
    xray_->set_counter(counter_name(Instances::b_name(), "downlink"), 7);
    xray_->set_counter(counter_name(name_of(14, 104), "uplink"), -5);
  }
};

TEST_F(Traffic, ReportsEachInstanceWithTrafficOncePerCycle) {
  count_three_instances();
  // Read like the others, and never reported: no traffic, or no instance behind the name.
  xray_->set_counter(counter_name(name_of(15, 105), "uplink"), 0);
  xray_->set_counter(counter_name(name_of(15, 105), "downlink"), 0);
  xray_->set_counter(counter_name("direct", "uplink"), 999);
  xray_->set_counter("inbound>>>korvn_agent_inbound_socks5>>>traffic>>>uplink", 555);
  xray_->set_counter("user>>>" + Instances::a_name() + ">>>traffic>>>uplink", 44);
  ASSERT_TRUE(start_and_wait_running());

  ASSERT_TRUE(control_->wait_for_traffic_reports(3));
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(reports_of(*control_),
            (std::multiset<Report>{{101, 1000, 2000}, {102, 0, 7}, {104, -5, 0}}));
  for (const auto& report : control_->traffic_reports()) {
    EXPECT_TRUE(report.signature.ok()) << report.proxy_instance_id;
  }
  // The query reset what it read.
  for (const auto& [name, value] : xray_->counters()) {
    if (name.find(">>>traffic>>>") != std::string::npos) {
      EXPECT_EQ(value, 0) << name;
    }
  }

  // Traffic of the pause goes to the next cycle, 5 seconds after the first one ended.
  xray_->add_counter(counter_name(Instances::a_name(), "uplink"), 10);
  ASSERT_TRUE(control_->wait_for_traffic_reports(4));
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(reports_of(*control_),
            (std::multiset<Report>{{101, 1000, 2000}, {102, 0, 7}, {104, -5, 0}, {101, 10, 0}}));
  const auto queries = xray_->calls(query_stats);
  ASSERT_EQ(queries.size(), 2u);
  const auto sent = control_->calls(testing::control_method::proxy_instance_traffic_update);
  ASSERT_EQ(sent.size(), 4u);
  // The pause is counted from the last report of the cycle.
  EXPECT_GE(queries[1].received_at - sent[2].call.received_at,
            kPause - std::chrono::milliseconds(100));

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  expect_no_secrets();
}

struct TrafficFailure {
  const char* name;
  std::function<void(testing::FakeXray&, testing::FakeControl&)> arrange;
  std::string reported;   // on stderr when the task ends
  std::size_t reports;    // recorded by the control plane, the refused one included
  bool watch_next_cycle;  // wait past the pause to see that no cycle follows
  friend void PrintTo(const TrafficFailure& c, std::ostream* os) { *os << c.name; }
};

class TrafficFails : public Traffic, public ::testing::WithParamInterface<TrafficFailure> {};

TEST_P(TrafficFails, EndsTheTaskWhileUpdatesGoOn) {
  const auto& param = GetParam();
  count_three_instances();
  param.arrange(*xray_, *control_);
  ASSERT_TRUE(start_and_wait_running());

  ASSERT_TRUE(wait_until([&] {
    return agent_->stderr_text().find(param.reported) != std::string::npos;
  })) << agent_->stderr_text();
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(control_->traffic_reports().size(), param.reports);

  // The agent goes on: an update still applies.
  const std::string c = name_of(13, 103);
  ASSERT_TRUE(control_->push_update(update_of(
      kCreate, socks_instance(13, 103, "carol", "carol-pw-K9", {"203.0.113.5", 1080, {}, {}}))));
  secrets_.push_back("carol-pw-K9");
  ASSERT_TRUE(wait_until([&] { return xray_->rule(c).has_value(); }));
  EXPECT_TRUE(messages("ERROR").empty());

  if (param.watch_next_cycle) {
    const auto first = xray_->calls(query_stats).front().received_at;
    std::this_thread::sleep_until(first + kPause + std::chrono::seconds(1));
    EXPECT_EQ(xray_->calls(query_stats).size(), 1u) << "the task went on after its failure";
    EXPECT_EQ(control_->traffic_reports().size(), param.reports);
  }

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  expect_no_secrets();
}

INSTANTIATE_TEST_SUITE_P(
    Agent, TrafficFails,
    ::testing::Values(
        // The first report goes through, the second is refused, the third is never sent.
        TrafficFailure{"report_refused",
                       [](testing::FakeXray&, testing::FakeControl& control) {
                         control.refuse_traffic_reports_from(
                             2, {grpc::StatusCode::UNAVAILABLE, "report store down"});
                       },
                       "report store down", 2, true},
        TrafficFailure{"query_refused",
                       [](testing::FakeXray& xray, testing::FakeControl&) {
                         xray.refuse(query_stats, grpc::StatusCode::UNAVAILABLE, "stats offline");
                       },
                       "stats offline", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
