// The order of the update tasks of one proxy instance. The update loop takes a turn for each
// update as it reads it, so turns follow the stream; a task waits for its turn before its first
// step, and its turn comes once every earlier turn of the same instance has ended. Turns of
// different instances never wait for each other. Only instances with a turn alive are tracked.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "repository/instance_name.h"

namespace korvane::agent {

namespace detail {
struct TurnQueues;
struct TurnEntry;
}  // namespace detail

// One update's place in its instance's order; ends when destroyed. An empty turn waits for
// nothing.
class Turn {
 public:
  Turn() = default;
  explicit Turn(std::shared_ptr<detail::TurnEntry> entry) : entry_(std::move(entry)) {}
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&& other) noexcept;
  ~Turn() { end(); }

  // Suspends until every earlier turn of the instance has ended, holding nothing else; completes
  // at once when none is alive. Cancellable: then it throws operation_aborted.
  asio::awaitable<void> wait();
  // Lets the later turns of the instance go (once the earlier ones have ended too).
  void end();

 private:
  std::shared_ptr<detail::TurnEntry> entry_;
};

class InstanceOrder {
 public:
  InstanceOrder();

  // The next turn of `instance`, behind every turn of it taken before and still alive.
  Turn take_turn(repository::InstanceIds instance);
  // How many instances have a turn alive.
  std::size_t instances_tracked() const;

 private:
  std::shared_ptr<detail::TurnQueues> queues_;
};

}  // namespace korvane::agent
