// In-process gRPC server for tests that speaks raw bytes: every call is recorded, and a handler per
// method path decides the reply. The stand-in Xray-core and control plane are built on it.
//
//   FakeServer server({.unix_socket_path = dir.file("x.sock")});   // or FakeServer server({});
//   server.set_handler("/pkg.Service/Method", [](const RecordedCall& call) -> Reply {
//     return ReplyMessage{"\x08\x01"};
//   });
//   ... point the client at server.endpoint() ...
//   ASSERT_TRUE(server.wait_for_calls("/pkg.Service/Method", 1));
//
// Every member function is thread-safe. Handlers run on gRPC's threads, without any lock of the
// server held, so they may call back into the server (but must not call stop/restart).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/metadata.h"

namespace korvane::testing {

// How long the wait_* functions wait by default: far longer than any call in a test should take.
inline constexpr std::chrono::milliseconds kWaitTimeout{10'000};

// Where a stand-in listens.
struct ListenAddress {
  // Path of a Unix-domain socket (an existing socket file there is replaced); when empty, TCP on
  // 127.0.0.1 with a port the OS picks.
  std::string unix_socket_path;
};

struct RecordedCall {
  std::string method;   // the path, "/package.Service/Method"
  std::string request;  // the request message's bytes as received
  // Client metadata without gRPC's own entries (user-agent, grpc-*, pseudo-headers). gRPC hands a
  // server the entries sorted by key, so that is their order here; entries of one key keep the
  // order they were sent in.
  runtime::Metadata metadata;
  std::chrono::system_clock::time_point received_at;
};

// Replies a handler can choose.
struct ReplyMessage {  // status OK with this one message
  std::string bytes;
};
struct ReplyStatus {  // no message, this status
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};
struct ReplyNoMessage {};    // status OK without any message
struct ReplyOversized {};    // status OK with oversized_message()
struct ReplyUndecodable {};  // status OK with undecodable_message()
using FinalReply =
    std::variant<ReplyMessage, ReplyStatus, ReplyNoMessage, ReplyOversized, ReplyUndecodable>;
// Holds the call open until release_stalled() (which then answers on_release(), or ABORTED
// "released" when it is empty) or until the server stops (the call is cancelled).
struct ReplyStall {
  std::function<FinalReply()> on_release;
};
// Server streaming driven by the test through the ServerStream of the call (see streams()). The
// response headers go out at once, so the client sees the stream open.
struct ReplyStream {};
using Reply = std::variant<ReplyMessage, ReplyStatus, ReplyNoMessage, ReplyOversized,
                           ReplyUndecodable, ReplyStall, ReplyStream>;

using Handler = std::function<Reply(const RecordedCall&)>;

// Refusals of a share of a stand-in's calls, picked by the seed alone: the n-th call (from 0) about
// one subject is refused when refused_at_random() says so. The calls of one subject that come one
// after the other thus meet the same refusals in every run, however the calls of other subjects
// interleave with them, and a test can tell in advance which calls will be refused.
struct RandomRefusal {
  std::uint64_t seed = 0;
  std::uint32_t per_mille = 50;  // the share refused
  ReplyStatus status{grpc::StatusCode::UNKNOWN, "refused at random"};
};

bool refused_at_random(const RandomRefusal& refusal, std::string_view subject, std::size_t n);

// A stand-in's random refusal while in force, with the count of calls about each subject since it
// began. Not thread-safe: the stand-in's lock guards it.
class RandomRefusals {
 public:
  // Replaces the refusal in force; the counts start again from 0.
  void start(RandomRefusal refusal);
  void stop() { refusal_.reset(); }
  // Counts one more call about `subject`; the status to answer it with when it is refused.
  std::optional<ReplyStatus> next(const std::string& subject);

 private:
  std::optional<RandomRefusal> refusal_;
  std::map<std::string, std::size_t> calls_;
};

// 4 MiB + 1 bytes: one length-delimited field 15, which decoders skip, so only the size is wrong.
const std::string& oversized_message();
// Bytes no protobuf decoder accepts: field 1 claims five bytes where one follows.
const std::string& undecodable_message();

namespace detail {
class Call;
}

// The test's end of one server-streaming call. Safe to keep after the call or the server is gone:
// everything then returns false.
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}

  // Queues one message; false once the stream is finished or the call is over.
  bool push(std::string bytes);
  // Ends the stream with this status after the queued messages; false if already ended or over.
  bool finish(grpc::Status status = grpc::Status::OK);
  // Number of messages gRPC has taken for sending.
  std::size_t written() const;
  // The call is over: finished, cancelled by the client or dropped with the server.
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout = kWaitTimeout) const;

 private:
  std::shared_ptr<detail::Call> call_;
};

class FakeServer {
 public:
  // Starts listening; throws std::runtime_error if the address cannot be bound.
  explicit FakeServer(ListenAddress address);
  // Stops at once: in-flight and stalled calls are cancelled. Never hangs.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // The endpoint as the agent's configuration writes it: "unix:///abs/path" or
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // Handler for one method path; methods without one answer UNIMPLEMENTED.
  void set_handler(std::string method, Handler handler);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  std::size_t call_count(const std::string& method) const;
  // Waits until at least n calls of the method have been recorded; false on time-out.
  bool wait_for_calls(const std::string& method, std::size_t n,
                      std::chrono::milliseconds timeout = kWaitTimeout) const;
  void clear_calls();

  // Streams opened by ReplyStream for a method, in the order the calls came.
  std::vector<std::shared_ptr<ServerStream>> streams(const std::string& method) const;
  // Waits for the stream with this index (0: the first) of a method; null on time-out.
  std::shared_ptr<ServerStream> wait_for_stream(
      const std::string& method, std::size_t index = 0,
      std::chrono::milliseconds timeout = kWaitTimeout) const;

  // Answers every stalled call; returns how many there were.
  std::size_t release_stalled();
  std::size_t stalled_count() const;

  // Stops the server at once: in-flight calls are cancelled and connections close. Clients see
  // UNAVAILABLE (or CANCELLED) until restart().
  void drop_connections();
  // Listens again on the same address; false if it cannot (the port was taken meanwhile).
  bool restart();
  bool running() const;

  // Used by the calls; not for tests.
  struct Core;

 private:
  bool start();
  void stop();

  const ListenAddress address_;
  std::shared_ptr<Core> core_;
  mutable std::mutex lifecycle_mu_;  // start/stop/endpoint
  int port_ = 0;
  std::string endpoint_;  // set by the first start, the same for every restart
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace korvane::testing
