#include "support/fake_server.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "runtime/byte_buffer.h"

namespace korvane::testing {

struct FakeServer::Core {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedCall> calls;
  // Calls whose handler runs or has run but which are not recorded yet. A handler may change a
  // stand-in's model before its call is recorded, so the readers of the recording wait for these
  // to be recorded: a test that saw the model change then finds the call that made it.
  std::size_t answering = 0;

  // Lock held. Waits (bounded) until every call being answered is recorded.
  void settle(std::unique_lock<std::mutex>& lock) const {
    cv.wait_for(lock, kWaitTimeout, [this] { return answering == 0; });
  }
  std::map<std::string, Handler> handlers;
  std::vector<std::shared_ptr<detail::Call>> stalled;
  std::map<std::string, std::vector<std::shared_ptr<ServerStream>>> streams;
};

namespace {

// gRPC tears its library down when the last server or channel of the process goes, and that
// teardown joins gRPC's executor threads. After a write that filled the socket, one of them runs
// TCP's backup poller, which sleeps up to 10 s in epoll_wait, so stopping the process's last
// server could take 10 s. The stand-ins keep one reference of the library for the rest of the
// process: stopping a server then never tears the library down, and it ends with the process.
void keep_grpc_library() {
  [[maybe_unused]] static const bool kept = [] {
    grpc_init();
    return true;
  }();
}

bool is_grpc_own_key(std::string_view key) {
  return key.starts_with(":") || key.starts_with("grpc-") || key == "user-agent";
}

runtime::Metadata client_metadata(const grpc::GenericCallbackServerContext& context) {
  runtime::Metadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    std::string_view k(key.data(), key.size());
    if (is_grpc_own_key(k)) continue;
    metadata.emplace_back(std::string(k), std::string(value.data(), value.size()));
  }
  return metadata;
}

}  // namespace

const std::string& oversized_message() {
  static const std::string bytes = [] {
    constexpr std::size_t total = 4 * 1024 * 1024 + 1;
    // key 0x7a (field 15, length-delimited) + a 4-byte varint length + payload
    constexpr std::size_t payload = total - 5;
    std::string out;
    out.reserve(total);
    out.push_back(static_cast<char>(0x7a));
    std::size_t n = payload;
    for (int i = 0; i < 4; ++i) {
      unsigned char byte = n & 0x7f;
      n >>= 7;
      if (i < 3) byte |= 0x80;
      out.push_back(static_cast<char>(byte));
    }
    out.append(payload, 'x');
    return out;
  }();
  return bytes;
}

const std::string& undecodable_message() {
  static const std::string bytes("\x0a\x05x", 3);
  return bytes;
}

namespace detail {

// One call: the reactor gRPC drives, and the test's handle on it. It keeps itself alive until
// gRPC is done with it (OnDone); handles may keep the object longer, but then only read flags.
//
// Outgoing operations (headers, messages, the final status) go through one queue with at most
// one of them in flight, as the callback API requires; none of gRPC's functions is called with
// mu_ held, since gRPC may run a reaction on the calling thread.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(std::shared_ptr<FakeServer::Core> core, grpc::GenericCallbackServerContext* context)
      : core_(std::move(core)), context_(context) {}

  void begin(std::shared_ptr<Call> self) {
    self_ = std::move(self);
    StartRead(&request_);
  }

  bool send_message(std::string bytes) {
    return enqueue({Op::Kind::message, runtime::buffer_of(bytes), {}});
  }
  bool send_headers() { return enqueue({Op::Kind::headers, {}, {}}); }
  bool finish(grpc::Status status) { return enqueue({Op::Kind::finish, {}, std::move(status)}); }

  void stall(std::function<FinalReply()> on_release) {
    std::lock_guard lock(mu_);
    on_release_ = std::move(on_release);
  }

  void release() {
    std::function<FinalReply()> on_release;
    {
      std::lock_guard lock(mu_);
      if (finish_queued_) return;  // cancelled meanwhile: nothing may happen on its behalf
      on_release = std::move(on_release_);
    }
    send_final(on_release ? on_release() : FinalReply{ReplyStatus{grpc::ABORTED, "released"}});
  }

  void send_final(const FinalReply& reply) {
    std::visit(
        [this](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, ReplyMessage>) {
            send_message(r.bytes);
            finish(grpc::Status::OK);
          } else if constexpr (std::is_same_v<R, ReplyStatus>) {
            finish(grpc::Status(r.code, r.message));
          } else if constexpr (std::is_same_v<R, ReplyNoMessage>) {
            finish(grpc::Status::OK);
          } else if constexpr (std::is_same_v<R, ReplyOversized>) {
            send_message(oversized_message());
            finish(grpc::Status::OK);
          } else {
            send_message(undecodable_message());
            finish(grpc::Status::OK);
          }
        },
        reply);
  }

  std::size_t written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool finishing() const {
    std::lock_guard lock(mu_);
    return finish_queued_;
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  bool wait_done(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish(grpc::Status(grpc::INTERNAL, "no request message"));
      return;
    }
    RecordedCall call{context_->method(), runtime::bytes_of(request_), client_metadata(*context_),
                      std::chrono::system_clock::now()};
    Handler handler;
    {
      std::lock_guard lock(core_->mu);
      ++core_->answering;
      if (auto it = core_->handlers.find(call.method); it != core_->handlers.end()) {
        handler = it->second;
      }
    }
    Reply reply = answer(handler, call);
    dispatch(std::move(call), std::move(reply));
  }

  void OnSendInitialMetadataDone(bool ok) override { operation_done(ok); }
  void OnWriteDone(bool ok) override { operation_done(ok); }

  void OnCancel() override { finish(grpc::Status(grpc::CANCELLED, "cancelled")); }

  void OnDone() override {
    std::shared_ptr<Call> self;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      self = std::move(self_);
    }
    cv_.notify_all();
  }  // `self` may be the last owner: nothing after this point

 private:
  struct Op {
    enum class Kind { headers, message, finish } kind;
    grpc::ByteBuffer buffer;
    grpc::Status status;
  };

  static Reply answer(const Handler& handler, const RecordedCall& call) {
    if (!handler) return ReplyStatus{grpc::UNIMPLEMENTED, "unknown method " + call.method};
    try {
      return handler(call);
    } catch (const std::exception& e) {
      return ReplyStatus{grpc::INTERNAL, std::string("handler threw: ") + e.what()};
    } catch (...) {
      return ReplyStatus{grpc::INTERNAL, "handler threw"};
    }
  }

  // The call is recorded once its reply is set up (a stall or a stream registered) and before
  // any reply message or status goes out: a test that saw the call can release it or push to it,
  // and a client that got the answer finds the call recorded.
  void dispatch(RecordedCall call, Reply reply) {
    auto self = self_shared();
    if (!self) {  // the call is over already: it is not recorded
      {
        std::lock_guard lock(core_->mu);
        --core_->answering;
      }
      core_->cv.notify_all();
      return;
    }
    if (auto* stall_reply = std::get_if<ReplyStall>(&reply)) {
      stall(std::move(stall_reply->on_release));
      record(std::move(call), [&] { core_->stalled.push_back(self); });
      return;
    }
    if (std::holds_alternative<ReplyStream>(reply)) {
      send_headers();  // first in the queue, before anything the test pushes
      auto stream = std::make_shared<ServerStream>(self);
      const auto method = call.method;
      record(std::move(call), [&] { core_->streams[method].push_back(stream); });
      return;
    }
    record(std::move(call), [] {});
    std::visit(
        [this](auto&& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (!std::is_same_v<R, ReplyStall> && !std::is_same_v<R, ReplyStream>) {
            send_final(FinalReply{std::move(r)});
          }
        },
        std::move(reply));
  }

  template <class Register>
  void record(RecordedCall call, Register register_reply) {
    {
      std::lock_guard lock(core_->mu);
      register_reply();
      core_->calls.push_back(std::move(call));
      --core_->answering;
    }
    core_->cv.notify_all();
  }

  std::shared_ptr<Call> self_shared() {
    std::lock_guard lock(mu_);
    return self_;
  }

  bool enqueue(Op op) {
    std::unique_lock lock(mu_);
    if (finish_queued_) return false;
    if (op.kind == Op::Kind::finish) finish_queued_ = true;
    ops_.push_back(std::move(op));
    if (busy_) return true;
    busy_ = true;
    Op& next = ops_.front();  // stays put: the deque only grows at the back meanwhile
    lock.unlock();
    start(next);
    return true;
  }

  void operation_done(bool ok) {
    std::unique_lock lock(mu_);
    if (ok && ops_.front().kind == Op::Kind::message) ++written_;
    ops_.pop_front();
    if (!ok) {
      // The client is gone: nothing queued can be delivered, but the call must still finish.
      std::erase_if(ops_, [](const Op& op) { return op.kind != Op::Kind::finish; });
      if (!finish_queued_) {
        finish_queued_ = true;
        ops_.push_back({Op::Kind::finish, {}, grpc::Status(grpc::CANCELLED, "cancelled")});
      }
    }
    if (ops_.empty()) {
      busy_ = false;
      return;
    }
    Op& next = ops_.front();
    lock.unlock();
    start(next);
  }

  void start(Op& op) {
    switch (op.kind) {
      case Op::Kind::headers:
        StartSendInitialMetadata();
        break;
      case Op::Kind::message:
        StartWrite(&op.buffer);
        break;
      case Op::Kind::finish:
        Finish(op.status);
        break;
    }
  }

  const std::shared_ptr<FakeServer::Core> core_;
  grpc::GenericCallbackServerContext* const context_;
  grpc::ByteBuffer request_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<Call> self_;
  std::deque<Op> ops_;
  bool busy_ = false;
  bool finish_queued_ = false;
  bool done_ = false;
  std::size_t written_ = 0;
  std::function<FinalReply()> on_release_;
};

}  // namespace detail

namespace {

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<FakeServer::Core> core) : core_(std::move(core)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    auto call = std::make_shared<detail::Call>(core_, context);
    detail::Call* reactor = call.get();
    reactor->begin(std::move(call));
    return reactor;
  }

 private:
  std::shared_ptr<FakeServer::Core> core_;
};

}  // namespace

bool ServerStream::push(std::string bytes) { return call_->send_message(std::move(bytes)); }
bool ServerStream::finish(grpc::Status status) { return call_->finish(std::move(status)); }
std::size_t ServerStream::written() const { return call_->written(); }
bool ServerStream::closed() const { return call_->done(); }
bool ServerStream::wait_closed(std::chrono::milliseconds timeout) const {
  return call_->wait_done(timeout);
}

FakeServer::FakeServer(ListenAddress address)
    : address_(std::move(address)), core_(std::make_shared<Core>()) {
  keep_grpc_library();
  if (!start()) throw std::runtime_error("stand-in server cannot listen");
}

FakeServer::~FakeServer() {
  stop();
  std::lock_guard lock(core_->mu);
  core_->streams.clear();
  core_->handlers.clear();
}

bool FakeServer::start() {
  std::lock_guard lock(lifecycle_mu_);
  if (server_) return true;
  std::string listen;
  if (!address_.unix_socket_path.empty()) {
    auto path = std::filesystem::absolute(address_.unix_socket_path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // a socket file left by the previous run
    listen = "unix:" + path.string();
    if (endpoint_.empty()) endpoint_ = "unix://" + path.string();
  } else {
    listen = "127.0.0.1:" + std::to_string(port_);
  }
  auto service = std::make_unique<Service>(core_);
  int selected_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &selected_port);
  builder.RegisterCallbackGenericService(service.get());
  builder.SetMaxReceiveMessageSize(-1);
  // With SO_REUSEPORT the OS may hand out a port that another test's server holds.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto server = builder.BuildAndStart();
  if (!server || selected_port == 0) {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    return false;
  }
  if (address_.unix_socket_path.empty()) {
    port_ = selected_port;
    if (endpoint_.empty()) endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  service_ = std::move(service);
  server_ = std::move(server);
  return true;
}

void FakeServer::stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
  service_.reset();
  std::lock_guard core_lock(core_->mu);
  core_->stalled.clear();
}

// endpoint_ is written only while the constructor runs.
std::string FakeServer::endpoint() const { return endpoint_; }

void FakeServer::set_handler(std::string method, Handler handler) {
  std::lock_guard lock(core_->mu);
  core_->handlers[std::move(method)] = std::move(handler);
}

std::vector<RecordedCall> FakeServer::calls() const {
  std::unique_lock lock(core_->mu);
  core_->settle(lock);
  return core_->calls;
}

std::vector<RecordedCall> FakeServer::calls(const std::string& method) const {
  std::unique_lock lock(core_->mu);
  core_->settle(lock);
  std::vector<RecordedCall> out;
  for (const auto& call : core_->calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

std::size_t FakeServer::call_count(const std::string& method) const {
  std::unique_lock lock(core_->mu);
  core_->settle(lock);
  return std::ranges::count(core_->calls, method, &RecordedCall::method);
}

bool FakeServer::wait_for_calls(const std::string& method, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::ranges::count(core_->calls, method, &RecordedCall::method)) >= n;
  });
}

void FakeServer::clear_calls() {
  std::lock_guard lock(core_->mu);
  core_->calls.clear();
}

std::vector<std::shared_ptr<ServerStream>> FakeServer::streams(const std::string& method) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->streams.find(method);
  return it == core_->streams.end() ? std::vector<std::shared_ptr<ServerStream>>{} : it->second;
}

std::shared_ptr<ServerStream> FakeServer::wait_for_stream(const std::string& method,
                                                          std::size_t index,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  auto present = [&] {
    auto it = core_->streams.find(method);
    return it != core_->streams.end() && it->second.size() > index;
  };
  if (!core_->cv.wait_for(lock, timeout, present)) return nullptr;
  return core_->streams[method][index];
}

std::size_t FakeServer::release_stalled() {
  std::vector<std::shared_ptr<detail::Call>> stalled;
  {
    std::lock_guard lock(core_->mu);
    stalled.swap(core_->stalled);
  }
  for (auto& call : stalled) call->release();
  return stalled.size();
}

std::size_t FakeServer::stalled_count() const {
  std::lock_guard lock(core_->mu);
  return std::ranges::count_if(core_->stalled, [](const auto& call) { return !call->finishing(); });
}

void FakeServer::drop_connections() { stop(); }

bool FakeServer::restart() { return start(); }

bool FakeServer::running() const {
  std::lock_guard lock(lifecycle_mu_);
  return server_ != nullptr;
}

}  // namespace korvane::testing
