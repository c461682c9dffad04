// The bridge from gRPC calls to coroutines: channels with the agent's settings, one awaitable for
// unary calls and one reader for server-streaming calls, over gRPC's completion-queue API with raw
// bytes, so that our code owns the exact bytes sent, the decoding of what comes back and the
// status texts. A call goes on the completion queue of the event loop that starts it
// (event_loop.h), so its coroutine resumes on the thread that took the completion.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/call_gate.h"
#include "runtime/completion.h"
#include "runtime/error.h"
#include "runtime/metadata.h"
#include "runtime/proto_decode.h"

namespace korvane::runtime {

// Largest message accepted from a peer; a larger one fails its call with OUT_OF_RANGE.
inline constexpr std::size_t max_received_message = 4 * 1024 * 1024;

namespace detail {
class Connection;
}

// One gRPC channel (one HTTP/2 connection of its own) and the gate its calls pass. Copies share
// the channel.
struct RpcChannel {
  std::shared_ptr<detail::Connection> connection;
  std::shared_ptr<CallGate> gate;  // may be empty: then nothing closes the channel's calls
};

// Builds a channel for an endpoint text ("unix:/path", "unix:///path" or a URI such as
// http://127.0.0.1:10085) and connects it at once. Fails with INVALID_ARGUMENT when the text is
// not a valid endpoint, with UNAVAILABLE ("transport error: ...") when the first connection cannot
// be made. A connection that drops later is set up again by the next call, which fails if that
// cannot be done; a call that finds the last attempt failed tries again at once instead of failing
// until gRPC's own next attempt.
Result<RpcChannel> connect_channel(std::string_view endpoint, std::shared_ptr<CallGate> gate);

// The gRPC channel the next call would go out on, for code that drives gRPC itself with the
// agent's channel settings.
std::shared_ptr<grpc::Channel> current_grpc_channel(const RpcChannel& channel);

// Connects a client that is built from one channel of its own (`Client(RpcChannel)`).
template <class Client>
asio::awaitable<Result<Client>> connect_client(std::string endpoint,
                                               std::shared_ptr<CallGate> gate) {
  auto channel = connect_channel(endpoint, std::move(gate));
  if (!channel) co_return propagate(channel);
  co_return Client(std::move(*channel));
}

namespace detail {
using UnaryCompletion = ErasedHandler<std::error_code, Result<std::string>>;
using StreamCompletion = ErasedHandler<std::error_code, Result<std::optional<std::string>>>;
struct StreamCall;

// Starts a unary call on the queue of the loop that runs on the calling thread; `done` completes
// with the response message's bytes or a status. Returns what cancels the call.
std::shared_ptr<void> start_unary(const RpcChannel& channel, std::string method,
                                  std::string request, Metadata metadata, UnaryCompletion done);
void cancel_call(const std::weak_ptr<void>& call);

std::shared_ptr<StreamCall> start_stream(const RpcChannel& channel, std::string method,
                                         std::string request, Metadata metadata);
// Completes `done` once the response headers arrived (nullopt) or the call failed (status).
void await_stream_open(const std::shared_ptr<StreamCall>& call, StreamCompletion done);
// Completes `done` with the next message, nullopt at the end (OK trailers), or a status.
void await_stream_message(const std::shared_ptr<StreamCall>& call, StreamCompletion done);
void cancel_stream(const std::shared_ptr<StreamCall>& call);
// Cancels the call and waits until gRPC has let go of it, so that the call, and the channel it
// holds, are released by the caller once this returns.
void close_stream(const std::shared_ptr<StreamCall>& call);
}  // namespace detail

// Sends one request message on `method` and awaits the response message (raw bytes) or the
// status the call ended with. Cancelling the awaiting coroutine cancels the call; a waiter that
// has been cancelled always resumes with operation_aborted.
template <class Token = asio::use_awaitable_t<>>
auto async_unary_call(const RpcChannel& channel, std::string method, std::string request,
                      Metadata metadata, Token&& token = {}) {
  return asio::async_initiate<Token, void(std::error_code, Result<std::string>)>(
      [](auto handler, RpcChannel channel, std::string method, std::string request,
         Metadata metadata) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        auto call =
            detail::start_unary(channel, std::move(method), std::move(request), std::move(metadata),
                                detail::UnaryCompletion::make(
                                    detail::aborted_once_given_up(std::move(handler), given_up)));
        if (slot.is_connected() && call) {
          std::weak_ptr<void> weak = call;
          slot.assign([weak, given_up](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            given_up->store(true);
            detail::cancel_call(weak);
          });
        }
      },
      token, channel, std::move(method), std::move(request), std::move(metadata));
}

namespace detail {
template <class Response>
asio::awaitable<Result<Response>> decoded_unary_call(RpcChannel channel, std::string method,
                                                     std::string request, Metadata metadata) {
  auto bytes = co_await async_unary_call(channel, std::move(method), std::move(request),
                                         std::move(metadata));
  if (!bytes) co_return propagate(bytes);
  Response response;
  if (auto decoded = strict_decode(*bytes, response); !decoded) {
    co_return propagate(decoded);
  }
  co_return response;
}

template <class Message>
asio::awaitable<Result<std::optional<Message>>> decoded_message(
    asio::awaitable<Result<std::optional<std::string>>> next_bytes) {
  auto bytes = co_await std::move(next_bytes);
  if (!bytes) co_return propagate(bytes);
  if (!*bytes) co_return std::optional<Message>{};
  Message message;
  if (auto decoded = strict_decode(**bytes, message); !decoded) {
    co_return propagate(decoded);
  }
  co_return std::optional<Message>(std::move(message));
}
}  // namespace detail

// A unary call with protobuf messages: the request encoded by the generated encoder, the response
// decoded strictly. The request is encoded and the channel copied before this returns, so the
// call may be awaited after both are gone.
template <class Response>
asio::awaitable<Result<Response>> unary_call(const RpcChannel& channel, std::string method,
                                             const google::protobuf::MessageLite& request,
                                             Metadata metadata = {}) {
  return detail::decoded_unary_call<Response>(channel, std::move(method),
                                              request.SerializeAsString(), std::move(metadata));
}

// The reading side of a server-streaming call. Destroying it cancels the call and waits for its
// end, which is prompt once cancelled.
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<detail::StreamCall> call) : call_(std::move(call)) {}
  ServerStream(ServerStream&&) noexcept = default;
  // The stream given up for another is closed, as on destruction.
  ServerStream& operator=(ServerStream&& other) noexcept;
  ~ServerStream();

  // The next message's bytes, nullopt when the peer ended the stream with OK, or the status.
  // The read holds the call, not this object.
  asio::awaitable<Result<std::optional<std::string>>> next_bytes();

  // The next message decoded strictly into `Message`.
  template <class Message>
  asio::awaitable<Result<std::optional<Message>>> next() {
    return detail::decoded_message<Message>(next_bytes());
  }

 private:
  std::shared_ptr<detail::StreamCall> call_;
};

// Opens a server-streaming call: sends the one request and waits for the response headers. As for
// unary_call, the request is encoded and the channel copied before this returns.
asio::awaitable<Result<ServerStream>> open_server_stream(
    const RpcChannel& channel, std::string method, const google::protobuf::MessageLite& request,
    Metadata metadata = {});

}  // namespace korvane::runtime
