#include "agent/instance_order.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/sync.h"

namespace korvane::agent {
namespace detail {

using Waiter = runtime::detail::ErasedHandler<std::error_code>;

struct TurnQueues {
  struct Slot {
    std::uint64_t seq = 0;
    bool ended = false;
    Waiter waiter;
  };

  std::mutex mutex;
  // Per instance, its turns alive in the order they were taken; the front one may go.
  std::map<repository::InstanceIds, std::deque<Slot>> queues;
  std::uint64_t next_seq = 0;

  // Lock held.
  Slot* find_locked(const repository::InstanceIds& instance, std::uint64_t seq) {
    auto queue = queues.find(instance);
    if (queue == queues.end()) return nullptr;
    for (auto& slot : queue->second) {
      if (slot.seq == seq) return &slot;
    }
    return nullptr;
  }
};

// One taken turn, as the queued wait sees it.
struct TurnEntry {
  std::shared_ptr<TurnQueues> queues;
  repository::InstanceIds instance;
  std::uint64_t seq = 0;

  bool first() {
    std::lock_guard lock(queues->mutex);
    return queues->queues.at(instance).front().seq == seq;
  }

  // Queues the waiter of this turn, or completes it at once when the turn has come meanwhile.
  std::uint64_t enqueue(Waiter waiter) {
    {
      std::lock_guard lock(queues->mutex);
      auto& queue = queues->queues.at(instance);
      if (queue.front().seq != seq) {
        queues->find_locked(instance, seq)->waiter = std::move(waiter);
        return seq;
      }
    }
    waiter.complete(std::error_code{});
    return seq;
  }

  void cancel(std::uint64_t) {
    Waiter cancelled;
    {
      std::lock_guard lock(queues->mutex);
      if (auto* slot = queues->find_locked(instance, seq)) cancelled = std::move(slot->waiter);
    }
    cancelled.complete(asio::error::operation_aborted);
  }

  // Marks this turn ended, drops the ended turns at the front, and wakes the new front's waiter.
  // Handlers are completed and destroyed only after the lock is let go: destroying one may end
  // another turn.
  void end() {
    Waiter own;
    Waiter next;
    {
      std::lock_guard lock(queues->mutex);
      auto found = queues->queues.find(instance);
      auto& queue = found->second;
      auto* slot = queues->find_locked(instance, seq);
      slot->ended = true;
      own = std::move(slot->waiter);
      while (!queue.empty() && queue.front().ended) queue.pop_front();
      if (queue.empty()) {
        queues->queues.erase(found);
      } else {
        next = std::move(queue.front().waiter);
      }
    }
    next.complete(std::error_code{});
  }
};

}  // namespace detail

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    end();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

asio::awaitable<void> Turn::wait() {
  if (!entry_ || entry_->first()) co_return;
  co_await runtime::detail::async_queued_wait(entry_, asio::use_awaitable);
  // The turn may have come just before a cancellation that is already recorded: a task that
  // waited must not start its steps then.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

void Turn::end() {
  if (auto entry = std::move(entry_)) entry->end();
}

InstanceOrder::InstanceOrder() : queues_(std::make_shared<detail::TurnQueues>()) {}

Turn InstanceOrder::take_turn(repository::InstanceIds instance) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(queues_->mutex);
    seq = queues_->next_seq++;
    queues_->queues[instance].emplace_back().seq = seq;
  }
  return Turn(std::make_shared<detail::TurnEntry>(
      detail::TurnEntry{.queues = queues_, .instance = instance, .seq = seq}));
}

std::size_t InstanceOrder::instances_tracked() const {
  std::lock_guard lock(queues_->mutex);
  return queues_->queues.size();
}

}  // namespace korvane::agent
