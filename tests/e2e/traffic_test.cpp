// The traffic-report task seen from both peers: counters read and reset in Xray-core, one
// signed report per instance with traffic, cycles 5 seconds apart, and failed queries and reports
// made up by later cycles. Cycles are slow, so each test waits for only the cycles it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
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

// Per proxy instance: uplink and downlink.
using Totals = std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>>;

// What the control plane accepted, summed per instance; refused reports are left out.
Totals delivered(const testing::FakeControl& control) {
  Totals totals;
  for (const auto& r : control.traffic_reports()) {
    if (!r.accepted) continue;
    totals[r.proxy_instance_id].first += r.uplink;
    totals[r.proxy_instance_id].second += r.downlink;
  }
  return totals;
}

std::size_t accepted_count(const std::vector<testing::TrafficReport>& reports) {
  return std::ranges::count_if(reports, [](const auto& r) { return r.accepted; });
}

// Lines of `text` that contain `part`.
std::size_t lines_with(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

// Expects each text on exactly that many lines of standard error.
void expect_stderr_lines(const std::string& err,
                         std::initializer_list<std::pair<std::string_view, std::size_t>> lines) {
  for (const auto& [part, count] : lines) {
    EXPECT_EQ(lines_with(err, part), count) << part << "\n" << err;
  }
}

constexpr std::string_view kReportsFailed = "traffic reports failed";
constexpr std::string_view kQueryFailed = "korvane-agent: querying the traffic counters failed: ";

// Reports fail and recover: whatever the stand-in Xray-core counted reaches the control plane
// exactly once over the run, and the agent goes on meanwhile.
class TrafficRecovers : public Traffic {
 protected:
  // Makes the stand-in count traffic of an instance (user id 90 below its proxy instance id, as
  // the instances here are made) and notes it as what the control plane must get in the end.
  void count(std::uint64_t id, std::int64_t up, std::int64_t down) {
    if (up != 0) xray_->add_counter(counter_name(name_of(id - 90, id), "uplink"), up);
    if (down != 0) xray_->add_counter(counter_name(name_of(id - 90, id), "downlink"), down);
    counted_[id].first += up;
    counted_[id].second += down;
  }

  void count_at_start() {
    count(101, 1000, 2000);
    count(102, 0, 7);
    count(104, -5, 0);
  }

  // Waits for the report with this number (1: the first) and a little more, so that a report
  // that should not come has had its chance.
  std::vector<testing::TrafficReport> reports_up_to(std::size_t n) {
    EXPECT_TRUE(control_->wait_for_traffic_reports(n)) << agent_->stderr_text();
    std::this_thread::sleep_for(kGrace);
    return control_->traffic_reports();
  }

  void end_run() {
    ASSERT_TRUE(control_->end_updates());
    const auto status = agent_->wait();
    EXPECT_TRUE(status.exited_with(0)) << status.describe();
    EXPECT_TRUE(messages("ERROR").empty());
    expect_no_secrets();
  }

  Totals counted_;
};

TEST_F(TrafficRecovers, ReportRefusedOnceIsSentWithTheNextCycle) {
  control_->refuse_traffic_report(2, {grpc::StatusCode::UNAVAILABLE, "report store restarting"});
  count_at_start();
  ASSERT_TRUE(start_and_wait_running());

  // The refusal does not stop the cycle: the third report still goes out.
  auto reports = reports_up_to(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[1].accepted);
  EXPECT_EQ(accepted_count(reports), 2u);
  const std::uint64_t refused = reports[1].proxy_instance_id;
  const std::uint64_t went_through = reports[0].proxy_instance_id;

  // Only an instance already reported has traffic in the pause; the refused one has none and is
  // still sent its kept counts.
  count(went_through, 3, 4);
  reports = reports_up_to(5);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(
      (std::multiset<std::uint64_t>{reports[3].proxy_instance_id, reports[4].proxy_instance_id}),
      (std::multiset<std::uint64_t>{refused, went_through}));
  EXPECT_EQ(accepted_count(reports), 4u);
  EXPECT_EQ(delivered(*control_), counted_);

  expect_stderr_lines(agent_->stderr_text(), {{kReportsFailed, 1},
                                              {"korvane-agent: 1 of 3 traffic reports failed", 1},
                                              {"report store restarting", 1}});
  end_run();
}

TEST_F(TrafficRecovers, EveryReportRefusedForTwoCyclesIsSentOnRecovery) {
  control_->refuse_traffic_reports_from(1, {grpc::StatusCode::UNAVAILABLE, "control plane down"});
  count_at_start();
  ASSERT_TRUE(start_and_wait_running());
  auto reports = reports_up_to(3);
  ASSERT_EQ(reports.size(), 3u);

  // Updates still apply while reports fail, and the new instance is metered like the others.
  const std::string c = name_of(13, 103);
  ASSERT_TRUE(control_->push_update(update_of(
      kCreate, socks_instance(13, 103, "carol", "carol-pw-K9", {"203.0.113.5", 1080, {}, {}}))));
  secrets_.push_back("carol-pw-K9");
  ASSERT_TRUE(wait_until([&] { return xray_->rule(c).has_value(); }));
  count(101, 10, 20);
  count(102, 5, 0);
  count(103, 1, 1);
  // Cycle 2: the three kept entries, two of them with more traffic, and the new instance.
  reports = reports_up_to(7);
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(accepted_count(reports), 0u);

  control_->accept_traffic_reports();
  count(101, 1, 0);
  // Cycle 3: one report per instance carries all it counted.
  reports = reports_up_to(11);
  ASSERT_EQ(reports.size(), 11u);
  EXPECT_EQ(accepted_count(reports), 4u);
  EXPECT_EQ(delivered(*control_), counted_);

  expect_stderr_lines(agent_->stderr_text(), {{kReportsFailed, 2},
                                              {"korvane-agent: 3 of 3 traffic reports failed", 1},
                                              {"korvane-agent: 4 of 4 traffic reports failed", 1},
                                              {"control plane down", 2}});
  end_run();
}

TEST_F(TrafficRecovers, FailedQueryIsMadeUpByTheNextCycle) {
  xray_->refuse(query_stats, grpc::StatusCode::UNAVAILABLE, "stats offline", {.times = 1});
  count_at_start();
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(wait_until([&] { return lines_with(agent_->stderr_text(), kQueryFailed) == 1; }))
      << agent_->stderr_text();
  EXPECT_TRUE(control_->traffic_reports().empty());

  // The failed query reset nothing: the next cycle reports it with what came after.
  count(101, 50, 60);
  count(104, 0, 1);
  const auto reports = reports_up_to(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(accepted_count(reports), 3u);
  EXPECT_EQ(delivered(*control_), counted_);

  // The pause after the failed cycle is the usual one.
  const auto queries = xray_->calls(query_stats);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_GE(queries[1].received_at - queries[0].received_at,
            kPause - std::chrono::milliseconds(100));

  expect_stderr_lines(agent_->stderr_text(),
                      {{kQueryFailed, 1}, {"stats offline", 1}, {kReportsFailed, 0}});
  end_run();
}

}  // namespace
}  // namespace korvane::e2e
