// Asynchronous mutual exclusion for coroutines: a FIFO mutex with an RAII guard and a counting
// semaphore whose permits are owned objects. Waiters resume on their own executor and can be
// cancelled through their cancellation slot (the run time's shutdown does that).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/completion.h"

namespace korvane::runtime {
namespace detail {

// A count of free units and the FIFO queue of those waiting for one.
struct WaitCore {
  struct Waiter {
    std::uint64_t id;
    ErasedHandler<std::error_code> handler;
  };

  std::mutex mutex;
  std::size_t available;
  std::deque<Waiter> waiters;
  std::uint64_t next_id = 0;

  explicit WaitCore(std::size_t units) : available(units) {}
  ~WaitCore();

  // Takes a unit at once if one is free and nobody queues before us.
  bool try_acquire();
  // Gives a unit back: the longest waiter gets it directly, else it becomes free.
  void release();
  // Removes waiter `id` if it still waits, completing it with operation_aborted.
  void cancel(std::uint64_t id);
  std::uint64_t enqueue(ErasedHandler<std::error_code> handler);
};

// Suspends until `core` completes the handler it queued, or with operation_aborted when the
// wait is cancelled. `Core` queues with `std::uint64_t enqueue(ErasedHandler<std::error_code>)`
// and takes a queued handler back with `void cancel(std::uint64_t)`.
template <class Core, class Token>
auto async_queued_wait(const std::shared_ptr<Core>& core, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [core](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id =
            core->enqueue(ErasedHandler<std::error_code>::make(std::move(handler)));
        if (slot.is_connected()) {
          std::weak_ptr<Core> weak = core;
          slot.assign([weak, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = weak.lock()) c->cancel(id);
          });
        }
      },
      token);
}

}  // namespace detail

// One unit of a Semaphore or an AsyncMutex, held; gives itself back when destroyed, on every path.
class HeldUnit {
 public:
  HeldUnit() = default;
  explicit HeldUnit(std::shared_ptr<detail::WaitCore> core) : core_(std::move(core)) {}
  HeldUnit(HeldUnit&&) noexcept = default;
  HeldUnit& operator=(HeldUnit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~HeldUnit() { release(); }

  void release() {
    if (auto core = std::move(core_)) core->release();
  }
  bool held() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::WaitCore> core_;  // keeps the state of the semaphore or mutex alive
};

// A semaphore's unit is an owned permit.
using Permit = HeldUnit;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::WaitCore>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Permit> acquire() {
    if (core_->try_acquire()) co_return Permit(core_);
    co_await detail::async_queued_wait(core_, asio::use_awaitable);
    Permit permit(core_);
    // The permit may have come just before a cancellation that is already recorded: the waiter
    // must not go on then, and the permit goes back as it unwinds.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
    co_return permit;
  }
  // A held permit when one is free and nobody waits, else an empty one.
  Permit try_acquire() { return core_->try_acquire() ? Permit(core_) : Permit(); }
  std::size_t available() const {
    std::lock_guard lock(core_->mutex);
    return core_->available;
  }
  // How many wait for a permit now.
  std::size_t waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiters.size();
  }

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

// A FIFO mutex for coroutines: a semaphore of one unit, held by its guard.
class AsyncMutex {
 public:
  // Holds the mutex; unlocks it when destroyed.
  using Guard = HeldUnit;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() { return units_.acquire(); }
  Guard try_lock() { return units_.try_acquire(); }
  // How many wait for the mutex now.
  std::size_t waiting() const { return units_.waiting(); }

 private:
  Semaphore units_{1};
};

}  // namespace korvane::runtime
