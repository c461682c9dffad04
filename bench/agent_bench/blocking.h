// Plain blocking gRPC calls with raw bytes, as generated synchronous stubs make them: what the
// floor and the driver's probe of the stand-in use. Channels are made by the agent's own
// function, so that they have the agent's settings (a connection of their own, connected at once).
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <memory>
#include <string>
#include <string_view>

namespace korvane::bench {

// Throws std::runtime_error when the endpoint cannot be connected.
std::shared_ptr<grpc::Channel> connect_like_agent(std::string_view endpoint);

// A unary method registered on a channel, as a generated stub holds it.
class BlockingMethod {
 public:
  BlockingMethod(std::string path, const std::shared_ptr<grpc::Channel>& channel);
  BlockingMethod(const BlockingMethod&) = delete;
  BlockingMethod& operator=(const BlockingMethod&) = delete;

  grpc::Status call(const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // RpcMethod keeps a pointer to it
  std::shared_ptr<grpc::Channel> channel_;
  grpc::internal::RpcMethod method_;
};

}  // namespace korvane::bench
