#include "runtime/rpc.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/endpoint.h"
#include "runtime/event_loop.h"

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

// Whether the peer answered with a status alone, without response headers. gRPC reports such an
// answer's headers as read; its callback API asks the call this way, and so does the bridge.
bool answered_with_status_only(grpc::ClientContext& context) {
  static const grpc::ClientUnaryReactor asker{};
  return asker.InternalTrailersOnly(context.c_call());
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // Each client gets a connection of its own, not one shared through gRPC's global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(library_receive_ceiling);
  args.SetMaxSendMessageSize(-1);
  // gRPC's own attempts after a failed connection; a call does not wait for them (see Connection).
  // The minimum back-off is left alone: gRPC also takes it as the time a connection attempt is
  // given, and a tenth of a second fails a peer that is merely busy.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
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

// The outcome of a finished unary call: its message, or why there is none to hand over.
Result<std::string> unary_outcome(const grpc::Status& status, const grpc::ByteBuffer& reply) {
  if (!status.ok()) return std::unexpected(from_grpc(status));
  if (!reply.Valid()) {
    return std::unexpected(Status{StatusCode::internal, "Missing response message."});
  }
  if (reply.Length() > max_received_message) {
    return std::unexpected(oversized_status(reply.Length()));
  }
  return bytes_of(reply);
}

// One unary call: one batch on the queue, one event when it is over. Owns itself until then.
struct UnaryCall {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer reply;
  grpc::Status status;
  UnaryCompletion done;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<InFlight> in_flight;  // of its connection
  std::shared_ptr<UnaryCall> self;
  QueuedOperation finished{this, &UnaryCall::on_finished};

  static void on_finished(void* owner, bool /*ok*/) {
    auto& call = *static_cast<UnaryCall*>(owner);
    if (call.gate) call.gate->untrack(&call.context);
    call.in_flight->end();
    auto waiter = std::move(call.done);
    auto outcome = unary_outcome(call.status, call.reply);
    call.self.reset();  // may destroy the call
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
  auto& queue = *CallQueue::for_new_operation();
  call->reader = channel.connection->stub_for_call()->PrepareUnaryCall(
      &call->context, method, buffer_of(request), &queue.completion_queue());
  call->reader->StartCall();
  queue.expect_event();
  call->reader->Finish(&call->reply, &call->status, &call->finished);
  return call;
}

void cancel_call(const std::weak_ptr<void>& call) {
  if (auto c = call.lock()) static_cast<UnaryCall*>(c.get())->context.TryCancel();
}

// Set once the call is over and gRPC has let go of it. Shared with the call's owner, so that the
// owner can wait for it without touching a call that may already be gone.
struct CallEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool over = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    changed.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return over;
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return over; });
  }
};

// One server-streaming call. Its operations go on the queue of the loop that opened it; the state
// is shared with whoever reads or cancels the stream, under `mutex`. The call owns itself while
// operations are pending or its status has not been read. The status is read once reading is over
// (a read or the headers failed, or the reader let go) and no read or header wait is pending.
struct StreamCall {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::shared_ptr<CallQueue> queue;
  std::shared_ptr<CallGate> gate;
  std::shared_ptr<InFlight> in_flight;  // of its connection
  std::shared_ptr<StreamCall> self;
  std::shared_ptr<CallEnd> end = std::make_shared<CallEnd>();
  QueuedOperation sent{this, &StreamCall::on_sent};
  QueuedOperation headers_read{this, &StreamCall::on_headers};
  QueuedOperation message_read{this, &StreamCall::on_message};
  QueuedOperation status_read{this, &StreamCall::on_status};

  std::mutex mutex;
  int pending = 0;
  bool headers_done = false;
  bool opened = false;        // response headers arrived
  bool reading_over = false;  // no further read will be started
  bool read_in_flight = false;
  bool status_requested = false;
  bool finished = false;  // final_status holds the status
  std::optional<Status> final_status;
  std::optional<Status> local_failure;
  StreamCompletion open_waiter;
  StreamCompletion read_waiter;

  Result<std::optional<std::string>> end_outcome_locked() const {
    if (local_failure) return std::unexpected(*local_failure);
    if (final_status && final_status->ok()) return std::optional<std::string>{};
    return std::unexpected(final_status.value_or(Status{StatusCode::internal, "stream ended"}));
  }

  void request_status_locked() {
    if (status_requested || !reading_over || read_in_flight || !headers_done) return;
    status_requested = true;
    ++pending;
    queue->expect_event();
    stream->Finish(&status, &status_read);
  }

  void start_read_locked() {
    read_in_flight = true;
    ++pending;
    queue->expect_event();
    stream->Read(&reply, &message_read);
  }

  // The self-reference, handed out once nothing is pending and the status is in; released by
  // over() after the lock.
  std::shared_ptr<StreamCall> release_when_over_locked() {
    if (pending > 0 || !finished) return nullptr;
    return std::move(self);
  }

  // The call is over: nothing of gRPC's refers to it any more.
  void over(std::shared_ptr<StreamCall> last) {
    if (!last) return;
    if (gate) gate->untrack(&context);
    in_flight->end();
    auto ended = end;
    last.reset();  // may destroy this
    ended->set();
  }

  static void on_sent(void* owner, bool /*ok*/) {
    auto& call = *static_cast<StreamCall*>(owner);
    std::shared_ptr<StreamCall> last;
    {
      std::lock_guard lock(call.mutex);
      --call.pending;
      last = call.release_when_over_locked();
    }
    call.over(std::move(last));
  }

  static void on_headers(void* owner, bool ok) {
    auto& call = *static_cast<StreamCall*>(owner);
    StreamCompletion waiter;
    {
      std::lock_guard lock(call.mutex);
      --call.pending;
      call.headers_done = true;
      if (ok && !answered_with_status_only(call.context)) {
        call.opened = true;
        waiter = std::move(call.open_waiter);
      } else {
        // The call failed before it answered: its status tells the waiter why.
        call.reading_over = true;
      }
      call.request_status_locked();
    }
    if (waiter) waiter.complete(std::error_code{}, std::optional<std::string>{});
  }

  static void on_message(void* owner, bool ok) {
    auto& call = *static_cast<StreamCall*>(owner);
    StreamCompletion waiter;
    Result<std::optional<std::string>> outcome;
    {
      std::lock_guard lock(call.mutex);
      --call.pending;
      call.read_in_flight = false;
      if (ok && call.reply.Length() > max_received_message) {
        call.local_failure = oversized_status(call.reply.Length());
        call.context.TryCancel();
        ok = false;
      }
      if (ok && !call.reading_over) {
        outcome = std::optional<std::string>(bytes_of(call.reply));
        waiter = std::move(call.read_waiter);
      } else {
        // The end or the status reaches the waiter with the status.
        call.reading_over = true;
      }
      call.reply.Clear();
      call.request_status_locked();
    }
    if (waiter) waiter.complete(std::error_code{}, std::move(outcome));
  }

  static void on_status(void* owner, bool /*ok*/) {
    auto& call = *static_cast<StreamCall*>(owner);
    StreamCompletion open, read;
    Result<std::optional<std::string>> outcome;
    std::shared_ptr<StreamCall> last;
    {
      std::lock_guard lock(call.mutex);
      --call.pending;
      call.finished = true;
      call.final_status = from_grpc(call.status);
      outcome = call.end_outcome_locked();
      open = std::move(call.open_waiter);
      read = std::move(call.read_waiter);
      last = call.release_when_over_locked();
    }
    if (open) {
      // Headers never came: the stream was not opened.
      if (outcome) {
        open.complete(std::error_code{}, std::optional<std::string>{});
      } else {
        open.complete(std::error_code{}, std::unexpected(outcome.error()));
      }
    }
    if (read) read.complete(std::error_code{}, std::move(outcome));
    call.over(std::move(last));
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
  call->queue = CallQueue::for_new_operation();
  // The headers go out with the request, in one batch: a corked start sends nothing of its own
  // and has no event.
  call->context.set_initial_metadata_corked(true);
  std::lock_guard lock(call->mutex);
  call->stream = channel.connection->stub_for_call()->PrepareCall(&call->context, method,
                                                                  &call->queue->completion_queue());
  call->stream->StartCall(nullptr);
  call->pending = 2;
  call->queue->expect_event();
  call->queue->expect_event();
  call->stream->WriteLast(call->request, grpc::WriteOptions(), &call->sent);
  call->stream->ReadInitialMetadata(&call->headers_read);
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
  {
    std::lock_guard lock(call->mutex);
    if (call->finished) {
      outcome = call->end_outcome_locked();
    } else {
      call->read_waiter = std::move(done);
      // Once reading is over the end arrives with the status.
      if (!call->reading_over && !call->read_in_flight) call->start_read_locked();
      return;
    }
  }
  done.complete(std::error_code{}, std::move(outcome));
}

void cancel_stream(const std::shared_ptr<StreamCall>& call) {
  std::lock_guard lock(call->mutex);
  if (call->finished) return;
  call->context.TryCancel();
  call->reading_over = true;
  call->request_status_locked();
}

void close_stream(const std::shared_ptr<StreamCall>& call) {
  cancel_stream(call);
  if (call->queue && call->queue.get() == CallQueue::of_this_thread()) {
    // This thread takes its queue's events, so the call's end can only come through it.
    while (!call->end->ended()) call->queue->complete_next(std::nullopt);
  } else {
    call->end->wait();
  }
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
