#include "runtime/runtime.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <latch>
#include <system_error>

#include "runtime/report.h"

namespace korvane::runtime {
namespace {

std::size_t default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

template <class Token>
auto async_loop_timer(std::chrono::steady_clock::duration duration, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::chrono::steady_clock::duration duration) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        auto* loop = EventLoop::running_here();
        const auto timer = loop->start_timer(
            duration, detail::ErasedHandler<std::error_code>::make(
                          detail::aborted_once_given_up(std::move(handler), given_up)));
        if (slot.is_connected()) {
          slot.assign([loop, timer, given_up](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            given_up->store(true);
            loop->cancel_timer(timer);
          });
        }
      },
      token, duration);
}

}  // namespace

void stop_lock_order_tracking() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Runtime::Runtime(std::size_t threads) {
  const std::size_t count = threads == 0 ? default_threads() : threads;
  for (std::size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<EventLoop>());
    workers_.back()->hold_open();
  }
  load_.assign(count, 0);
  try {
    for (auto& worker : workers_) {
      worker_threads_.emplace_back([loop = worker.get()] { loop->run(); });
    }
  } catch (...) {
    stop_workers();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  std::size_t worker = 0;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    unstarted_.push_back(std::move(task));
    worker = pick_worker_locked();
    ++load_[worker];
    last_worker_ = worker;
  }
  // Each spawn asks one worker to start the oldest task still waiting: whichever asked worker
  // comes first starts the first one, so tasks start in spawn order.
  asio::post(workers_[worker]->get_executor(), [this, worker] { start_oldest(worker); });
}

// The worker with the fewest tasks. Among equals the one used last: at a low rate of tasks one
// worker takes them all, its thread and caches warm.
std::size_t Runtime::pick_worker_locked() const {
  std::size_t best = last_worker_;
  for (std::size_t i = 0; i < load_.size(); ++i) {
    if (load_[i] < load_[best]) best = i;
  }
  return best;
}

void Runtime::start_oldest(std::size_t worker) {
  std::optional<asio::awaitable<void>> task;
  auto entry = std::make_shared<Task>(worker, workers_[worker]->get_executor());
  {
    std::lock_guard lock(mutex_);
    if (unstarted_.empty()) {  // dropped by the shutdown
      --load_[worker];
      return;
    }
    task.emplace(std::move(unstarted_.front()));
    unstarted_.pop_front();
    tasks_.push_back(entry);
    entry->position = std::prev(tasks_.end());
  }
  asio::co_spawn(
      entry->executor, std::move(*task),
      asio::bind_cancellation_slot(
          entry->signal.slot(), [this, entry](std::exception_ptr error) { finish(entry, error); }));
}

void Runtime::finish(const std::shared_ptr<Task>& task, std::exception_ptr error) {
  if (error && !is_cancellation(error)) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report(fmt::format("korvane-agent: a task ended with an unexpected exception: {}", e.what()));
    } catch (...) {
      report("korvane-agent: a task ended with an unexpected exception");
    }
  }
  std::lock_guard lock(mutex_);
  --load_[task->worker];
  tasks_.erase(task->position);
  idle_.notify_all();
}

std::size_t Runtime::tasks_alive() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() + unstarted_.size();
}

void Runtime::stop_workers() {
  // No forced stop: a worker runs until its work is given back. Another thread that has just
  // posted a completion to a task may still hold the worker's work, and touch its loop, after
  // the task has ended.
  for (auto& worker : workers_) worker->release();
  for (auto& thread : worker_threads_) thread.join();
  worker_threads_.clear();
}

void Runtime::shutdown() {
  std::list<std::shared_ptr<Task>> alive;
  std::deque<asio::awaitable<void>> unstarted;
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    shutting_down_ = true;
    alive = tasks_;
    unstarted.swap(unstarted_);
  }
  // Nothing a task does on its way out (a repository's clean-up) reaches a peer any more.
  gate_->refuse_new();
  unstarted.clear();  // releases what the tasks own, outside the lock
  // A cancellation signal may only be emitted where its task runs: on the task's worker. None is
  // emitted before all are queued and the gate is closed: a task unwinding could otherwise wake
  // another (a lock or a turn handed on) ahead of that one's cancellation. Queued first, each
  // cancellation also runs before the completion of a call the gate cuts off, so that its waiter
  // learns it was cancelled rather than a status. The workers that take one early wait only while
  // the rest are posted.
  auto go = std::make_shared<std::latch>(1);
  for (auto& task : alive) {
    asio::post(task->executor, [task, go] {
      go->wait();
      task->signal.emit(asio::cancellation_type::terminal);
    });
  }
  alive.clear();
  gate_->close();
  go->count_down();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty(); });
  }
  stop_workers();
  std::lock_guard lock(mutex_);
  joined_ = true;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  if (EventLoop::running_here() != nullptr) {
    co_await async_loop_timer(duration, asio::use_awaitable);
    co_return;
  }
  // A coroutine on an executor of some other kind.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvane::runtime
