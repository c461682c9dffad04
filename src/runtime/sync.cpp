#include "runtime/sync.h"

namespace korvane::runtime::detail {

WaitCore::~WaitCore() {
  // Waiters still queued belong to frames that are being torn down with us: drop them unrun.
  for (auto& w : waiters) w.handler.reset();
}

bool WaitCore::try_acquire() {
  std::lock_guard lock(mutex);
  if (available == 0 || !waiters.empty()) return false;
  --available;
  return true;
}

void WaitCore::release() {
  ErasedHandler<std::error_code> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      ++available;
      return;
    }
    next = std::move(waiters.front().handler);
    waiters.pop_front();
  }
  next.complete(std::error_code{});
}

void WaitCore::cancel(std::uint64_t id) {
  ErasedHandler<std::error_code> cancelled;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        cancelled = std::move(it->handler);
        waiters.erase(it);
        break;
      }
    }
  }
  cancelled.complete(asio::error::operation_aborted);
}

std::uint64_t WaitCore::enqueue(ErasedHandler<std::error_code> handler) {
  std::unique_lock lock(mutex);
  const std::uint64_t id = next_id++;
  if (available > 0 && waiters.empty()) {
    // A unit came back between the caller's failed try_acquire and now; queueing would wait for
    // a release that already happened.
    --available;
    lock.unlock();
    handler.complete(std::error_code{});
    return id;
  }
  waiters.push_back({id, std::move(handler)});
  return id;
}

}  // namespace korvane::runtime::detail
