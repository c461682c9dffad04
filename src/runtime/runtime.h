// The agent's run time: a pool of worker threads that runs detached tasks, a blocking run of one
// coroutine on the calling thread, and a shutdown that cancels what is still running.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/call_gate.h"

namespace korvane::runtime {

class Runtime {
 public:
  // `threads` 0 means one worker per processor available to the process.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // The gate of every channel made for this run time.
  const std::shared_ptr<CallGate>& gate() const { return gate_; }

  // Starts `task` on the pool, detached: nobody awaits it. Each task runs on a strand of its own.
  // After shutdown has begun the task is dropped unstarted.
  void spawn(asio::awaitable<void> task);

  // Closes the call gate and cancels every task still alive (the operation each awaits is
  // abandoned and its frame unwinds, releasing what it owns; what it calls then is refused), waits
  // for the tasks to end, then joins the workers once no work of the pool is held elsewhere (a
  // completion being posted). Idempotent.
  void shutdown();

  std::size_t tasks_alive() const;

 private:
  struct Task {
    explicit Task(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::cancellation_signal signal;
    std::list<std::shared_ptr<Task>>::iterator position;
  };

  // Runs on the task's strand: starts the task with its cancellation signal bound to it.
  void start(const std::shared_ptr<Task>& task, asio::awaitable<void> body);
  void finish(const std::shared_ptr<Task>& task, std::exception_ptr error);

  asio::thread_pool pool_;
  std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::shared_ptr<Task>> tasks_;
  bool shutting_down_ = false;
  bool joined_ = false;
};

// Whether `error` is what a cancelled wait ends with (operation_aborted).
bool is_cancellation(std::exception_ptr error);

// Runs `operation` to completion on the calling thread, which sleeps while it waits. Works on any
// thread, a worker of a run time included: the operation gets an event loop of its own, and the
// gRPC calls it awaits are carried by gRPC's threads, so no other worker is needed.
template <class T>
T block_on(asio::awaitable<T> operation) {
  asio::io_context context(1);
  std::optional<T> result;
  std::exception_ptr error;
  // The result is stored by the coroutine itself: co_spawn would need T to be
  // default-constructible.
  asio::co_spawn(
      context,
      [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
      }(std::move(operation), result),
      [&](std::exception_ptr e) { error = e; });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void block_on(asio::awaitable<void> operation) {
  asio::io_context context(1);
  std::exception_ptr error;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e) { error = e; });
  context.run();
  if (error) std::rethrow_exception(error);
}

// Suspends the calling coroutine for `duration`; cancellable.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvane::runtime
