// Updates of one proxy instance apply in stream order whatever the spawn limit, while updates of
// different instances still run side by side. Each case knows how many Xray-core requests its
// updates make when they apply in order, and waits for exactly that many.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

using testing::xray_method::add_outbound;

constexpr std::uint64_t kFirstUser = 300;

inbound::ProxyInstanceConfiguration instance_with_password(std::uint64_t n,
                                                           const std::string& password) {
  return socks_instance(kFirstUser + n, 3000 + n, fmt::format("ord{}", n), "ord-user-pw",
                        {"203.0.113.40", 1080, "up", password});
}
std::string name_at(std::uint64_t n) { return name_of(kFirstUser + n, 3000 + n); }
std::string password_of(std::uint64_t n, int version) {
  return fmt::format("ord-up-pw-{}-v{}", n, version);
}

class InstanceOrder : public NodeTest {
 protected:
  InstanceOrder() {
    config_.spawn_limit = 8;
    secrets_.push_back("ord-user-pw");
    secrets_.push_back("ord-up-pw-");
  }

  void push_all(const std::vector<inbound::ProxyInstanceUpdateResponse>& updates) {
    for (const auto& update : updates) ASSERT_TRUE(control_->push_update(update));
  }

  // Waits for `calls` Xray-core requests after `mark`, or for the first ERROR line.
  void wait_applied(std::size_t mark, std::size_t calls) {
    wait_until([&] { return xray_calls(mark).size() >= calls || !messages("ERROR").empty(); });
    EXPECT_EQ(messages("ERROR"), std::vector<std::string>{});
    EXPECT_TRUE(wait_until([&] { return xray_calls(mark).size() == calls; }))
        << xray_calls(mark).size() << " of " << calls << " requests";
  }

  // What the stand-in holds of the numbered instances.
  std::set<std::string> numbered_objects() const {
    std::set<std::string> out;
    // Their user ids are the only ones from kFirstUser on, so their names start with a 3.
    const auto starts = [](const std::string& name) { return name.starts_with('3'); };
    for (const auto& email : xray_->inbound_users(std::string(kSocksTag))) {
      if (starts(email)) out.insert("user " + email);
    }
    for (const auto& tag : xray_->outbound_tags()) {
      if (starts(tag)) out.insert("outbound " + tag);
    }
    for (const auto& tag : xray_->rule_tags()) {
      if (starts(tag)) out.insert("rule " + tag);
    }
    return out;
  }

  void end_and_expect_clean_exit() {
    ASSERT_TRUE(control_->end_updates());
    const auto status = agent_->wait();
    EXPECT_TRUE(status.exited_with(0)) << status.describe();
    expect_no_secrets();
    expect_well_formed_log();
  }
};

// A CREATE and the DELETE right behind it: with several tasks alive the DELETE must not reach
// Xray-core before its CREATE, or the user, outbound and rule stay after the instance is gone.
TEST_F(InstanceOrder, CreateThenDeleteLeavesNothing) {
  constexpr std::uint64_t kPairs = 400;
  ASSERT_TRUE(start_and_wait_running());
  const std::size_t mark = xray_call_count();
  std::vector<inbound::ProxyInstanceUpdateResponse> updates;
  for (std::uint64_t n = 1; n <= kPairs; ++n) {
    updates.push_back(update_of(kCreate, instance_with_password(n, password_of(n, 0))));
    updates.push_back(update_of(kDelete, instance_with_password(n, password_of(n, 0))));
  }
  push_all(updates);

  wait_applied(mark, 6 * kPairs);
  EXPECT_EQ(numbered_objects(), std::set<std::string>{});
  end_and_expect_clean_exit();
}

// Several instances, each created, updated a few times with a new upstream password and some
// deleted, their updates shuffled together (each instance's own kept in order): each ends in the
// state of its last update.
TEST_F(InstanceOrder, EachInstanceEndsInItsLastState) {
  constexpr std::uint64_t kInstances = 24;
  constexpr int kUpdates = 4;
  ASSERT_TRUE(start_and_wait_running());
  std::mt19937 random(20261230);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t mark = xray_call_count();
    // Per instance: CREATE, kUpdates UPDATEs (2 requests each: the outbound is replaced), and a
    // DELETE for every third instance.
    std::vector<std::vector<inbound::ProxyInstanceUpdateResponse>> sequences(kInstances);
    std::size_t calls = 0;
    for (std::uint64_t n = 1; n <= kInstances; ++n) {
      auto& seq = sequences[n - 1];
      const std::uint64_t id = round * 100 + n;
      seq.push_back(update_of(kCreate, instance_with_password(id, password_of(id, 0))));
      for (int v = 1; v <= kUpdates; ++v) {
        seq.push_back(update_of(kUpdate, instance_with_password(id, password_of(id, v))));
      }
      calls += 3 + 2 * kUpdates;
      if (n % 3 == 0) {
        seq.push_back(update_of(kDelete, instance_with_password(id, password_of(id, kUpdates))));
        calls += 3;
      }
    }
    // Shuffle the slots, then deal each instance's updates into its slots in order.
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < kInstances; ++i) slots.insert(slots.end(), sequences[i].size(), i);
    std::ranges::shuffle(slots, random);
    std::vector<std::size_t> next(kInstances, 0);
    std::vector<inbound::ProxyInstanceUpdateResponse> updates;
    for (const std::size_t i : slots) updates.push_back(sequences[i][next[i]++]);
    push_all(updates);

    wait_applied(mark, calls);
    for (std::uint64_t n = 1; n <= kInstances; ++n) {
      const std::uint64_t id = round * 100 + n;
      const auto upstream = upstream_text(*xray_, name_at(id));
      if (n % 3 == 0) {
        EXPECT_EQ(upstream, std::nullopt) << name_at(id);
        EXPECT_FALSE(xray_->rule(name_at(id)).has_value()) << name_at(id);
      } else {
        EXPECT_EQ(upstream, "socks 203.0.113.40:1080 up:" + password_of(id, kUpdates))
            << name_at(id);
        EXPECT_TRUE(xray_->rule(name_at(id)).has_value()) << name_at(id);
      }
    }
  }
  end_and_expect_clean_exit();
}

// While one instance's task stalls in Xray-core, the next update of that instance waits, and an
// update of another instance goes ahead of it: two tasks' requests are in flight at once (both
// stalled, so that neither can finish before the other has started). A stalled request holds its
// repository's lock, so the other instance comes once the first one has left the inbound
// repository for the outbound one, where it stalls.
TEST_F(InstanceOrder, OtherInstancesGoAheadOfAStalledOne) {
  ASSERT_TRUE(start_and_wait_running());
  const std::string x = name_at(1);
  const std::string y = name_at(2);
  xray_->inject(add_outbound, testing::StallCall{}, {.subject = x, .times = 1});
  xray_->inject(testing::xray_method::alter_inbound, testing::StallCall{},
                {.subject = y, .times = 1});
  const std::size_t mark = xray_call_count();

  push_all({update_of(kCreate, instance_with_password(1, password_of(1, 0))),
            update_of(kUpdate, instance_with_password(1, password_of(1, 1)))});
  ASSERT_TRUE(wait_until([&] { return xray_->stalled_count() == 1; }));
  push_all({update_of(kCreate, instance_with_password(2, password_of(2, 0)))});
  ASSERT_TRUE(wait_until([&] { return xray_->stalled_count() == 2; }));
  ASSERT_TRUE(wait_until([&] { return xray_calls(mark).size() == 3; }));
  EXPECT_TRUE(calls_in_groups(
      xray_calls(mark), {{"AlterInbound korvn_agent_inbound_socks5 add " + x, "AddOutbound " + x,
                          "AlterInbound korvn_agent_inbound_socks5 add " + y}}))
      << "the stalled instance's next update started, or the other instance did not go ahead";
  EXPECT_EQ(xray_->stalled_count(), 2u);

  EXPECT_EQ(xray_->release_stalled(), 2u);
  wait_applied(mark, 3 + 3 + 2);
  EXPECT_EQ(upstream_text(*xray_, x), "socks 203.0.113.40:1080 up:" + password_of(1, 1));
  EXPECT_EQ(upstream_text(*xray_, y), "socks 203.0.113.40:1080 up:" + password_of(2, 0));
  const auto calls = xray_calls(mark);
  // The update of x came after its create, whatever y did meanwhile.
  const auto created = std::ranges::find(calls, "AddRule " + x);
  const auto replaced = std::ranges::find(calls, "RemoveOutbound " + x);
  EXPECT_LT(created, replaced);
  end_and_expect_clean_exit();
}

// Tasks waiting for their turn hold their permits and end with the agent like running ones.
TEST_F(InstanceOrder, TasksWaitingForTheirTurnEndWithTheStream) {
  ASSERT_TRUE(start_and_wait_running());
  const std::string x = name_at(1);
  xray_->inject(testing::xray_method::alter_inbound, testing::StallCall{},
                {.subject = x, .times = 1});
  const std::size_t mark = xray_call_count();
  push_all({update_of(kCreate, instance_with_password(1, password_of(1, 0))),
            update_of(kUpdate, instance_with_password(1, password_of(1, 1))),
            update_of(kDelete, instance_with_password(1, password_of(1, 1)))});
  ASSERT_TRUE(wait_until([&] { return xray_->stalled_count() == 1; }));

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  EXPECT_EQ(xray_calls(mark),
            std::vector<std::string>{"AlterInbound korvn_agent_inbound_socks5 add " + x});
  EXPECT_EQ(count_message("Proxy instance configuration received: " + x), 1u)
      << "an update went before the create it follows had ended";
  expect_no_secrets();
}

}  // namespace
}  // namespace korvane::e2e
