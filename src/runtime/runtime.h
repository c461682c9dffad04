// The agent's run time: worker threads, each running an event loop, that run detached tasks; a
// blocking run of one coroutine on the calling thread; and a shutdown that cancels what is still
// running.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/call_gate.h"
#include "runtime/event_loop.h"

namespace korvane::runtime {

class Runtime {
 public:
  // `threads` 0 means one worker per processor available to the process.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  using executor_type = EventLoop::executor_type;
  // A worker's executor, for a step that may block its thread a while (reading a file).
  executor_type executor() { return workers_.front()->get_executor(); }
  // The gate of every channel made for this run time.
  const std::shared_ptr<CallGate>& gate() const { return gate_; }

  // Starts `task` on a worker, detached: nobody awaits it. A task goes to the worker with the
  // fewest tasks, the one used last among equals, and stays there; tasks start in the order they
  // were spawned. After shutdown has begun a task not yet started is dropped unstarted.
  void spawn(asio::awaitable<void> task);

  // Closes the call gate and cancels every task still alive (the operation each awaits is
  // abandoned and its frame unwinds, releasing what it owns; what it calls then is refused), waits
  // for the tasks to end, then joins the workers once no work of theirs is held elsewhere (a
  // completion being posted). Idempotent.
  void shutdown();

  std::size_t tasks_alive() const;

 private:
  struct Task {
    Task(std::size_t w, executor_type e) : worker(w), executor(std::move(e)) {}
    std::size_t worker;
    executor_type executor;
    asio::cancellation_signal signal;
    std::list<std::shared_ptr<Task>>::iterator position;
  };

  std::size_t pick_worker_locked() const;
  void start_oldest(std::size_t worker);
  void finish(const std::shared_ptr<Task>& task, std::exception_ptr error);
  void stop_workers();

  std::vector<std::unique_ptr<EventLoop>> workers_;
  std::vector<std::thread> worker_threads_;
  std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<asio::awaitable<void>> unstarted_;
  std::vector<std::size_t> load_;  // per worker: the tasks it runs or has been asked to start
  std::size_t last_worker_ = 0;
  std::list<std::shared_ptr<Task>> tasks_;
  bool shutting_down_ = false;
  bool joined_ = false;
};

// Whether `error` is what a cancelled wait ends with (operation_aborted).
bool is_cancellation(std::exception_ptr error);

// gRPC locks Abseil mutexes, which in this build track the order of every lock taken to find
// cycles: a graph update on each lock of each call. Turns that tracking off for the process; a
// program that takes no Abseil lock of its own loses nothing by it. Called first thing in main.
void stop_lock_order_tracking();

// Runs `operation` to completion on the calling thread, which sleeps while it waits. Works on any
// thread, a worker of a run time included: the operation gets an event loop of its own, which
// takes the completions of the gRPC calls it starts, so no other thread is needed.
template <class T>
T block_on(asio::awaitable<T> operation) {
  EventLoop loop;
  std::optional<T> result;
  std::exception_ptr error;
  // The result is stored by the coroutine itself: co_spawn would need T to be
  // default-constructible.
  asio::co_spawn(
      loop.get_executor(),
      [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
      }(std::move(operation), result),
      [&](std::exception_ptr e) { error = e; });
  loop.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void block_on(asio::awaitable<void> operation) {
  EventLoop loop;
  std::exception_ptr error;
  asio::co_spawn(loop.get_executor(), std::move(operation),
                 [&](std::exception_ptr e) { error = e; });
  loop.run();
  if (error) std::rethrow_exception(error);
}

// Suspends the calling coroutine for `duration`; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace korvane::runtime
