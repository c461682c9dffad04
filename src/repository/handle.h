// A repository shared between the main flow and its tasks: the repository behind an asynchronous
// mutex of its own, reference-counted. Whoever operates on the repository holds the mutex for the
// whole operation, its Xray-core calls included. The repository is declared after the mutex, so
// that it is destroyed first: its destructor removes what it created from Xray-core.
#pragma once

#include <memory>
#include <utility>

#include "runtime/sync.h"

namespace korvane::repository {

template <class R>
struct Locked {
  template <class... A>
  explicit Locked(A&&... args) : repository(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  runtime::AsyncMutex mutex;
  R repository;
};

template <class R>
using Handle = std::shared_ptr<Locked<R>>;

template <class R, class... A>
Handle<R> make_handle(A&&... args) {
  return std::make_shared<Locked<R>>(std::forward<A>(args)...);
}

}  // namespace korvane::repository
