// The gRPC bridge against the generic stand-in server: every way a unary call or a server stream
// can end as the caller sees it, what goes out on the wire, the call gate and cancellation.
#include "runtime/rpc.h"

#include <arpa/inet.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "support/fake_server.h"

namespace korvane::runtime {
namespace {

using google::protobuf::Empty;
using google::protobuf::Int64Value;
using google::protobuf::StringValue;
using korvane::testing::FakeServer;

const std::string kUnary = "/test.Bridge/Unary";
const std::string kStream = "/test.Bridge/Stream";

template <class T>
T run(asio::awaitable<T> operation) {
  return block_on(std::move(operation));
}

RpcChannel connect(const std::string& endpoint, std::shared_ptr<CallGate> gate = nullptr) {
  auto channel = connect_channel(endpoint, std::move(gate));
  if (!channel) throw std::runtime_error(channel.error().message);
  return std::move(*channel);
}

template <class Response = Empty>
Result<Response> call(const RpcChannel& channel, const google::protobuf::MessageLite& request,
                      Metadata metadata = {}) {
  return run(unary_call<Response>(channel, kUnary, request, std::move(metadata)));
}

korvane::testing::Handler answer(korvane::testing::Reply reply) {
  return [reply](const korvane::testing::RecordedCall&) { return reply; };
}

std::string bytes_of(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

// What a caller sees for each way a call can end.
TEST(UnaryCall, OutcomesOfACall) {
  struct Case {
    const char* name;
    korvane::testing::Reply reply;
    StatusCode code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"the peer refuses",
       korvane::testing::ReplyStatus{grpc::StatusCode::UNKNOWN, "handler not found"},
       StatusCode::unknown, "handler not found"},
      {"OK without a message", korvane::testing::ReplyNoMessage{}, StatusCode::internal,
       "Missing response message."},
      {"undecodable answer", korvane::testing::ReplyUndecodable{}, StatusCode::internal,
       "failed to decode Protobuf message: "},
      {"oversized answer", korvane::testing::ReplyOversized{}, StatusCode::out_of_range,
       "Error, decoded message length too large"},
  };
  FakeServer server({});
  const auto channel = connect(server.endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler(kUnary, answer(c.reply));
    auto result = call(channel, Empty{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << result.error().message;
    // The channel is still usable after each failure.
    server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
    EXPECT_TRUE(call(channel, Empty{}));
  }
}

TEST(UnaryCall, SendsTheRequestBytesAndNoMetadataOfItsOwn) {
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
  const auto channel = connect(server.endpoint());
  StringValue named;
  named.set_value("1_2@korvane.internal");
  ASSERT_TRUE(call(channel, StringValue{}));
  ASSERT_TRUE(call(channel, named));
  ASSERT_TRUE(call(channel, Empty{}, {{"x-node-id", "node-1"}}));
  const auto calls = server.calls(kUnary);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request, "");  // an empty text is a message with no fields
  EXPECT_EQ(calls[1].request, std::string("\x0a\x14") + "1_2@korvane.internal");
  EXPECT_TRUE(calls[0].metadata.empty());
  EXPECT_EQ(calls[2].metadata, (Metadata{{"x-node-id", "node-1"}}));
}

TEST(UnaryCall, UnknownResponseFieldsAreSkipped) {
  FakeServer server({});
  // field 1 text, field 7 varint, field 9 fixed64: none known to Empty.
  server.set_handler(
      kUnary, answer(korvane::testing::ReplyMessage{std::string("\x0a\x02hi\x38\x05\x49", 7) +
                                                    std::string(8, '\x01')}));
  const auto channel = connect(server.endpoint());
  auto result = call(channel, Empty{});
  EXPECT_TRUE(result) << result.error().message;
}

TEST(UnaryCall, DecodesEmptyAndNegativeValues) {
  FakeServer server({});
  const auto channel = connect(server.endpoint());
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
  auto empty = call<Int64Value>(channel, Empty{});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->value(), 0);

  Int64Value negative;
  negative.set_value(-5);
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{bytes_of(negative)}));
  auto decoded = call<Int64Value>(channel, Empty{});
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->value(), -5);
}

TEST(UnaryCall, NonUtf8TextFailsTheCall) {
  FakeServer server({});
  // value: "\xff"
  server.set_handler(kUnary,
                     answer(korvane::testing::ReplyMessage{std::string("\x0a\x01\xff", 3)}));
  const auto channel = connect(server.endpoint());
  auto result = call<StringValue>(channel, Empty{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (Status{StatusCode::internal,
                    "failed to decode Protobuf message: StringValue.value: invalid string value: "
                    "data is not UTF-8 encoded"}));
}

// Waits (bounded) until the channel has seen its connection go.
bool wait_until_not_ready(const RpcChannel& channel) {
  const auto grpc_channel = current_grpc_channel(channel);
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  while (grpc_channel->GetState(false) == GRPC_CHANNEL_READY) {
    if (!grpc_channel->WaitForStateChange(GRPC_CHANNEL_READY, deadline)) return false;
  }
  return true;
}

// A loopback TCP relay to `target_port` that lets a connection wait `delay` before it forwards
// anything, as a busy or distant peer answers late.
class SlowRelay {
 public:
  SlowRelay(std::uint16_t target_port, std::chrono::milliseconds delay)
      : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 4)) {
      throw std::runtime_error(std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { relay_one(); });
  }
  ~SlowRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void relay_one() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::this_thread::sleep_for(delay_);
    const int server = connect_to(target_port_);
    std::array<pollfd, 2> ends{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    char buffer[16 * 1024];
    while (server >= 0 && !stopping_) {
      if (::poll(ends.data(), ends.size(), 50) < 0) break;
      bool open = true;
      for (std::size_t i = 0; i < ends.size() && open; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        open = n > 0 && ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
      }
      if (!open) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

std::uint16_t port_of(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A peer that takes its time to answer the connection is waited for: a connection attempt is
// given gRPC's own time, not a fraction of a second.
TEST(Connect, APeerThatAnswersLateIsWaitedFor) {
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
  const SlowRelay relay(port_of(server.endpoint()), std::chrono::milliseconds(600));
  auto channel = connect_channel(relay.endpoint(), nullptr);
  ASSERT_TRUE(channel) << channel.error().message;
  const auto got = call(*channel, Empty{});
  EXPECT_TRUE(got.has_value()) << got.error().message;
}

// However many calls failed while the peer was away, the first one after it came back goes
// through: it sets up a connection of its own rather than wait for gRPC's next attempt.
TEST(UnaryCall, ADroppedConnectionIsSetUpAgainByTheNextCall) {
  for (const int failed_calls : {0, 1, 3}) {
    SCOPED_TRACE(failed_calls);
    FakeServer server({});
    server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
    const auto channel = connect(server.endpoint());
    ASSERT_TRUE(call(channel, Empty{}));
    server.drop_connections();
    // A call sent before the client has seen the connection close goes out on it and fails
    // (broken pipe); no client can tell sooner.
    ASSERT_TRUE(wait_until_not_ready(channel));
    for (int i = 0; i < failed_calls; ++i) {
      auto while_down = call(channel, Empty{});
      ASSERT_FALSE(while_down);
      EXPECT_EQ(while_down.error().code, StatusCode::unavailable);
    }
    ASSERT_TRUE(server.restart());
    const auto after = call(channel, Empty{});
    EXPECT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(server.call_count(kUnary), 2u);
  }
}

// gRPC's library would abort the process on these values; the call fails before it starts.
TEST(UnaryCall, MetadataThatGrpcCannotCarryFailsTheCallWithoutCrashing) {
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
  const auto channel = connect(server.endpoint());
  for (std::string_view id : {"n\xc3\xa9ud", "tab\there", "line\nbreak"}) {
    SCOPED_TRACE(id);
    auto got = call(channel, Empty{}, {{"x-node-id", std::string(id)}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (Status{StatusCode::invalid_argument,
                                   "metadata value of x-node-id cannot be sent: it holds a byte "
                                   "outside printable ASCII"}));
  }
  EXPECT_TRUE(server.calls(kUnary).empty());
}

TEST(CallGate, AClosedGateRefusesCallsAtOnceAndCancelsThoseInFlight) {
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyStall{}));
  auto gate = std::make_shared<CallGate>();
  const auto channel = connect(server.endpoint(), gate);

  Runtime rt(2);
  std::promise<Result<Empty>> stalled;
  rt.spawn(
      [](const RpcChannel& channel, std::promise<Result<Empty>>& out) -> asio::awaitable<void> {
        out.set_value(co_await unary_call<Empty>(channel, kUnary, Empty{}));
      }(channel, stalled));
  ASSERT_TRUE(server.wait_for_calls(kUnary, 1));
  gate->close();
  auto future = stalled.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto in_flight = future.get();
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().code, StatusCode::cancelled);

  auto after = call(channel, Empty{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(),
            (Status{StatusCode::unknown, "Service was not ready: channel is closed"}));
  EXPECT_EQ(server.calls(kUnary).size(), 1u);  // nothing more was sent
}

TEST(UnaryCall, CancellingTheWaiterCancelsTheCall) {
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyStall{}));
  const auto channel = connect(server.endpoint());
  std::atomic<bool> unwound = false;
  {
    Runtime rt(2);
    rt.spawn([](const RpcChannel& channel, std::atomic<bool>& unwound) -> asio::awaitable<void> {
      struct Flag {
        std::atomic<bool>& f;
        ~Flag() { f = true; }
      } flag{unwound};
      (void)co_await unary_call<Empty>(channel, kUnary, Empty{});
      ADD_FAILURE() << "the cancelled call returned to its waiter";
    }(channel, unwound));
    ASSERT_TRUE(server.wait_for_calls(kUnary, 1));
    rt.shutdown();  // must not wait for the stalled call
  }
  EXPECT_TRUE(unwound.load());
}

// At shutdown the run time both cancels its tasks and closes its gate, which cuts their calls off
// too. Whichever of the two reaches a call first, its task unwinds as cancelled: it never reads
// the status the gate's cancellation leaves.
TEST(UnaryCall, ShutdownUnwindsTasksWaitingOnCallsThroughItsGate) {
  constexpr int tasks = 8;
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyStall{}));
  std::atomic<int> unwound = 0;
  std::atomic<int> returned = 0;
  {
    Runtime rt(2);
    const auto channel = connect(server.endpoint(), rt.gate());
    for (int i = 0; i < tasks; ++i) {
      rt.spawn([](const RpcChannel& channel, std::atomic<int>& unwound,
                  std::atomic<int>& returned) -> asio::awaitable<void> {
        struct Count {
          std::atomic<int>& n;
          ~Count() { n.fetch_add(1); }
        } count{unwound};
        (void)co_await unary_call<Empty>(channel, kUnary, Empty{});
        returned.fetch_add(1);
      }(channel, unwound, returned));
    }
    ASSERT_TRUE(server.wait_for_calls(kUnary, tasks));
    rt.shutdown();
  }
  EXPECT_EQ(unwound.load(), tasks);
  EXPECT_EQ(returned.load(), 0) << "a task read the status of a call cut off at shutdown";
}

// What a task releases as it unwinds at shutdown may call a peer from its destructor, as a
// repository's removal does. The gate is closed by then: such a call is refused at once and
// reaches no peer.
TEST(CallGate, CallsMadeByTasksUnwindingAtShutdownReachNoPeer) {
  constexpr int tasks = 16;
  FakeServer server({});
  server.set_handler(kUnary, answer(korvane::testing::ReplyMessage{}));
  std::atomic<int> refused = 0;
  std::atomic<int> sleeping = 0;
  {
    Runtime rt(4);
    const auto channel = connect(server.endpoint(), rt.gate());
    // Calls the peer, blocking, when destroyed.
    struct CallsOnRelease {
      const RpcChannel& channel;
      std::atomic<int>& refused;
      ~CallsOnRelease() {
        auto result = block_on(unary_call<Empty>(channel, kUnary, Empty{}));
        if (!result && result.error().message == "Service was not ready: channel is closed") {
          refused.fetch_add(1);
        }
      }
    };
    for (int i = 0; i < tasks; ++i) {
      rt.spawn([](const RpcChannel& channel, std::atomic<int>& refused,
                  std::atomic<int>& sleeping) -> asio::awaitable<void> {
        CallsOnRelease release{channel, refused};
        sleeping.fetch_add(1);
        co_await sleep_for(std::chrono::seconds(20));
      }(channel, refused, sleeping));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sleeping.load() < tasks && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sleeping.load(), tasks);
    rt.shutdown();
  }
  EXPECT_EQ(refused.load(), tasks);
  EXPECT_TRUE(server.calls(kUnary).empty()) << "a call made after shutdown began reached the peer";
}

// The call ends first (the peer answers, or the gate cuts it off as at shutdown); only then is
// the waiter cancelled, before its event loop has run the completion. It must unwind with
// operation_aborted rather than read what the call left.
TEST(Cancellation, AWaiterCancelledBeforeItResumesIsToldAbortedWhateverEndedTheCall) {
  struct Case {
    const char* name;
    bool stream;       // the waiter awaits a stream's next message, else a unary call
    bool cut_by_gate;  // the call ends by the gate's closing, else by the peer's answer
  };
  const Case cases[] = {
      {"unary call answered", false, false},
      {"unary call cut off by the gate", false, true},
      {"stream ended by the peer", true, false},
      {"stream cut off by the gate", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({});
    server.set_handler(kUnary, c.cut_by_gate
                                   ? answer(korvane::testing::ReplyStall{})
                                   : answer(korvane::testing::ReplyMessage{bytes_of(Empty{})}));
    server.set_handler(kStream, answer(korvane::testing::ReplyStream{}));
    auto gate = std::make_shared<CallGate>();
    const auto channel = connect(server.endpoint(), gate);

    asio::io_context context;
    asio::cancellation_signal signal;
    bool waiting = false;
    bool resumed = false;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          if (c.stream) {
            auto stream = co_await open_server_stream(channel, kStream, Empty{});
            if (!stream) throw std::runtime_error(stream.error().message);
            waiting = true;
            (void)co_await stream->next_bytes();
          } else {
            waiting = true;
            (void)co_await async_unary_call(channel, kUnary, "", {});
          }
          resumed = true;
        },
        asio::bind_cancellation_slot(signal.slot(),
                                     [&](std::exception_ptr error) { ended = error; }));
    // Run the waiter up to its wait: the call is then in flight.
    while (!waiting && context.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(server.wait_for_calls(c.stream ? kStream : kUnary, 1));

    if (c.cut_by_gate) {
      gate->close();
    } else if (c.stream) {
      auto peer = server.wait_for_stream(kStream);
      ASSERT_NE(peer, nullptr);
      ASSERT_TRUE(peer->finish());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gate->in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(gate->in_flight(), 0u) << "the call did not end";

    // The event loop is not running, so this thread stands for it.
    signal.emit(asio::cancellation_type::terminal);
    context.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(ended.has_value()) << "the waiter did not end";
    EXPECT_FALSE(resumed) << "the waiter read the outcome of a call it had given up";
    EXPECT_TRUE(is_cancellation(*ended));
  }
}

class ServerStreaming : public ::testing::Test {
 protected:
  ServerStreaming() { server.set_handler(kStream, answer(korvane::testing::ReplyStream{})); }

  // Opens the stream with this index (0: the first) and waits for the server's end of it.
  std::pair<Result<ServerStream>, std::shared_ptr<korvane::testing::ServerStream>> open(
      std::size_t index) {
    auto stream = run(open_server_stream(channel, kStream, Empty{}));
    return {std::move(stream), server.wait_for_stream(kStream, index)};
  }

  FakeServer server{{}};
  RpcChannel channel = connect(server.endpoint());
};

TEST_F(ServerStreaming, DeliversMessagesInOrderThenTheEnd) {
  auto [stream, peer] = open(0);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(peer);
  for (const std::int64_t value : {1, -2, 3}) {
    Int64Value message;
    message.set_value(value);
    ASSERT_TRUE(peer->push(bytes_of(message)));
  }
  ASSERT_TRUE(peer->finish());
  for (const std::int64_t value : {1, -2, 3}) {
    auto next = run(stream->next<Int64Value>());
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->value(), value);
  }
  auto end = run(stream->next<Int64Value>());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(ServerStreaming, Failures) {
  // Ended with an error status.
  {
    auto [stream, peer] = open(0);
    ASSERT_TRUE(stream && peer);
    ASSERT_TRUE(peer->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
    auto next = run(stream->next<Empty>());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), (Status{StatusCode::unavailable, "going away"}));
  }
  // A message that does not decode.
  {
    auto [stream, peer] = open(1);
    ASSERT_TRUE(stream && peer);
    ASSERT_TRUE(peer->push(std::string("\x08", 1)));  // truncated varint
    auto next = run(stream->next<Int64Value>());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().code, StatusCode::internal);
    EXPECT_TRUE(next.error().message.starts_with("failed to decode Protobuf message: "));
  }
  // The connection drops while the stream is open.
  {
    auto [stream, peer] = open(2);
    ASSERT_TRUE(stream && peer);
    server.drop_connections();
    auto next = run(stream->next<Empty>());
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().code, StatusCode::ok);
  }
}

// A stream dropped while its call runs ends the call before the drop returns, so the call, and the
// channel reference it holds, go with the dropping thread rather than with gRPC's thread: gRPC
// cannot tear a channel down from one of its own threads.
TEST_F(ServerStreaming, DroppedWhileItsCallRunsLetsGoOfTheChannelAtOnce) {
  struct Case {
    const char* name;
    void (*drop)(std::optional<ServerStream>&);
  };
  const Case cases[] = {
      {"destroyed", [](std::optional<ServerStream>& stream) { stream.reset(); }},
      {"replaced", [](std::optional<ServerStream>& stream) { *stream = ServerStream(nullptr); }},
  };
  const auto held_here = current_grpc_channel(channel).use_count();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [opened, peer] = open(i);
    ASSERT_TRUE(opened && peer);
    std::optional<ServerStream> stream(std::move(*opened));
    ASSERT_GT(current_grpc_channel(channel).use_count(), held_here)
        << "the running call holds the channel";
    cases[i].drop(stream);
    EXPECT_EQ(current_grpc_channel(channel).use_count(), held_here);
  }
}

TEST_F(ServerStreaming, ARefusedStreamIsNotOpened) {
  server.set_handler(kStream, answer(korvane::testing::ReplyStatus{
                                  grpc::StatusCode::UNAUTHENTICATED, "bad signature"}));
  auto stream = run(open_server_stream(channel, kStream, Empty{}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (Status{StatusCode::unauthenticated, "bad signature"}));
}

// A stream given up while the peer keeps it open (the reader stopped, the call is cancelled),
// then the channel dropped at once: the channel goes with its owner's last reference, never with
// the call's context on one of gRPC's threads, which cannot tear gRPC's callback threads down.
TEST_F(ServerStreaming, AStreamGivenUpLeavesTheChannelToItsOwner) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::weak_ptr<grpc::Channel> weak;
    {
      const auto own = connect(server.endpoint());
      weak = current_grpc_channel(own);
      auto stream = run(open_server_stream(own, kStream, Empty{}));
      ASSERT_TRUE(stream) << stream.error().message;
      ServerStream replaced = std::move(*stream);
      // Given up twice over: by assignment, then by destruction, each on an open call.
      auto second = run(open_server_stream(own, kStream, Empty{}));
      ASSERT_TRUE(second) << second.error().message;
      replaced = std::move(*second);
    }
    EXPECT_TRUE(weak.expired()) << "the channel outlived its owner";
  }
}

TEST_F(ServerStreaming, MetadataThatGrpcCannotCarryFailsTheOpeningWithoutCrashing) {
  auto stream = run(open_server_stream(channel, kStream, Empty{}, {{"x-node-id", "tab\there"}}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code, StatusCode::invalid_argument);
  EXPECT_TRUE(server.calls(kStream).empty());
}

}  // namespace
}  // namespace korvane::runtime
