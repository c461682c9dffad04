// The gate every gRPC call of the agent passes: while open it tracks the calls in flight; closing
// it (at the run time's shutdown) cancels them and refuses new ones at once, so that nothing can
// wait for a peer after the shutdown has begun.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace grpc {
class ClientContext;
}

namespace korvane::runtime {

class CallGate {
 public:
  // Registers a call about to start; false when the gate is closed (the call must not start).
  // The gate shares the call's ownership until untrack, so that close() never touches a call that
  // has gone.
  bool track(std::shared_ptr<grpc::ClientContext> call);
  void untrack(grpc::ClientContext* call);
  // Refuses new calls; those in flight go on. Idempotent.
  void refuse_new();
  // Refuses new calls and cancels those in flight. Idempotent.
  void close();
  // Calls tracked now: started and not yet reported done by gRPC.
  std::size_t in_flight() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<grpc::ClientContext*, std::shared_ptr<grpc::ClientContext>> calls_;
};

}  // namespace korvane::runtime
