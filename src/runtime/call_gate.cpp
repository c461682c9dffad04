#include "runtime/call_gate.h"

#include <grpcpp/client_context.h>

namespace korvane::runtime {

bool CallGate::track(grpc::ClientContext* call) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void CallGate::untrack(grpc::ClientContext* call) {
  std::lock_guard lock(mutex_);
  calls_.erase(call);
}

void CallGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // TryCancel only requests the cancellation; the call's own callbacks run later on gRPC's
  // threads and untrack it then, so holding the lock here cannot deadlock.
  for (auto* call : calls_) call->TryCancel();
}

bool CallGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvane::runtime
