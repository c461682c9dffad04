#include "runtime/runtime.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <latch>
#include <system_error>
#include <thread>

#include "runtime/report.h"

namespace korvane::runtime {
namespace {

std::size_t default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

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

Runtime::Runtime(std::size_t threads) : pool_(threads == 0 ? default_threads() : threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(asio::make_strand(pool_.get_executor()));
  std::lock_guard lock(mutex_);
  if (shutting_down_) return;
  tasks_.push_back(entry);
  entry->position = std::prev(tasks_.end());
  // The start goes to the task's strand before shutdown can see the task, so it runs ahead of any
  // cancellation shutdown posts there: the signal is only ever touched on that strand.
  asio::post(entry->strand,
             [this, entry, task = std::move(task)]() mutable { start(entry, std::move(task)); });
}

void Runtime::start(const std::shared_ptr<Task>& task, asio::awaitable<void> body) {
  asio::co_spawn(
      task->strand, std::move(body),
      asio::bind_cancellation_slot(
          task->signal.slot(), [this, task](std::exception_ptr error) { finish(task, error); }));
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
  tasks_.erase(task->position);
  idle_.notify_all();
}

std::size_t Runtime::tasks_alive() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void Runtime::shutdown() {
  std::list<std::shared_ptr<Task>> alive;
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    shutting_down_ = true;
    alive = tasks_;
  }
  // A cancellation signal may only be emitted where its task runs: on the task's strand. None is
  // emitted before all are queued and the gate is closed: a task unwinding could otherwise wake
  // another (a lock or a turn handed on) ahead of that one's cancellation, or reach a peer from a
  // destructor. Queued first, each cancellation also runs before the completion of a call the
  // gate cuts off. The workers that take one early wait only while the rest are posted.
  auto go = std::make_shared<std::latch>(1);
  for (auto& task : alive) {
    asio::post(task->strand, [task, go] {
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
  // No stop: the pool runs until its work is given back. A gRPC thread that has just posted a
  // completion to a task still holds the pool's work (and the task's strand) while the task may
  // already have run and ended; stopping would let the pool go while that thread touches it.
  pool_.join();
  std::lock_guard lock(mutex_);
  joined_ = true;
}

}  // namespace korvane::runtime
