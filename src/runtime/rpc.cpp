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

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // Each client gets a connection of its own, not one shared through gRPC's global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(library_receive_ceiling);
  args.SetMaxSendMessageSize(-1);
  // gRPC's own attempts after a failed connection; a call does not wait for them (see Connection).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

}  // namespace

namespace detail {

// How many calls of a connection are in flight. Counted under a lock: a call ends on one of
// gRPC's threads, whose ordering with the caller is otherwise invisible to ThreadSanitizer.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++calls_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    --calls_;
  }
  bool none() {
    std::lock_guard lock(mutex_);
    return calls_ == 0;
  }

 private:
  std::mutex mutex_;
  std::size_t calls_ = 0;
};

// The gRPC channel behind a client. After a failed connection attempt gRPC's channel fails every
// call at once until its own next attempt, even when the peer is back by then. A call that finds
// the channel so gets a fresh channel instead: its first call sets up the connection and waits for
// it, and fails only if that fails. A channel with calls in flight is never replaced.
class Connection {
 public:
  explicit Connection(std::string target) : target_(std::move(target)) { renew(); }

  std::shared_ptr<grpc::Channel> channel() {
    std::lock_guard lock(mutex_);
    return channel_;
  }

  // The stub for a call about to start, counted in flight until call_ended().
  std::shared_ptr<grpc::GenericStub> stub_for_call() {
    std::lock_guard lock(mutex_);
    if (in_flight_->none() && channel_->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) renew();
    in_flight_->begin();
    return stub_;
  }

  // What a call holds to say that it ended; it does not keep the channel.
  std::shared_ptr<InFlight> in_flight() const { return in_flight_; }

 private:
  void renew() {
    channel_ = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), arguments_);
    stub_ = std::make_shared<grpc::GenericStub>(channel_);
  }

  const std::string target_;
  const grpc::ChannelArguments arguments_ = channel_arguments();
  std::mutex mutex_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
  const std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace detail

Result<RpcChannel> connect_channel(std::string_view endpoint, std::shared_ptr<CallGate> gate) {
  auto target = grpc_target_from_endpoint(endpoint);
  if (!target) return propagate(target);
  auto connection = std::make_shared<detail::Connection>(std::move(*target));
  const auto channel = connection->channel();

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
  return RpcChannel{std::move(connection), std::move(gate)};
}

std::shared_ptr<grpc::Channel> current_grpc_channel(const RpcChannel& channel) {
  return channel.connection->channel();
}

namespace detail {
namespace {

// One unary call. Owns itself from the start until gRPC reports the call done.
struct UnaryCall : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::optional<std::string> first_message;
  std::optional<Status> local_failure;
  UnaryCompletion done;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<InFlight> in_flight;  // of its connection
  std::shared_ptr<UnaryCall> self;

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
    if (in_flight) in_flight->end();
    Result<std::string> outcome;
    if (local_failure) {
      outcome = std::unexpected(*local_failure);
    } else if (!status.ok()) {
      outcome = std::unexpected(from_grpc(status));
    } else if (!first_message) {
      outcome = std::unexpected(Status{StatusCode::internal, "Missing response message."});
    } else {
      outcome = std::move(*first_message);
    }
    // The call goes before its waiter can resume: the context holds the channel, and a waiter
    // that then drops the client must not leave the channel's last release to this gRPC thread
    // (gRPC cannot tear its callback threads down from one of them).
    auto waiter = std::move(done);
    self.reset();  // may destroy this
    waiter.complete(std::error_code{}, std::move(outcome));
  }
};

}  // namespace

std::shared_ptr<void> start_unary(const RpcChannel& channel, std::string method,
                                  std::string request, Metadata metadata, UnaryCompletion done) {
  if (auto refused = check_metadata(metadata)) {
    done.complete(std::error_code{}, std::unexpected(*refused));
    return nullptr;
  }
  auto call = std::make_shared<UnaryCall>();
  call->request = buffer_of(request);
  call->done = std::move(done);
  call->gate = channel.gate;
  apply_metadata(call->context, metadata);
  if (call->gate &&
      !call->gate->track(std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    call->done.complete(std::error_code{}, std::unexpected(not_ready_status()));
    return nullptr;
  }
  call->self = call;
  call->in_flight = channel.connection->in_flight();
  channel.connection->stub_for_call()->PrepareBidiStreamingCall(&call->context, method,
                                                                grpc::StubOptions(), call.get());
  call->StartWriteLast(&call->request, grpc::WriteOptions());
  call->StartRead(&call->reply);
  call->StartCall();
  return call;
}

void cancel_call(const std::weak_ptr<void>& call) {
  if (auto c = call.lock()) static_cast<UnaryCall*>(c.get())->context.TryCancel();
}

// Set once gRPC has reported a call done and let go of it. Shared with the call's owner, so that
// the owner can wait for it without touching a call that may already be gone.
struct CallEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return ended; });
  }
};

// One server-streaming call. Reads are started one at a time from outside gRPC's callbacks, so a
// hold keeps the call from finishing until the reading side is done with it. gRPC may run a
// reaction inline from RemoveHold, so no gRPC function is called with `mutex` held.
struct StreamCall : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<InFlight> in_flight;  // of its connection
  std::shared_ptr<StreamCall> self;
  std::shared_ptr<CallEnd> end = std::make_shared<CallEnd>();

  std::mutex mutex;
  bool opened = false;        // response headers arrived
  bool reading_over = false;  // a read came back not ok, or none will be started
  bool hold_released = false;
  bool read_in_flight = false;
  bool finished = false;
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
    auto ended = end;
    if (in_flight) in_flight->end();
    StreamCompletion open, read;
    Result<std::optional<std::string>> outcome;
    {
      std::lock_guard lock(mutex);
      finished = true;
      final_status = from_grpc(status);
      outcome = end_outcome_locked();
      open = std::move(open_waiter);
      read = std::move(read_waiter);
    }
    self.reset();  // may destroy this; as for a unary call, before any waiter resumes
    if (open) {
      // Headers never came: the stream was not opened.
      if (outcome) {
        open.complete(std::error_code{}, std::optional<std::string>{});
      } else {
        open.complete(std::error_code{}, std::unexpected(outcome.error()));
      }
    }
    if (read) read.complete(std::error_code{}, std::move(outcome));
    ended->set();
  }
};

std::shared_ptr<StreamCall> start_stream(const RpcChannel& channel, std::string method,
                                         std::string request, Metadata metadata) {
  auto call = std::make_shared<StreamCall>();
  call->request = buffer_of(request);
  call->gate = channel.gate;
  if (auto refused = check_metadata(metadata)) {
    call->finished = true;
    call->final_status = *refused;
    call->end->set();
    return call;
  }
  apply_metadata(call->context, metadata);
  if (call->gate &&
      !call->gate->track(std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    call->finished = true;
    call->final_status = not_ready_status();
    call->end->set();
    return call;
  }
  call->self = call;
  call->in_flight = channel.connection->in_flight();
  channel.connection->stub_for_call()->PrepareBidiStreamingCall(&call->context, method,
                                                                grpc::StubOptions(), call.get());
  call->AddHold();
  call->StartWriteLast(&call->request, grpc::WriteOptions());
  call->StartCall();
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

void cancel_stream(const std::shared_ptr<StreamCall>& call) {
  bool remove_hold = false;
  {
    std::lock_guard lock(call->mutex);
    if (call->finished) return;
    // Without a read in flight nobody else gives the hold back.
    if (!call->read_in_flight) {
      call->reading_over = true;
      remove_hold = call->take_hold_locked();
    }
  }
  call->context.TryCancel();
  if (remove_hold) call->RemoveHold();
}

void close_stream(const std::shared_ptr<StreamCall>& call) {
  cancel_stream(call);
  call->end->wait();
}

}  // namespace detail

namespace {

template <class Token>
auto async_stream_step(std::shared_ptr<detail::StreamCall> call, bool open, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Result<std::optional<std::string>>)>(
      [](auto handler, std::shared_ptr<detail::StreamCall> call, bool open) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        if (slot.is_connected()) {
          std::weak_ptr<detail::StreamCall> weak = call;
          slot.assign([weak, given_up](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            given_up->store(true);
            if (auto c = weak.lock()) detail::cancel_stream(c);
          });
        }
        auto done = detail::StreamCompletion::make(
            detail::aborted_once_given_up(std::move(handler), std::move(given_up)));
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
    if (call_) detail::close_stream(call_);
    call_ = std::move(other.call_);
  }
  return *this;
}

ServerStream::~ServerStream() {
  if (call_) detail::close_stream(call_);
}

asio::awaitable<Result<std::optional<std::string>>> ServerStream::next_bytes() {
  return async_stream_step(call_, false, asio::use_awaitable);
}

namespace {

asio::awaitable<Result<ServerStream>> opened_stream(RpcChannel channel, std::string method,
                                                    std::string request, Metadata metadata) {
  auto call =
      detail::start_stream(channel, std::move(method), std::move(request), std::move(metadata));
  ServerStream stream(call);  // closes the call on every way out but the one that hands it on
  auto opened = co_await async_stream_step(call, true, asio::use_awaitable);
  if (!opened) co_return propagate(opened);
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<Result<ServerStream>> open_server_stream(
    const RpcChannel& channel, std::string method, const google::protobuf::MessageLite& request,
    Metadata metadata) {
  return opened_stream(channel, std::move(method), request.SerializeAsString(),
                       std::move(metadata));
}

}  // namespace korvane::runtime
