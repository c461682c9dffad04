// The traffic query: which counters count and how they are summed, and the one request it sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "repository/fixture.h"
#include "repository/instance_name.h"
#include "repository/stats.h"

namespace korvane::repository {
namespace {

using namespace test;
namespace stats = ::xray::app::stats::command;

// The name of a counter from its four pieces.
std::string counter(std::string_view kind, std::string_view tag, std::string_view direction,
                    std::string_view third = "traffic") {
  return fmt::format("{}>>>{}>>>{}>>>{}", kind, tag, third, direction);
}

std::string up(std::uint64_t user, std::uint64_t instance) {
  return counter("outbound", instance_name(user, instance), "uplink");
}
std::string down(std::uint64_t user, std::uint64_t instance) {
  return counter("outbound", instance_name(user, instance), "downlink");
}

stats::QueryStatsResponse response_of(
    const std::vector<std::pair<std::string, std::int64_t>>& stats) {
  stats::QueryStatsResponse response;
  for (const auto& [name, value] : stats) {
    auto& stat = *response.add_stat();
    stat.set_name(name);
    stat.set_value(value);
  }
  return response;
}

TrafficCounters record(std::uint64_t user, std::uint64_t instance, std::int64_t uplink,
                       std::int64_t downlink) {
  return {.uplink = uplink, .downlink = downlink, .proxy_instance_id = instance, .user_id = user};
}

TEST(ParseTraffic, CounterTable) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t two31 = std::uint64_t{1} << 31;
  constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> stats;
    TrafficMap expected;
  };
  const Case cases[] = {
      {"no counters", {}, {}},
      {"both directions of one instance",
       {{up(12, 34), 100}, {down(12, 34), 50}},
       {{34, record(12, 34, 100, 50)}}},
      {"a bare tag and a full name of one instance are summed",
       {{up(12, 34), 100}, {counter("outbound", "12_34", "uplink"), 5}},
       {{34, record(12, 34, 105, 0)}}},
      {"one instance id under two user ids keeps the first user id",
       {{down(12, 34), 1}, {down(13, 34), 2}},
       {{34, record(12, 34, 0, 3)}}},
      {"other kinds of counter",
       {{counter("inbound", "korvn_agent_inbound_socks5", "uplink"), 1},
        {counter("user", instance_name(12, 34), "uplink"), 2},
        {counter("outbound", instance_name(12, 34), "uplink", "traffix"), 3}},
       {}},
      {"outbounds that are no instance's, and the entries after them",
       {{counter("outbound", "direct", "uplink"), 1},
        {counter("outbound", "out_main", "uplink"), 2},
        {counter("outbound", "1_2_3", "uplink"), 3},
        {up(7, 8), 4}},
       {{8, record(7, 8, 4, 0)}}},
      {"ids of 2^31 and above", {{up(two32, two31), 9}}, {{two31, record(two32, two31, 9, 0)}}},
      {"the largest ids",
       {{counter("outbound", "18446744073709551615_18446744073709551615", "uplink"), 1}},
       {{UINT64_MAX, record(UINT64_MAX, UINT64_MAX, 1, 0)}}},
      {"ids that are not unsigned 64-bit decimals",
       {{counter("outbound", "-1_34", "uplink"), 1},
        {counter("outbound", "_34", "uplink"), 1},
        {counter("outbound", "12_", "uplink"), 1},
        {counter("outbound", "12_ 34", "uplink"), 1},
        {counter("outbound", "++12_34", "uplink"), 1},
        {counter("outbound", "12_18446744073709551616@korvane.internal", "uplink"), 1}},
       {}},
      {"a single plus sign is taken",
       {{counter("outbound", "+12_+34@x", "downlink"), 6}},
       {{34, record(12, 34, 0, 6)}}},
      {"only the part before the first @ is read",
       {{counter("outbound", "12_34@a_b@c", "uplink"), 6}},
       {{34, record(12, 34, 6, 0)}}},
      {"other directions",
       {{counter("outbound", "12_34", "Uplink"), 1},
        {counter("outbound", "12_34", "uplink2"), 1},
        {counter("outbound", "12_34", "Downlink"), 1},
        {counter("outbound", "12_34", "downlink2"), 1},
        {counter("outbound", "12_34", ""), 1}},
       {}},
      {"other numbers of pieces",
       {{"outbound>>>12_34>>>traffic", 1},
        {"outbound>>>12_>>>34>>>traffic>>>uplink", 1},
        {"outbound>>>12_34>>>traffic>>>uplink>>>", 1},
        {"outbound>>>12_34>>>>traffic>>>uplink", 1},
        {"", 1}},
       {}},
      {"a value of 0 still makes a record", {{up(1, 2), 0}}, {{2, record(1, 2, 0, 0)}}},
      {"negative values", {{up(1, 2), -5}, {up(1, 2), 2}}, {{2, record(1, 2, -3, 0)}}},
      {"sums wrap around",
       {{up(1, 2), max}, {up(1, 2), 1}, {down(1, 2), min}, {down(1, 2), -1}},
       {{2, record(1, 2, min, max)}}},
      {"several instances",
       {{up(1, 2), 1}, {down(3, 4), 2}, {up(3, 4), 3}, {down(1, 2), 4}},
       {{2, record(1, 2, 1, 4)}, {4, record(3, 4, 3, 2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_traffic(response_of(c.stats)), c.expected);
  }
}

TEST(QueryTraffic, ReadsAndResetsTheCountersOnce) {
  FakeXray xray;
  xray.set_counter(up(12, 34), 100);
  xray.set_counter(down(12, 34), 50);
  xray.set_counter(counter("outbound", "direct", "uplink"), 7);
  xray.set_counter("inbound>>>korvn_agent_inbound_vmess>>>traffic>>>downlink", 8);
  StatsRepository repository(connect<xray::StatsServiceClient>(xray.endpoint()));

  const auto traffic = run(repository.query_traffic());
  ASSERT_TRUE(traffic) << traffic.error().message;
  EXPECT_EQ(*traffic, (TrafficMap{{34, record(12, 34, 100, 50)}}));
  const auto calls = xray.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, method::query_stats);
  EXPECT_EQ(hex(calls[0].request), hex(wire("0a 0d '>>>traffic>>>' 10 01")));
  for (const auto& [name, value] : xray.counters()) EXPECT_EQ(value, 0) << name;

  // The next query covers only what was counted since.
  xray.add_counter(up(12, 34), 3);
  const auto next = run(repository.query_traffic());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, (TrafficMap{{34, record(12, 34, 3, 0)}}));
}

TEST(QueryTraffic, AFailedQueryIsTheStatus) {
  FakeXray xray;
  xray.set_counter(up(12, 34), 100);
  StatsRepository repository(connect<xray::StatsServiceClient>(xray.endpoint()));
  xray.refuse(method::query_stats, grpc::StatusCode::UNAVAILABLE, "stats off", {.times = 1});
  const auto traffic = run(repository.query_traffic());
  ASSERT_FALSE(traffic);
  EXPECT_EQ(traffic.error().message, status_error_text(StatusCode::unavailable, "stats off"));
  EXPECT_EQ(traffic.error().code, StatusCode::unavailable);
  EXPECT_EQ(xray.calls(method::query_stats).size(), 1u);
  // Not retried, and Xray-core's counters were not touched.
  EXPECT_EQ(xray.counters().at(up(12, 34)), 100);
}

}  // namespace
}  // namespace korvane::repository
