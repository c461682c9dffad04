/*
 * Drives a generic gRPC call step by step: each operation starts on a completion queue and is
 * waited for before the next begins, so at most one is in flight. The constructor sends the
 * request and closes the sending side, read() takes replies until none are left, and finish()
 * drains the rest before asking for the status.
 */
#include "raw_client.h"

#include <stdexcept>

#include "runtime/byte_buffer.h"

namespace korvane::testing {

std::shared_ptr<grpc::Channel> channel_to(const std::string& endpoint) {
  std::string target = endpoint;
  if (target.starts_with("http://")) target = target.substr(7);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

RawCall::RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                 const std::string& request, const runtime::Metadata& metadata)
    : stub_(channel) {
  for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
  call_ = stub_.PrepareCall(&context_, method, &queue_);
  int tag = 0;
  call_->StartCall(&tag);
  // A failed start leaves nothing to read, but finish() can still fetch the status.
  if (!step(&tag)) {
    reading_done_ = true;
    return;
  }
  const grpc::ByteBuffer buffer = runtime::buffer_of(request);
  call_->Write(buffer, &tag);
  if (!step(&tag)) {
    reading_done_ = true;
    return;
  }
  call_->WritesDone(&tag);
  step(&tag);
}

RawCall::~RawCall() {
  if (!finished_) {
    // Without the cancel, the drain in finish() could wait for as long as the server holds the
    // stream open.
    context_.TryCancel();
    finish();
  }
  // gRPC requires a completion queue to be shut down and emptied before it is destroyed.
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool RawCall::step(void* tag) {
  void* got = nullptr;
  bool ok = false;
  if (!queue_.Next(&got, &ok)) throw std::logic_error("completion queue shut down");
  if (got != tag) throw std::logic_error("unexpected completion");
  return ok;
}

std::optional<std::string> RawCall::read() {
  if (reading_done_) return std::nullopt;
  grpc::ByteBuffer buffer;
  int tag = 0;
  call_->Read(&buffer, &tag);
  if (!step(&tag)) {
    reading_done_ = true;
    return std::nullopt;
  }
  return runtime::bytes_of(buffer);
}

grpc::Status RawCall::finish() {
  while (read()) {
  }
  grpc::Status status;
  int tag = 0;
  call_->Finish(&status, &tag);
  step(&tag);
  finished_ = true;
  return status;
}

RawResult raw_call(const std::string& endpoint, const std::string& method,
                   const std::string& request, const runtime::Metadata& metadata) {
  RawCall call(channel_to(endpoint), method, request, metadata);
  RawResult result;
  while (auto message = call.read()) result.messages.push_back(std::move(*message));
  result.status = call.finish();
  return result;
}

}  // namespace korvane::testing
