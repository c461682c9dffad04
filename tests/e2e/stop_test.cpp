// How a running agent ends: the stream ending with an error, the control plane going away, a
// termination signal, the stream ending while an update task still runs, and Xray-core gone at
// the end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

using testing::control_method::proxy_instance_configuration_update;

const std::string a = Instances::a_name();
const std::string b = Instances::b_name();

const std::vector<std::vector<std::string>> kFullRemoval = {
    {"RemoveRule " + a, "RemoveRule " + b},
    {"RemoveOutbound " + a, "RemoveOutbound " + b},
    {"RemoveInbound korvn_agent_inbound_socks5", "RemoveInbound korvn_agent_inbound_vmess"}};

// The agent's objects as the stand-in holds them after a start with A and B.
void expect_objects_in_place(const testing::FakeXray& xray) {
  EXPECT_EQ(xray.inbound_tags(),
            (std::vector<std::string>{std::string(kSocksTag), std::string(kVmessTag)}));
  EXPECT_EQ(xray.inbound_users(std::string(kSocksTag)), std::vector<std::string>{a});
  EXPECT_EQ(xray.inbound_users(std::string(kVmessTag)), std::vector<std::string>{b});
  auto outbounds = xray.outbound_tags();
  std::ranges::sort(outbounds);
  auto expected = std::vector<std::string>{a, b};
  std::ranges::sort(expected);
  EXPECT_EQ(outbounds, expected);
  EXPECT_EQ(xray.rule_tags(), (std::vector<std::string>{a, b}));
}

void expect_removed(const testing::FakeXray& xray) {
  EXPECT_TRUE(xray.inbound_tags().empty());
  EXPECT_TRUE(xray.outbound_tags().empty());
  EXPECT_TRUE(xray.rule_tags().empty());
}

bool has_removal(const std::vector<std::string>& calls) {
  return std::ranges::any_of(calls, [](const std::string& c) { return c.starts_with("Remove"); });
}

class StopTest : public NodeTest {
 protected:
  // Carol's instance, with a SOCKS5 upstream at `host`.
  static inbound::ProxyInstanceConfiguration carol(std::string host) {
    return socks_instance(13, 103, "carol", "carol-pw-K9", {std::move(host), 1080, {}, {}});
  }

  // Pushes the CREATE of Carol's instance and waits until its first Xray-core call is held.
  ::testing::AssertionResult push_held_create_of_carol() {
    xray_->inject(testing::xray_method::alter_inbound, testing::StallCall{},
                  {.subject = c, .times = 1});
    secrets_.push_back("carol-pw-K9");
    if (!control_->push_update(update_of(kCreate, carol("203.0.113.5")))) {
      return ::testing::AssertionFailure() << "the update was not pushed";
    }
    if (!wait_until([&] { return xray_->stalled_count() == 1; })) {
      return ::testing::AssertionFailure() << "the create's first call was not held";
    }
    return ::testing::AssertionSuccess();
  }

  const std::string c = name_of(13, 103);
};

TEST_F(StopTest, StreamEndingWithAnErrorFailsAfterTheRemoval) {
  ASSERT_TRUE(start_and_wait_running());
  const std::size_t mark = xray_call_count();
  ASSERT_TRUE(control_->end_updates(
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane going away")));
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  EXPECT_NE(agent_->stderr_text().find("control plane going away"), std::string::npos)
      << agent_->stderr_text();
  EXPECT_TRUE(calls_in_groups(xray_calls(mark), kFullRemoval));
  expect_removed(*xray_);
  EXPECT_TRUE(messages("ERROR").empty());
}

TEST_F(StopTest, DroppedControlConnectionFailsWithoutReopeningTheStream) {
  ASSERT_TRUE(start_and_wait_running());
  const std::size_t mark = xray_call_count();
  control_->drop_connections();
  // Back at once: an agent that reopened the stream would find it.
  ASSERT_TRUE(control_->restart());
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  EXPECT_NE(agent_->stderr_text(), "");
  EXPECT_EQ(control_->calls(proxy_instance_configuration_update).size(), 1u);
  EXPECT_TRUE(calls_in_groups(xray_calls(mark), kFullRemoval));
  expect_removed(*xray_);
}

TEST_F(StopTest, TerminationSignalLeavesTheObjectsInXray) {
  ASSERT_TRUE(start_and_wait_running());
  const std::size_t mark = xray_call_count();
  agent_->send_signal(SIGTERM);
  const auto status = agent_->wait();

  EXPECT_TRUE(status.killed_by(SIGTERM)) << status.describe();
  EXPECT_FALSE(has_removal(xray_calls(mark)));
  expect_objects_in_place(*xray_);
  EXPECT_TRUE(messages_after("Initialization complete").empty());
}

TEST_F(StopTest, StreamEndingWhileAnUpdateRunsStillExits) {
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(push_held_create_of_carol());
  const std::size_t mark = xray_call_count();

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();

  // The task held the last handles: no removal reached Xray-core, and the agent did not wait.
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  EXPECT_FALSE(has_removal(xray_calls(mark)));
  expect_objects_in_place(*xray_);
  // The stalled user was never recorded, so no request was owed for it either; each removal that
  // could no longer be sent is logged under its repository, in the order the task let go.
  std::vector<std::string> cleanup;
  for (const auto& record : log()) {
    if (record.level == "ERROR") cleanup.push_back(record.target);
  }
  EXPECT_EQ(cleanup,
            (std::vector<std::string>{
                "korvane_agent::repository::inbound", "korvane_agent::repository::inbound",
                "korvane_agent::repository::outbound", "korvane_agent::repository::outbound",
                "korvane_agent::repository::router", "korvane_agent::repository::router"}));
  expect_no_secrets();
}

// A task still running when the stream ends, and the next task of its instance waiting for its
// turn, are waited for when they end within the grace: what they made is removed with the rest.
TEST_F(StopTest, StreamEndingWaitsForUpdatesThatEndWithinTheGrace) {
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(push_held_create_of_carol());
  ASSERT_TRUE(control_->push_update(update_of(kUpdate, carol("203.0.113.6"))));
  ASSERT_TRUE(wait_for_message("Proxy instance configuration received: " + c));
  const std::size_t mark = xray_call_count();

  ASSERT_TRUE(control_->end_updates());
  // Well inside the grace; the stream's end must not have started the removal meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(has_removal(xray_calls(mark)));
  EXPECT_EQ(xray_->release_stalled(), 1u);
  const auto status = agent_->wait();

  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  const auto calls = xray_calls(mark);
  const std::vector<std::string> applied = {"AddOutbound " + c, "AddRule " + c,
                                            "RemoveOutbound " + c, "AddOutbound " + c};
  ASSERT_GE(calls.size(), applied.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), applied);
  EXPECT_TRUE(calls_in_groups(
      std::vector<std::string>(calls.begin() + 4, calls.end()),
      {{"RemoveRule " + a, "RemoveRule " + b, "RemoveRule " + c},
       {"RemoveOutbound " + a, "RemoveOutbound " + b, "RemoveOutbound " + c},
       {"RemoveInbound korvn_agent_inbound_socks5", "RemoveInbound korvn_agent_inbound_vmess"}}));
  expect_removed(*xray_);
  EXPECT_TRUE(messages("ERROR").empty());
  expect_no_secrets();
}

TEST_F(StopTest, UnreachableXrayAtTheEndLogsEachRemovalAndExits) {
  ASSERT_TRUE(start_and_wait_running());
  xray_->drop_connections();
  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();

  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  struct Line {
    std::string target;
    std::string prefix;
  };
  const std::vector<Line> expected = {
      {"korvane_agent::repository::router", "Failed to remove router during cleanup: status: "},
      {"korvane_agent::repository::router", "Failed to remove router during cleanup: status: "},
      {"korvane_agent::repository::outbound", "Failed to remove outbound during cleanup: status: "},
      {"korvane_agent::repository::outbound", "Failed to remove outbound during cleanup: status: "},
      {"korvane_agent::repository::inbound", "Failed to remove inbound during cleanup: status: "},
      {"korvane_agent::repository::inbound", "Failed to remove inbound during cleanup: status: "},
  };
  std::vector<LogLine> errors;
  for (auto& record : log()) {
    if (record.level == "ERROR") errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), expected.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].target, expected[i].target) << i;
    EXPECT_TRUE(errors[i].message.starts_with(expected[i].prefix)) << errors[i].message;
  }
  // Nothing reached the stand-in; its model still holds everything.
  expect_objects_in_place(*xray_);
}

}  // namespace
}  // namespace korvane::e2e
