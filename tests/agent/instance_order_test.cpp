#include "agent/instance_order.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvane::agent {
namespace {

const repository::InstanceIds kA{7, 1};
const repository::InstanceIds kB{7, 2};

// Tasks on one event loop, stepped by the test, so that what has run is known at each step.
class InstanceOrderTest : public ::testing::Test {
 protected:
  // Starts a task that waits for `turn`, then writes down `name` and leaves the turn in `held_`
  // for the test to end.
  void start(std::string name, Turn turn, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        context_,
        [](Turn turn, std::string name, InstanceOrderTest& test) -> asio::awaitable<void> {
          co_await turn.wait();
          test.entered_.push_back(name);
          test.held_[name] = std::move(turn);
        }(std::move(turn), name, *this),
        asio::bind_cancellation_slot(slot, [this, name](std::exception_ptr error) {
          if (error) aborted_.push_back(name);
        }));
  }

  // Runs what is ready; the names of the tasks whose turn came meanwhile.
  std::vector<std::string> step() {
    context_.poll();
    context_.restart();
    return std::exchange(entered_, {});
  }

  void end(const std::string& name) { held_.at(name).end(); }

  using Names = std::vector<std::string>;
  InstanceOrder order_;
  std::map<std::string, Turn> held_;
  std::vector<std::string> entered_;
  std::vector<std::string> aborted_;
  asio::io_context context_;  // last: its tasks go first
};

TEST_F(InstanceOrderTest, TurnsOfOneInstanceComeInTheOrderTaken) {
  auto a1 = order_.take_turn(kA);
  auto a2 = order_.take_turn(kA);
  auto a3 = order_.take_turn(kA);
  auto b1 = order_.take_turn(kB);
  // The later turns start waiting first: that must not let them go first.
  start("a3", std::move(a3));
  start("a2", std::move(a2));
  start("a1", std::move(a1));
  start("b1", std::move(b1));
  EXPECT_EQ(step(), (Names{"a1", "b1"}));

  end("b1");
  EXPECT_EQ(step(), Names{});
  end("a1");
  EXPECT_EQ(step(), Names{"a2"});
  end("a2");
  EXPECT_EQ(step(), Names{"a3"});
  EXPECT_EQ(order_.instances_tracked(), 1u);
  end("a3");
  EXPECT_EQ(order_.instances_tracked(), 0u);
}

// A task whose update cannot be applied ends without waiting; a later turn still waits for the
// turns before that one.
TEST_F(InstanceOrderTest, ATurnEndedWithoutWaitingHoldsNobodyBack) {
  auto a1 = order_.take_turn(kA);
  auto a2 = order_.take_turn(kA);
  auto a3 = order_.take_turn(kA);
  start("a1", std::move(a1));
  start("a3", std::move(a3));
  EXPECT_EQ(step(), Names{"a1"});

  a2.end();
  EXPECT_EQ(step(), Names{}) << "a3 went while a1 was still applying";
  end("a1");
  EXPECT_EQ(step(), Names{"a3"});
  end("a3");
  EXPECT_EQ(order_.instances_tracked(), 0u);
}

TEST_F(InstanceOrderTest, ACancelledWaitEndsItsTurnAndKeepsTheOrder) {
  asio::cancellation_signal cancel;
  auto a1 = order_.take_turn(kA);
  auto a2 = order_.take_turn(kA);
  auto a3 = order_.take_turn(kA);
  start("a1", std::move(a1));
  start("a2", std::move(a2), cancel.slot());
  start("a3", std::move(a3));
  EXPECT_EQ(step(), Names{"a1"});

  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(step(), Names{});
  EXPECT_EQ(aborted_, Names{"a2"});
  end("a1");
  EXPECT_EQ(step(), Names{"a3"});
  end("a3");
  EXPECT_EQ(order_.instances_tracked(), 0u);
}

TEST_F(InstanceOrderTest, AnEmptyTurnWaitsForNothing) {
  start("none", Turn{});
  EXPECT_EQ(step(), Names{"none"});
  EXPECT_EQ(order_.instances_tracked(), 0u);
}

// Only instances with a turn alive are kept: a long run over many instances leaves nothing.
TEST_F(InstanceOrderTest, ForgetsInstancesWithoutATurn) {
  for (std::uint64_t id = 0; id < 1000; ++id) {
    auto first = order_.take_turn({id, id});
    auto second = order_.take_turn({id, id});
    first.end();
    second.end();
  }
  EXPECT_EQ(order_.instances_tracked(), 0u);
}

}  // namespace
}  // namespace korvane::agent
