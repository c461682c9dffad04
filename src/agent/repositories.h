// The shared handles of the three repositories that the main flow and the
// update tasks change.
#pragma once

#include <asio/awaitable.hpp>
#include <utility>

#include "repository/handle.h"
#include "repository/inbound.h"
#include "repository/outbound.h"
#include "repository/router.h"
#include "runtime/error.h"

namespace korvane::agent {

struct Repositories {
  repository::Handle<repository::InboundRepository> inbound;
  repository::Handle<repository::OutboundRepository> outbound;
  repository::Handle<repository::RouterRepository> router;
};

// Runs one repository operation under that repository's lock, and nothing else
// under it. `on_failure` runs while the lock is still held, so that the failure
// is reported before any other holder can change the repository.
template <class Repository, class Operation, class OnFailure>
asio::awaitable<runtime::Result<void>> locked_step(repository::Handle<Repository>& handle,
                                                   Operation operation, OnFailure on_failure) {
  auto guard = co_await handle->mutex.lock();
  auto result = co_await operation(handle->repository);
  if (!result) on_failure(result.error());
  co_return result;
}

}  // namespace korvane::agent
