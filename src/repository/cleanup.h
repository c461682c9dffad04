// The shared step of a repository's destructor: running its asynchronous removal of what it still
// records to completion before the destructor returns.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/error.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace korvane::repository::detail {

// Reports on standard error that the cleanup of `repository` stopped on `error`.
void report_cleanup_failure(std::string_view repository, std::exception_ptr error) noexcept;

// Builds the cleanup body with `make_body` and runs it to completion on the calling thread, which
// sleeps while the body awaits Xray-core. The body gets an event loop of its own and its gRPC calls
// are carried by gRPC's threads, so this works on any thread: a worker of the run time, the main
// thread, or with no run time at all. Never throws.
template <class MakeBody>
void run_cleanup(std::string_view repository, MakeBody make_body) noexcept {
  try {
    runtime::block_on(make_body());
  } catch (...) {
    report_cleanup_failure(repository, std::current_exception());
  }
}

// The cleanup body shared by the repositories: one removal per record, keyed by the record's key,
// strictly one after the other. A removal that ends in a status writes one ERROR line under
// `target` ("<failure_message>: <status>"); the record is discarded all the same and the next
// one goes on. `remove(client, key)` sends the removal; it must not capture anything, since
// its frame may outlive the expression that made it.
template <class Client, class Records, class Remove>
asio::awaitable<void> remove_each(Client& client, Records records, Remove remove,
                                  std::string_view target, std::string_view failure_message) {
  static_assert(std::is_empty_v<Remove>, "the removal must not capture");
  while (!records.empty()) {
    auto record = records.extract(records.begin());
    auto removed = co_await remove(client, std::move(record.key()));
    if (!removed) {
      runtime::log::target(target).error("{}: {}", failure_message,
                                         runtime::status_text(removed.error()));
    }
  }
}

// The removal on drop of a repository's destructor: takes `records` over (leaving it empty) and,
// unless there are none, removes each from Xray-core with `remove`, as remove_each does.
template <class Client, class Records, class Remove>
void remove_on_drop(std::string_view repository, Client& client, Records& records, Remove remove,
                    std::string_view target, std::string_view failure_message) noexcept {
  auto taken = std::exchange(records, {});
  if (taken.empty()) return;
  run_cleanup(repository, [&] {
    return remove_each(client, std::move(taken), remove, target, failure_message);
  });
}

}  // namespace korvane::repository::detail
