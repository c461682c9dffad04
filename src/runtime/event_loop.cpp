#include "runtime/event_loop.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include <algorithm>
#include <asio/post.hpp>
#include <future>
#include <thread>

namespace korvane::runtime {
namespace {

thread_local EventLoop* running_loop = nullptr;
// The queue of the calling thread, made when a loop first runs on it.
thread_local std::shared_ptr<detail::CallQueue> thread_queue;

const std::shared_ptr<detail::CallQueue>& own_queue() {
  if (!thread_queue) thread_queue = std::make_shared<detail::CallQueue>();
  return thread_queue;
}

// An alarm that rings at once, so that a loop waiting in the queue takes its posted handlers.
struct WakeAlarm {
  explicit WakeAlarm(int* due) : wakes_due(due) {}
  int* wakes_due;  // the loop's count of wake-ups still to come
  grpc::Alarm alarm;
  detail::QueuedOperation rang{this, &WakeAlarm::on_rang};

  static void on_rang(void* owner, bool) {
    auto* wake = static_cast<WakeAlarm*>(owner);
    --*wake->wakes_due;
    delete wake;
  }
};

// The same moment on gRPC's monotonic clock.
gpr_timespec as_deadline(std::chrono::steady_clock::time_point when) {
  const auto left = std::max(when - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(nanos, GPR_TIMESPAN));
}

}  // namespace

namespace detail {

const std::shared_ptr<CallQueue>& CallQueue::for_new_operation() {
  if (running_loop != nullptr) return thread_queue;  // made when the loop began to run
  return background_queue();
}

// The loop that takes the completions of operations started where no loop runs, on a thread of
// its own for the whole process: never destroyed, so that no operation can outlive it.
const std::shared_ptr<CallQueue>& CallQueue::background_queue() {
  static const std::shared_ptr<CallQueue> queue = [] {
    auto* loop = new EventLoop;
    loop->hold_open();
    std::promise<std::shared_ptr<CallQueue>> ready;
    auto started = ready.get_future();
    std::thread([loop, ready = std::move(ready)]() mutable {
      auto& own = own_queue();
      own->owned_by_background_ = loop;
      ready.set_value(own);
      loop->run();
    }).detach();
    return started.get();
  }();
  return queue;
}

CallQueue* CallQueue::of_this_thread() { return thread_queue.get(); }

void CallQueue::expect_event() {
  // Released here, acquired where the event is taken: what the operation's starter built is seen
  // by the thread that completes it.
  pending_.fetch_add(1, std::memory_order_release);
  if (owned_by_background_ != nullptr && running_loop != owned_by_background_) {
    // That loop may wait in its io_context, where this operation cannot reach it.
    asio::post(owned_by_background_->get_executor(), [] {});
  }
}

CallQueue::~CallQueue() {
  // An operation's event may start the next one (a stream's status after its last read), so the
  // queue is shut down only once nothing is pending.
  while (!idle()) complete_next(std::nullopt);
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) complete(tag, ok);
}

void CallQueue::complete_next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  void* tag = nullptr;
  bool ok = false;
  if (!deadline) {
    if (queue_.Next(&tag, &ok)) complete(tag, ok);
  } else if (queue_.AsyncNext(&tag, &ok, as_deadline(*deadline)) ==
             grpc::CompletionQueue::GOT_EVENT) {
    complete(tag, ok);
  }
}

void CallQueue::complete(void* tag, bool ok) {
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  auto* operation = static_cast<QueuedOperation*>(tag);
  operation->complete(operation->owner, ok);
}

void CallQueue::wake(EventLoop& loop) {
  auto* wake = new WakeAlarm(&loop.wakes_due_);
  expect_event();
  wake->alarm.Set(&queue_, gpr_time_0(GPR_CLOCK_MONOTONIC), &wake->rang);
}

void wake_if_waiting(EventLoop& loop) noexcept {
  // A handler posted by the loop's own thread (a completion taken from its queue resuming its
  // coroutine) is run as soon as that completion returns: the loop is not blocked.
  if (running_loop == &loop) return;
  // Pairs with the fence in wait_for_work: either the loop sees the handler just queued, or this
  // thread sees the loop waiting.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (loop.waiting_in_queue_.load(std::memory_order_relaxed) &&
      loop.waiting_in_queue_.exchange(false)) {
    loop.queue_->wake(loop);
  }
}

}  // namespace detail

EventLoop* EventLoop::running_here() { return running_loop; }

void EventLoop::hold_open() {
  held_.emplace(asio::prefer(context_.get_executor(), asio::execution::outstanding_work.tracked));
}

void EventLoop::release() {
  // Through the loop's executor, so that a loop waiting in its queue wakes up.
  asio::post(get_executor(), [this] { held_.reset(); });
}

void EventLoop::run() {
  EventLoop* outer = std::exchange(running_loop, this);
  queue_ = own_queue().get();
  for (;;) {
    complete_due_timers();
    context_.restart();
    context_.poll();
    if (context_.stopped() && wakes_due_ == 0) break;
    wait_for_work();
  }
  running_loop = outer;
}

void EventLoop::wait_for_work() {
  const auto deadline = next_timer();
  if (queue_->idle() && wakes_due_ == 0) {
    // Nothing can come on the queue: operations there are started by this thread (or, on the
    // process's own loop, announced by a handler).
    if (deadline) {
      context_.run_one_until(*deadline);
    } else {
      context_.run_one();
    }
    return;
  }
  waiting_in_queue_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A handler queued before the flag was up found nobody to wake: take it now.
  if (context_.poll_one() == 0) queue_->complete_next(deadline);
  if (!waiting_in_queue_.exchange(false)) ++wakes_due_;
}

EventLoop::TimerKey EventLoop::start_timer(std::chrono::steady_clock::duration duration,
                                           detail::ErasedHandler<std::error_code> done) {
  const TimerKey key{std::chrono::steady_clock::now() + duration, timers_started_++};
  timers_.emplace(key, std::move(done));
  return key;
}

void EventLoop::cancel_timer(const TimerKey& key) {
  auto entry = timers_.find(key);
  if (entry == timers_.end()) return;  // already due
  auto done = std::move(entry->second);
  timers_.erase(entry);
  done.complete(std::error_code{});
}

void EventLoop::complete_due_timers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto done = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    done.complete(std::error_code{});
  }
}

std::optional<std::chrono::steady_clock::time_point> EventLoop::next_timer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace korvane::runtime
