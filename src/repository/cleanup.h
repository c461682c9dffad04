// The shared step of a repository's destructor: running its asynchronous removal of what it still
// records to completion before the destructor returns.
#pragma once

#include <exception>
#include <string_view>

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

}  // namespace korvane::repository::detail
