// Hands a completion back to the executor of the operation that waits for it, keeping that
// executor's work count up while the completion is outstanding, so that an io_context running the
// waiter does not return early.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

namespace korvane::runtime::detail {

// A move-only completion handler with the work of its executor held until it is invoked.
template <class Handler>
struct PendingHandler {
  // Declared first, so released last: whatever the handler still holds of the executor (a
  // moved-from handler may keep a copy) goes while the work keeps the executor's pool alive.
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work;
  Handler handler;

  explicit PendingHandler(Handler&& h)
      : work(asio::prefer(asio::get_associated_executor(h),
                          asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  // Posts the handler with its arguments to its own executor.
  template <class... Args>
  void complete(Args&&... args) {
    auto ex = work;
    asio::post(ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

// A type-erased, heap-held PendingHandler for one signature, without a class hierarchy.
template <class... Args>
struct ErasedHandler {
  void* box = nullptr;
  void (*complete_fn)(void*, Args...) = nullptr;
  void (*discard_fn)(void*) = nullptr;

  ErasedHandler() = default;
  template <class Handler>
  static ErasedHandler make(Handler&& handler) {
    using Box = PendingHandler<std::decay_t<Handler>>;
    ErasedHandler e;
    e.box = new Box(std::forward<Handler>(handler));
    e.complete_fn = [](void* p, Args... args) {
      std::unique_ptr<Box> b(static_cast<Box*>(p));
      b->complete(std::move(args)...);
    };
    e.discard_fn = [](void* p) { delete static_cast<Box*>(p); };
    return e;
  }
  ErasedHandler(ErasedHandler&& o) noexcept
      : box(std::exchange(o.box, nullptr)), complete_fn(o.complete_fn), discard_fn(o.discard_fn) {}
  ErasedHandler& operator=(ErasedHandler&& o) noexcept {
    if (this != &o) {
      reset();
      box = std::exchange(o.box, nullptr);
      complete_fn = o.complete_fn;
      discard_fn = o.discard_fn;
    }
    return *this;
  }
  ErasedHandler(const ErasedHandler&) = delete;
  ErasedHandler& operator=(const ErasedHandler&) = delete;
  ~ErasedHandler() { reset(); }

  explicit operator bool() const { return box != nullptr; }
  void complete(Args... args) {
    if (box) complete_fn(std::exchange(box, nullptr), std::move(args)...);
  }
  void reset() {
    if (box) discard_fn(std::exchange(box, nullptr));
  }
};

// Whether the waiter of one operation has given up on it (its cancellation handler ran).
using GivenUp = std::shared_ptr<std::atomic<bool>>;

// The waiter's handler, told operation_aborted when it resumes after having given up, whatever
// the operation did meanwhile: an operation that ended (a call answered, or cut off by the gate)
// before the cancellation reached it must not hand its outcome to a waiter that is unwinding.
template <class Handler>
auto aborted_once_given_up(Handler handler, GivenUp given_up) {
  auto executor = asio::get_associated_executor(handler);
  return asio::bind_executor(executor,
                             [handler = std::move(handler), given_up = std::move(given_up)](
                                 std::error_code error, auto... outcome) mutable {
                               if (given_up->load()) error = asio::error::operation_aborted;
                               std::move(handler)(error, std::move(outcome)...);
                             });
}

}  // namespace korvane::runtime::detail
