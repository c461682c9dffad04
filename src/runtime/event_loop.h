// One thread's event loop: the handlers of the coroutines that run on it (an io_context) and the
// gRPC completion queue of the calls they start, both taken by that one thread, so that a finished
// call resumes its coroutine with no hand-off between threads.
//
// The loop blocks where its next event will come from: in gRPC's completion queue while operations
// of its thread are pending there, in the io_context otherwise, and in either only until its
// earliest timer (sleep_for) is due. A handler posted from another thread while the loop waits in
// the completion queue wakes it with an alarm set in the past. A thread waits in a completion queue
// only while it has a call pending: every thread waiting there takes part in gRPC's polling, and
// an idle one would take I/O, and so time, from the threads whose calls it is.
#pragma once

#include <grpcpp/completion_queue.h>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/completion.h"

namespace korvane::runtime {

class EventLoop;

namespace detail {

// What every tag put on a completion queue points to: the function that takes the event.
struct QueuedOperation {
  void* owner;
  void (*complete)(void* owner, bool ok);
};

// The completion queue of one thread: every gRPC operation a coroutine starts goes on the queue of
// the loop it runs on, and that loop takes the event. An operation started where no loop runs (a
// coroutine on an executor of some other kind) goes on the queue of a loop that a thread of its
// own runs for the whole process, and completes from there. A queue lives as long as its thread,
// or as long as a stream on it: at its end the events still due are taken, then it shuts down.
class CallQueue {
 public:
  // The queue an operation started on the calling thread goes on.
  static const std::shared_ptr<CallQueue>& for_new_operation();
  // The calling thread's own queue if it has one, else null.
  static CallQueue* of_this_thread();

  CallQueue() = default;
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue& completion_queue() { return queue_; }
  // Counts an operation with a QueuedOperation tag; called once the operation's own state is
  // built and before gRPC may complete it. The thread that takes the event sees that state.
  void expect_event();
  bool idle() const { return pending_.load(std::memory_order_acquire) == 0; }
  // Blocks until the next event, or at most until `deadline`, and hands it to its operation.
  void complete_next(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Puts an event on the queue at once, from any thread, so that `loop`, waiting there, wakes.
  void wake(EventLoop& loop);

 private:
  friend class korvane::runtime::EventLoop;

  void complete(void* tag, bool ok);
  // The queue of the process's own loop, started on first use.
  static const std::shared_ptr<CallQueue>& background_queue();

  grpc::CompletionQueue queue_;
  std::atomic<std::size_t> pending_ = 0;
  // Set for the queue of the process's own loop: an operation started there by another thread
  // tells that loop, which may be waiting in its io_context.
  EventLoop* owned_by_background_ = nullptr;
};

void wake_if_waiting(EventLoop& loop) noexcept;

// An executor of a loop's io_context that wakes the loop when a handler comes while it waits in
// its completion queue. Properties are those of the io_context's executor.
template <class Inner>
class LoopExecutor {
 public:
  LoopExecutor(Inner inner, EventLoop* loop) noexcept : inner_(std::move(inner)), loop_(loop) {}

  template <class Function>
  void execute(Function&& f) const {
    asio::execution::execute(inner_, std::forward<Function>(f));
    wake_if_waiting(*loop_);
  }

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> LoopExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), loop_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> LoopExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), loop_};
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  EventLoop* loop_;
};

}  // namespace detail

class EventLoop {
 public:
  using executor_type = detail::LoopExecutor<asio::io_context::executor_type>;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  executor_type get_executor() noexcept { return {context_.get_executor(), this}; }

  // Runs handlers and completions on the calling thread until no work is left: nothing posted,
  // no handler that waits for a completion, no timer, and the loop not held open.
  void run();
  // Keeps run() going while there is nothing to do, as a worker's loop does, until release().
  void hold_open();
  // Lets a held-open run() end once its work is done; from any thread.
  void release();

  // The loop running on the calling thread, if any.
  static EventLoop* running_here();

  // A timer of a coroutine on this loop: `done` completes once `duration` has passed or once the
  // timer is cancelled. Both from the loop's own thread.
  using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  TimerKey start_timer(std::chrono::steady_clock::duration duration,
                       detail::ErasedHandler<std::error_code> done);
  void cancel_timer(const TimerKey& key);

 private:
  friend class detail::CallQueue;
  friend void detail::wake_if_waiting(EventLoop& loop) noexcept;

  using HeldExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::io_context::executor_type>(), asio::execution::outstanding_work.tracked))>;

  void wait_for_work();
  void complete_due_timers();
  std::optional<std::chrono::steady_clock::time_point> next_timer() const;

  asio::io_context context_{1};
  std::optional<HeldExecutor> held_;
  detail::CallQueue* queue_ = nullptr;  // the queue of the thread that runs the loop
  // Set while the loop blocks in its completion queue; taken back by the thread that wakes it.
  std::atomic<bool> waiting_in_queue_ = false;
  // Wake-ups whose event has not been taken yet: each thread that took waiting_in_queue_ puts one
  // on the queue, and the loop does not end before it came (the thread may still be setting it).
  int wakes_due_ = 0;
  std::map<TimerKey, detail::ErasedHandler<std::error_code>> timers_;
  std::uint64_t timers_started_ = 0;
};

}  // namespace korvane::runtime
