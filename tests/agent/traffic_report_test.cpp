#include "agent/traffic_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "support/fake_control.h"
#include "support/fake_xray.h"

namespace korvane::agent {
namespace {

using repository::TrafficCounters;
using repository::TrafficMap;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TrafficCounters counters(std::uint64_t user_id, std::uint64_t id, std::int64_t up,
                         std::int64_t down) {
  return {.uplink = up, .downlink = down, .proxy_instance_id = id, .user_id = user_id};
}

TEST(AddKeptTraffic, KeptCountsJoinTheFreshQuery) {
  struct Case {
    const char* name;
    TrafficMap fresh, kept, expected;
  };
  const Case cases[] = {
      {"nothing kept", {{1, counters(11, 1, 5, 6)}}, {}, {{1, counters(11, 1, 5, 6)}}},
      {"summed with the same instance, whose fresh user id stays",
       {{1, counters(11, 1, 5, 6)}, {2, counters(12, 2, 1, 0)}},
       {{1, counters(99, 1, 100, 200)}},
       {{1, counters(11, 1, 105, 206)}, {2, counters(12, 2, 1, 0)}}},
      {"an instance without traffic this cycle still gets its kept counts",
       {{1, counters(11, 1, 5, 6)}},
       {{2, counters(12, 2, 7, 8)}},
       {{1, counters(11, 1, 5, 6)}, {2, counters(12, 2, 7, 8)}}},
      {"an empty query", {}, {{3, counters(13, 3, -4, 9)}}, {{3, counters(13, 3, -4, 9)}}},
      {"a fresh record without traffic",
       {{1, counters(11, 1, 0, 0)}},
       {{1, counters(11, 1, 0, 3)}},
       {{1, counters(11, 1, 0, 3)}}},
      {"sums wrap around",
       {{1, counters(11, 1, kMax, kMin)}},
       {{1, counters(11, 1, 1, -1)}},
       {{1, counters(11, 1, kMin, kMax)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficMap traffic = c.fresh;
    add_kept_traffic(traffic, c.kept);
    EXPECT_EQ(traffic, c.expected);
  }
}

// The task on a run time of its own against the stand-ins, with a short pause.
class TrafficTask : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kPause{50};

  void start(std::string node_id) {
    auto stats = runtime::block_on(xray::StatsServiceClient::connect(xray_.endpoint(), rt_.gate()));
    ASSERT_TRUE(stats) << stats.error().message;
    auto control = runtime::block_on(
        control::InboundNodeServiceClient::connect(control_.endpoint(), rt_.gate()));
    ASSERT_TRUE(control) << control.error().message;
    rt_.spawn(traffic_report_task(
        std::move(*control), std::move(node_id), "s3cr3t",
        repository::make_handle<repository::StatsRepository>(std::move(*stats)), kPause));
  }

  testing::FakeXray xray_{{}, {}};
  testing::FakeControl control_{{}, {"node-7", "s3cr3t"}};
  runtime::Runtime rt_{2};
};

// A node id that is no valid header value fails every signing: the task reports each failed cycle
// and goes on querying.
TEST_F(TrafficTask, FailedSigningKeepsTheTaskGoing) {
  xray_.set_counter("outbound>>>11_101@korvane.internal>>>traffic>>>uplink", 10);
  xray_.set_counter("outbound>>>12_102@korvane.internal>>>traffic>>>downlink", 20);
  ::testing::internal::CaptureStderr();
  start("node\n7");
  const bool cycles = xray_.wait_for_calls(testing::xray_method::query_stats, 3);
  rt_.shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cycles) << err;

  EXPECT_TRUE(control_.traffic_reports().empty());
  // One line per cycle, each counting both failed reports: no line for a single failure.
  std::size_t lines = 0;
  std::istringstream text(err);
  for (std::string line; std::getline(text, line);) {
    if (line.find("traffic reports failed") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("korvane-agent: 2 of 2 traffic reports failed")) << line;
    ++lines;
  }
  EXPECT_GE(lines, 2u) << err;
  EXPECT_NE(err.find("status: InvalidArgument"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace korvane::agent
