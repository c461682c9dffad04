#include "runtime/runtime.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <system_error>
#include <thread>

#include "runtime/report.h"

namespace korvane::runtime {
namespace {

std::size_t default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Runtime::Runtime(std::size_t threads) : pool_(threads == 0 ? default_threads() : threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(asio::make_strand(pool_.get_executor()));
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    tasks_.push_back(entry);
    entry->position = std::prev(tasks_.end());
  }
  asio::co_spawn(
      entry->strand, std::move(task),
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
  // A cancellation signal may only be emitted where its task runs: on the task's strand.
  for (auto& task : alive) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  alive.clear();
  gate_->close();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty(); });
  }
  // Joined, not stopped: the workers run until nothing holds work on the pool. A completion
  // delivered from one of gRPC's threads holds work until that thread is done with the pool's
  // executor, which may be after its waiter resumed and its task ended.
  pool_.join();
  std::lock_guard lock(mutex_);
  joined_ = true;
}

}  // namespace korvane::runtime
