// The update semaphore: at most `spawn_limit` update tasks are alive, and with a limit of 1 the
// updates apply strictly one after the other. A stalled Xray-core call holds the first task (and
// the inbound lock) for as long as the test wants.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

using testing::xray_method::alter_inbound;

// Long enough for a task that should not start yet to have started, were it allowed to.
constexpr std::chrono::milliseconds kGrace{300};

inbound::ProxyInstanceConfiguration numbered_instance(std::uint64_t n) {
  return socks_instance(20 + n, 200 + n, fmt::format("user{}", n), "pw-of-numbered",
                        {"203.0.113.9", 1080, {}, {}});
}
std::string numbered_name(std::uint64_t n) { return name_of(20 + n, 200 + n); }

std::size_t tasks_started(const std::vector<std::string>& messages) {
  return static_cast<std::size_t>(std::ranges::count_if(messages, [](const std::string& m) {
    return m.starts_with("Proxy instance configuration received: ");
  }));
}

class SpawnLimit : public NodeTest {
 protected:
  SpawnLimit() { secrets_.push_back("pw-of-numbered"); }
};

TEST_F(SpawnLimit, OneAppliesUpdatesStrictlyInOrder) {
  config_.spawn_limit = 1;
  ASSERT_TRUE(start_and_wait_running());
  const std::string first = numbered_name(1);
  const std::string second = numbered_name(2);
  xray_->inject(alter_inbound, testing::StallCall{}, {.subject = first, .times = 1});
  const std::size_t mark = xray_call_count();

  ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(1))));
  ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(2))));
  ASSERT_TRUE(wait_until([&] { return xray_->stalled_count() == 1; }));
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(tasks_started(messages_after("Initialization complete")), 1u)
      << "the second task started while the first was still running";
  EXPECT_EQ(xray_calls(mark),
            std::vector<std::string>{"AlterInbound korvn_agent_inbound_socks5 add " + first});

  EXPECT_EQ(xray_->release_stalled(), 1u);
  ASSERT_TRUE(wait_until([&] { return xray_->rule(second).has_value(); }));
  EXPECT_EQ(xray_calls(mark), (std::vector<std::string>{
                                  "AlterInbound korvn_agent_inbound_socks5 add " + first,
                                  "AddOutbound " + first,
                                  "AddRule " + first,
                                  "AlterInbound korvn_agent_inbound_socks5 add " + second,
                                  "AddOutbound " + second,
                                  "AddRule " + second,
                              }));
  const auto first_lines =
      instance_lines(first, "Socks(\"user1\", ***)", "Socks(\"203.0.113.9\", 1080, None, None)");
  auto expected = first_lines;
  for (const auto& line : instance_lines(second, "Socks(\"user2\", ***)",
                                         "Socks(\"203.0.113.9\", 1080, None, None)")) {
    expected.push_back(line);
  }
  EXPECT_EQ(messages_after("Initialization complete"), expected);

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  expect_no_secrets();
}

TEST_F(SpawnLimit, BoundsTheTasksAlive) {
  config_.spawn_limit = 3;
  ASSERT_TRUE(start_and_wait_running());
  // Whichever task takes the inbound lock first stalls holding it; the other two alive wait for
  // that lock; the fourth and fifth updates wait for a permit.
  xray_->inject(alter_inbound, testing::StallCall{}, {.times = 1});
  for (std::uint64_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(n))));
  }
  ASSERT_TRUE(wait_until([&] {
    return xray_->stalled_count() == 1 &&
           tasks_started(messages_after("Initialization complete")) >= 3;
  }));
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(tasks_started(messages_after("Initialization complete")), 3u);
  EXPECT_EQ(xray_->stalled_count(), 1u);

  xray_->release_stalled();
  ASSERT_TRUE(wait_until([&] { return xray_->rule_tags().size() == 2 + 5; }));
  EXPECT_EQ(tasks_started(messages_after("Initialization complete")), 5u);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(xray_->inbound_user(std::string(kSocksTag), numbered_name(n)).has_value(), true)
        << numbered_name(n);
    EXPECT_TRUE(xray_->outbound(numbered_name(n)).has_value()) << numbered_name(n);
  }
  EXPECT_TRUE(messages("ERROR").empty());

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
}

// A limit of 0 would leave every update waiting for a permit for ever; the agent takes it as 1.
TEST_F(SpawnLimit, ZeroIsTakenAsOne) {
  config_.spawn_limit = 0;
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(1))));
  ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(2))));
  EXPECT_TRUE(wait_until([&] { return xray_->rule(numbered_name(2)).has_value(); }));
  EXPECT_TRUE(xray_->rule(numbered_name(1)).has_value());

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
}

}  // namespace
}  // namespace korvane::e2e
