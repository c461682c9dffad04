#include "runtime/call_gate.h"

#include <grpcpp/client_context.h>

#include <vector>

namespace korvane::runtime {

bool CallGate::track(std::shared_ptr<grpc::ClientContext> call) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto* key = call.get();
  calls_.emplace(key, std::move(call));
  return true;
}

void CallGate::untrack(grpc::ClientContext* call) {
  std::shared_ptr<grpc::ClientContext> last;  // released after the lock
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(call); it != calls_.end()) {
    last = std::move(it->second);
    calls_.erase(it);
  }
}

void CallGate::refuse_new() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void CallGate::close() {
  std::vector<std::shared_ptr<grpc::ClientContext>> in_flight;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, call] : calls_) in_flight.push_back(call);
  }
  // Cancelled without the lock held: gRPC may finish a call, and so untrack it, from within
  // TryCancel. The references taken above keep each call alive until it has been told.
  for (auto& call : in_flight) call->TryCancel();
}

std::size_t CallGate::in_flight() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace korvane::runtime
