// A bare gRPC client for checking the stand-ins: raw bytes out, raw bytes and status back.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/metadata.h"

namespace korvane::testing {

// A channel to a stand-in's endpoint ("unix:///..." or "http://127.0.0.1:<port>"), without a
// limit on received message sizes.
std::shared_ptr<grpc::Channel> channel_to(const std::string& endpoint);

// One call that sends one request and reads the replies one by one.
class RawCall {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
          const std::string& request, const runtime::Metadata& metadata = {});
  ~RawCall();

  // The next message, or nullopt at the end of the replies.
  std::optional<std::string> read();
  // Reads what is left and returns the final status.
  grpc::Status finish();
  void cancel() { context_.TryCancel(); }

 private:
  bool step(void* tag);

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  grpc::GenericStub stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool reading_done_ = false;
  bool finished_ = false;
};

struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;
};

// The whole call: every message the server sent, then its status.
RawResult raw_call(const std::string& endpoint, const std::string& method,
                   const std::string& request, const runtime::Metadata& metadata = {});

}  // namespace korvane::testing
