#include "runtime/rpc.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/endpoint.h"

namespace korvane::runtime {
namespace {

// gRPC's own ceiling on a received message; ours (max_received_message) is checked below it, so
// that an oversized message gets our status rather than the library's.
constexpr int library_receive_ceiling = 64 * 1024 * 1024;

Status from_grpc(const grpc::Status& status) {
  return {static_cast<StatusCode>(status.error_code()), status.error_message()};
}

Status not_ready_status() {
  return {StatusCode::unknown, "Service was not ready: channel is closed"};
}

Status oversized_status(std::size_t size) {
  return {
      StatusCode::out_of_range,
      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                  size, max_received_message)};
}

// gRPC's core refuses (and the C++ layer aborts on) a text metadata value with a byte outside
// printable ASCII, so such a value is refused here with a status instead.
std::optional<Status> check_metadata(const Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (check_metadata_value(value) != MetadataValue::sendable) {
      return Status{StatusCode::invalid_argument,
                    fmt::format("metadata value of {} cannot be sent: it holds a byte "
                                "outside printable ASCII",
                                key)};
    }
  }
  return std::nullopt;
}

void apply_metadata(grpc::ClientContext& context, const Metadata& metadata) {
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
}

}  // namespace

Result<RpcChannel> connect_channel(std::string_view endpoint, std::shared_ptr<CallGate> gate) {
  auto target = grpc_target_from_endpoint(endpoint);
  if (!target) return propagate(target);

  grpc::ChannelArguments args;
  // Each client gets a connection of its own, not one shared through gRPC's global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(library_receive_ceiling);
  args.SetMaxSendMessageSize(-1);
  // A dropped connection is set up again by the next call; keep the wait for that short.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);

  // Connect at once: the first attempt ends in READY or in TRANSIENT_FAILURE.
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(Status{
          StatusCode::unavailable,
          fmt::format("transport error: cannot connect to {}: connection failed", endpoint)});
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::hours(1));
    state = channel->GetState(true);
  }
  return RpcChannel{channel, std::make_shared<grpc::GenericStub>(channel), std::move(gate)};
}

namespace detail {
namespace {

// One unary call. Owns itself from the start until gRPC reports the call done.
struct UnaryCall : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  UnaryCall(const std::string& request_bytes, UnaryCompletion waiter,
            std::shared_ptr<CallGate> call_gate, const Metadata& metadata)
      : request(buffer_of(request_bytes)), done(std::move(waiter)), gate(std::move(call_gate)) {
    apply_metadata(context, metadata);
  }

  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::optional<std::string> first_message;
  std::optional<Status> local_failure;
  UnaryCompletion done;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<UnaryCall> self;
  std::atomic<bool> cancelled_by_waiter = false;

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (!first_message && !local_failure) {
      const std::size_t size = reply.Length();
      if (size > max_received_message) {
        local_failure = oversized_status(size);
        context.TryCancel();
        return;
      }
      first_message = bytes_of(reply);
    }
    reply.Clear();
    StartRead(&reply);  // drain until the trailers
  }

  void OnDone(const grpc::Status& status) override {
    if (gate) gate->untrack(&context);
    auto result = outcome(status);
    std::error_code aborted;
    if (cancelled_by_waiter) aborted = asio::error::operation_aborted;
    // The call goes before its waiter can resume: the context holds the channel, and a waiter
    // that then drops the client must not leave the channel's last release to this gRPC thread
    // (gRPC cannot tear its callback threads down from one of them).
    auto waiter = std::move(done);
    self.reset();  // may destroy this
    waiter.complete(aborted, std::move(result));
  }

  // Hands the call to gRPC, which keeps it (through `self`) until OnDone.
  void start(grpc::GenericStub& stub, const std::string& method, std::shared_ptr<UnaryCall> owner) {
    self = std::move(owner);
    stub.PrepareBidiStreamingCall(&context, method, grpc::StubOptions(), this);
    StartWriteLast(&request, grpc::WriteOptions());
    StartRead(&reply);
    StartCall();
  }

  // What the waiter is told, once every reaction of the call has run.
  Result<std::string> outcome(const grpc::Status& status) {
    if (local_failure) return std::unexpected(*local_failure);
    if (!status.ok()) return std::unexpected(from_grpc(status));
    if (!first_message) {
      return std::unexpected(Status{StatusCode::internal, "Missing response message."});
    }
    return std::move(*first_message);
  }
};

}  // namespace

std::shared_ptr<void> start_unary(const RpcChannel& channel, std::string method,
                                  std::string request, Metadata metadata, UnaryCompletion done) {
  if (auto refused = check_metadata(metadata)) {
    done.complete(std::error_code{}, std::unexpected(*refused));
    return nullptr;
  }
  auto call = std::make_shared<UnaryCall>(request, std::move(done), channel.gate, metadata);
  if (call->gate &&
      !call->gate->track(std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    call->done.complete(std::error_code{}, std::unexpected(not_ready_status()));
    return nullptr;
  }
  call->start(*channel.stub, method, call);
  return call;
}

void cancel_call(const std::weak_ptr<void>& call) {
  if (auto c = call.lock()) {
    // The waiter gave up: it is told so with operation_aborted, so that its coroutine unwinds
    // rather than reading a status.
    auto* unary = static_cast<UnaryCall*>(c.get());
    unary->cancelled_by_waiter = true;
    unary->context.TryCancel();
  }
}

// Opened once, waited for on another thread.
struct Latch {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
};

// One server-streaming call. Reads are started one at a time from outside gRPC's callbacks, so a
// hold keeps the call from finishing until the reading side is done with it. gRPC may run a
// reaction inline from RemoveHold, so no gRPC function is called with `mutex` held.
struct StreamCall : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  StreamCall(const std::string& request_bytes, std::shared_ptr<CallGate> call_gate)
      : request(buffer_of(request_bytes)), gate(std::move(call_gate)) {}

  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<StreamCall> self;
  // Set once gRPC has let go of the call (OnDone dropped `self`); empty if gRPC never had it.
  // The latch outlives the call, which may go with `self`.
  std::shared_ptr<Latch> let_go_by_grpc;

  std::mutex mutex;
  bool opened = false;        // response headers arrived
  bool reading_over = false;  // a read came back not ok, or none will be started
  bool hold_released = false;
  bool read_in_flight = false;
  bool finished = false;
  bool cancelled_by_waiter = false;
  std::optional<Status> final_status;  // set once finished
  std::optional<Status> local_failure;
  StreamCompletion open_waiter;
  StreamCompletion read_waiter;

  // Lock held; true when the caller must call RemoveHold after unlocking.
  bool take_hold_locked() {
    if (hold_released) return false;
    hold_released = true;
    return true;
  }

  Result<std::optional<std::string>> end_outcome_locked() const {
    if (local_failure) return std::unexpected(*local_failure);
    if (final_status && final_status->ok()) return std::optional<std::string>{};
    return std::unexpected(final_status.value_or(Status{StatusCode::internal, "stream ended"}));
  }

  void OnReadInitialMetadataDone(bool ok) override {
    StreamCompletion waiter;
    bool remove_hold = false;
    {
      std::lock_guard lock(mutex);
      if (ok) {
        opened = true;
        waiter = std::move(open_waiter);
      } else if (!read_in_flight) {
        // The call failed before it answered: no read will follow, let it finish.
        reading_over = true;
        remove_hold = take_hold_locked();
      }
    }
    if (waiter) waiter.complete(std::error_code{}, std::optional<std::string>{});
    if (remove_hold) RemoveHold();
  }

  void OnReadDone(bool ok) override {
    StreamCompletion waiter;
    Result<std::optional<std::string>> outcome;
    bool remove_hold = false;
    bool cancel = false;
    {
      std::lock_guard lock(mutex);
      read_in_flight = false;
      if (ok && reply.Length() > max_received_message) {
        local_failure = oversized_status(reply.Length());
        cancel = true;
        ok = false;
      }
      if (ok) {
        outcome = std::optional<std::string>(bytes_of(reply));
        reply.Clear();
        waiter = std::move(read_waiter);
      } else {
        // The end or the status reaches the waiter when the call is done.
        reading_over = true;
        remove_hold = take_hold_locked();
      }
    }
    if (cancel) context.TryCancel();
    if (waiter) waiter.complete(std::error_code{}, std::move(outcome));
    if (remove_hold) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    if (gate) gate->untrack(&context);
    StreamCompletion open, read;
    Result<std::optional<std::string>> outcome;
    std::error_code aborted;
    {
      std::lock_guard lock(mutex);
      finished = true;
      final_status = from_grpc(status);
      outcome = end_outcome_locked();
      open = std::move(open_waiter);
      read = std::move(read_waiter);
      if (cancelled_by_waiter) aborted = asio::error::operation_aborted;
    }
    auto let_go = let_go_by_grpc;
    self.reset();  // may destroy this; as for a unary call, before any waiter resumes
    let_go->set();
    if (open) {
      // Headers never came: the stream was not opened.
      if (outcome) {
        open.complete(aborted, std::optional<std::string>{});
      } else {
        open.complete(aborted, std::unexpected(outcome.error()));
      }
    }
    if (read) read.complete(aborted, std::move(outcome));
  }

  // Hands the call to gRPC, which keeps it (through `self`) until OnDone.
  void start(grpc::GenericStub& stub, const std::string& method,
             std::shared_ptr<StreamCall> owner) {
    self = std::move(owner);
    let_go_by_grpc = std::make_shared<Latch>();
    stub.PrepareBidiStreamingCall(&context, method, grpc::StubOptions(), this);
    AddHold();
    StartWriteLast(&request, grpc::WriteOptions());
    StartCall();
  }
};

std::shared_ptr<StreamCall> start_stream(const RpcChannel& channel, std::string method,
                                         std::string request, Metadata metadata) {
  auto call = std::make_shared<StreamCall>(request, channel.gate);
  if (auto refused = check_metadata(metadata)) {
    call->finished = true;
    call->final_status = *refused;
    return call;
  }
  apply_metadata(call->context, metadata);
  if (call->gate &&
      !call->gate->track(std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    call->finished = true;
    call->final_status = not_ready_status();
    return call;
  }
  call->start(*channel.stub, method, call);
  return call;
}

void await_stream_open(const std::shared_ptr<StreamCall>& call, StreamCompletion done) {
  Result<std::optional<std::string>> outcome;
  {
    std::lock_guard lock(call->mutex);
    if (call->opened) {
      outcome = std::optional<std::string>{};
    } else if (call->finished) {
      outcome = call->end_outcome_locked();
      if (outcome) outcome = std::optional<std::string>{};
    } else {
      call->open_waiter = std::move(done);
      return;
    }
  }
  done.complete(std::error_code{}, std::move(outcome));
}

void await_stream_message(const std::shared_ptr<StreamCall>& call, StreamCompletion done) {
  Result<std::optional<std::string>> outcome;
  StreamCompletion finished;  // completed outside the lock, when the call has ended already
  {
    std::lock_guard lock(call->mutex);
    if (call->finished) {
      outcome = call->end_outcome_locked();
      finished = std::move(done);
    } else {
      call->read_waiter = std::move(done);
      if (call->reading_over || call->read_in_flight) return;  // the end arrives with OnDone
      call->read_in_flight = true;
    }
  }
  if (finished) {
    finished.complete(std::error_code{}, std::move(outcome));
  } else {
    call->StartRead(&call->reply);
  }
}

void give_up_stream(std::shared_ptr<StreamCall>& call) {
  if (!call) return;
  cancel_stream(call, false);
  if (call->let_go_by_grpc) call->let_go_by_grpc->wait();
  call.reset();
}

void cancel_stream(const std::shared_ptr<StreamCall>& call, bool by_waiter) {
  bool remove_hold = false;
  {
    std::lock_guard lock(call->mutex);
    if (call->finished) return;
    if (by_waiter) call->cancelled_by_waiter = true;
    // Without a read in flight nobody else gives the hold back.
    if (!call->read_in_flight) {
      call->reading_over = true;
      remove_hold = call->take_hold_locked();
    }
  }
  call->context.TryCancel();
  if (remove_hold) call->RemoveHold();
}

}  // namespace detail

namespace {

template <class Token>
auto async_stream_step(std::shared_ptr<detail::StreamCall> call, bool open, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Result<std::optional<std::string>>)>(
      [](auto handler, std::shared_ptr<detail::StreamCall> call, bool open) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          std::weak_ptr<detail::StreamCall> weak = call;
          slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = weak.lock()) detail::cancel_stream(c, true);
          });
        }
        auto done = detail::StreamCompletion::make(std::move(handler));
        if (open) {
          detail::await_stream_open(call, std::move(done));
        } else {
          detail::await_stream_message(call, std::move(done));
        }
      },
      token, std::move(call), open);
}

}  // namespace

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  if (this != &other) {
    detail::give_up_stream(call_);
    call_ = std::move(other.call_);
  }
  return *this;
}

ServerStream::~ServerStream() { detail::give_up_stream(call_); }

asio::awaitable<Result<std::optional<std::string>>> ServerStream::next_bytes() {
  co_return co_await async_stream_step(call_, false, asio::use_awaitable);
}

asio::awaitable<Result<ServerStream>> open_server_stream(
    const RpcChannel& channel, std::string method, const google::protobuf::MessageLite& request,
    Metadata metadata) {
  auto call = detail::start_stream(channel, std::move(method), request.SerializeAsString(),
                                   std::move(metadata));
  auto opened = co_await async_stream_step(call, true, asio::use_awaitable);
  if (!opened) {
    detail::give_up_stream(call);
    co_return propagate(opened);
  }
  co_return ServerStream(std::move(call));
}

}  // namespace korvane::runtime
