/*
 * Makes raw gRPC calls that block the calling thread, on channels obtained through the runtime's
 * own connect function.
 */
#include "agent_bench/blocking.h"

#include <stdexcept>

#include "runtime/rpc.h"

namespace korvane::bench {

std::shared_ptr<grpc::Channel> connect_like_agent(std::string_view endpoint) {
  auto channel = runtime::connect_channel(endpoint, nullptr);
  if (!channel) throw std::runtime_error(channel.error().message);
  return runtime::current_grpc_channel(*channel);
}

BlockingMethod::BlockingMethod(std::string path, const std::shared_ptr<grpc::Channel>& channel)
    : path_(std::move(path)),
      channel_(channel),
      method_(path_.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

// A ClientContext serves a single call, so each call builds its own; gRPC failures come back in
// the status.
grpc::Status BlockingMethod::call(const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) const {
  grpc::ClientContext context;
  return grpc::internal::BlockingUnaryCall(channel_.get(), method_, &context, request, &reply);
}

}  // namespace korvane::bench
