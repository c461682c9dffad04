// The Xray-core service clients against the stand-in: connecting, and every outcome of the call
// frame as the caller sees it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/runtime.h"
#include "support/fake_server.h"
#include "support/fake_xray.h"
#include "support/temp_dir.h"
#include "xray/service_clients.h"

namespace korvane::xray {
namespace {

using korvane::testing::FakeServer;
using korvane::testing::FakeXray;
using korvane::testing::TempDir;
namespace method = korvane::testing::xray_method;

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation));
}

HandlerServiceClient connect_handler(const std::string& endpoint,
                                     std::shared_ptr<runtime::CallGate> gate = nullptr) {
  auto client = run(HandlerServiceClient::connect(endpoint, std::move(gate)));
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

handler::RemoveOutboundRequest remove_outbound_request(std::string tag) {
  handler::RemoveOutboundRequest request;
  request.set_tag(std::move(tag));
  return request;
}

TEST(XrayConnect, UnixSocketInBothForms) {
  TempDir dir;
  const auto socket = dir.file("xray.sock").string();
  FakeXray xray({.unix_socket_path = socket});
  for (const std::string& endpoint : {"unix:" + socket, "unix://" + socket}) {
    SCOPED_TRACE(endpoint);
    auto client = run(RoutingServiceClient::connect(endpoint));
    ASSERT_TRUE(client) << client.error().message;
    routing::RemoveRuleRequest request;
    request.set_rule_tag("r");
    EXPECT_TRUE(run(client->remove_rule(request)));
  }
  EXPECT_EQ(xray.calls(method::remove_rule).size(), 2u);
}

TEST(XrayConnect, TcpEndpoint) {
  FakeXray xray;
  auto client = run(StatsServiceClient::connect(xray.endpoint()));
  ASSERT_TRUE(client) << client.error().message;
  stats::QueryStatsRequest request;
  request.set_pattern(">>>traffic>>>");
  request.set_reset(true);
  EXPECT_TRUE(run(client->query_stats(request)));
}

TEST(XrayConnect, FailsAtOnceWithATransportError) {
  TempDir dir;
  // A free port: bind one, then let it go.
  std::string closed_port_endpoint;
  {
    FakeServer server({});
    closed_port_endpoint = server.endpoint();
  }
  // Something listens here, speaking HTTP/2 without TLS: the https scheme is refused all the same.
  FakeXray listening;
  ASSERT_TRUE(listening.endpoint().starts_with("http://"));
  const std::string https_endpoint = "https" + listening.endpoint().substr(4);
  using runtime::StatusCode;
  struct Case {
    std::string endpoint;
    StatusCode code;
    std::string message_part;
  };
  const Case cases[] = {
      {"127.0.0.1:10085", StatusCode::invalid_argument,
       "the accepted forms are http://host:port, unix:/path and unix:///path"},
      {"http://", StatusCode::invalid_argument, "invalid URI: empty host"},
      {"not a uri", StatusCode::invalid_argument, "invalid URI: "},
      {closed_port_endpoint, StatusCode::unavailable, "connection failed"},
      {"unix:" + dir.file("missing.sock").string(), StatusCode::unavailable, "connection failed"},
      {https_endpoint, StatusCode::invalid_argument,
       "the https scheme is not supported: the agent speaks HTTP/2 without TLS; use http:// or "
       "unix:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto started = std::chrono::steady_clock::now();
    auto client = run(HandlerServiceClient::connect(c.endpoint));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, c.code);
    EXPECT_NE(client.error().message.find(c.message_part), std::string::npos)
        << client.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

// What a caller sees for each way a call can end.
TEST(XrayCallFrame, OutcomesOfACall) {
  struct Case {
    const char* name;
    korvane::testing::XrayFault fault;
    runtime::StatusCode code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"Xray-core refuses",
       korvane::testing::ReplyStatus{grpc::StatusCode::UNKNOWN, "handler not found"},
       runtime::StatusCode::unknown, "handler not found"},
      {"OK without a message", korvane::testing::ReplyNoMessage{}, runtime::StatusCode::internal,
       "Missing response message."},
      {"undecodable answer", korvane::testing::ReplyUndecodable{}, runtime::StatusCode::internal,
       "failed to decode Protobuf message: "},
      {"oversized answer", korvane::testing::ReplyOversized{}, runtime::StatusCode::out_of_range,
       "Error, decoded message length too large"},
  };
  FakeXray xray;
  auto client = connect_handler(xray.endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xray.clear_faults();
    xray.inject(method::remove_outbound, c.fault, {.subject = std::nullopt, .times = 1});
    auto result = run(client.remove_outbound(remove_outbound_request("x")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << result.error().message;
    // The client is still usable after each failure.
    EXPECT_TRUE(run(client.remove_outbound(remove_outbound_request("x"))));
  }
}

TEST(XrayCallFrame, SendsTheRequestBytesAndNoMetadata) {
  FakeXray xray;
  auto routing_client = run(RoutingServiceClient::connect(xray.endpoint()));
  ASSERT_TRUE(routing_client);
  routing::RemoveRuleRequest empty;
  ASSERT_TRUE(run(routing_client->remove_rule(empty)));
  routing::RemoveRuleRequest named;
  named.set_rule_tag("1_2@korvane.internal");
  ASSERT_TRUE(run(routing_client->remove_rule(named)));
  const auto calls = xray.calls(method::remove_rule);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, "");  // an empty rule tag is a message with no fields
  EXPECT_EQ(calls[1].request, std::string("\x0a\x14") + "1_2@korvane.internal");
  EXPECT_TRUE(calls[0].metadata.empty());
}

TEST(XrayCallFrame, UnknownResponseFieldsAreSkipped) {
  FakeServer server({});
  server.set_handler(std::string(method::add_rule), [](const auto&) {
    // field 1 text, field 7 varint, field 9 fixed64: none known to AddRuleResponse.
    return korvane::testing::ReplyMessage{std::string("\x0a\x02hi\x38\x05\x49", 7) +
                                          std::string(8, '\x01')};
  });
  auto client = run(RoutingServiceClient::connect(server.endpoint()));
  ASSERT_TRUE(client);
  auto result = run(client->add_rule(routing::AddRuleRequest{}));
  EXPECT_TRUE(result) << result.error().message;
}

TEST(XrayCallFrame, QueryStatsDecodesEmptyAndNegativeValues) {
  FakeXray xray;
  auto client = run(StatsServiceClient::connect(xray.endpoint()));
  ASSERT_TRUE(client);
  stats::QueryStatsRequest request;
  request.set_pattern(">>>traffic>>>");
  request.set_reset(true);
  auto empty = run(client->query_stats(request));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stat_size(), 0);

  xray.set_counter("outbound>>>1_2@korvane.internal>>>traffic>>>uplink", -5);
  auto negative = run(client->query_stats(request));
  ASSERT_TRUE(negative);
  ASSERT_EQ(negative->stat_size(), 1);
  EXPECT_EQ(negative->stat(0).value(), -5);
}

TEST(XrayCallFrame, NonUtf8StatNameFailsTheCall) {
  FakeServer server({});
  server.set_handler(std::string(method::query_stats), [](const auto&) {
    // stat { name: "\xff" value: 1 }
    return korvane::testing::ReplyMessage{std::string("\x0a\x05\x0a\x01\xff\x10\x01", 7)};
  });
  auto client = run(StatsServiceClient::connect(server.endpoint()));
  ASSERT_TRUE(client);
  auto result = run(client->query_stats(stats::QueryStatsRequest{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, runtime::StatusCode::internal);
  EXPECT_NE(result.error().message.find("UTF-8"), std::string::npos) << result.error().message;
}

TEST(XrayCallFrame, ADroppedConnectionIsSetUpAgainByALaterCall) {
  FakeXray xray;
  auto client = connect_handler(xray.endpoint());
  ASSERT_TRUE(run(client.remove_outbound(remove_outbound_request("a"))));
  xray.drop_connections();
  auto while_down = run(client.remove_outbound(remove_outbound_request("b")));
  ASSERT_FALSE(while_down);
  EXPECT_NE(while_down.error().code, runtime::StatusCode::ok);
  ASSERT_TRUE(xray.restart());
  // The channel reconnects on its own schedule after the failure; a later call gets through.
  bool recovered = false;
  for (int attempt = 0; attempt < 100 && !recovered; ++attempt) {
    recovered = run(client.remove_outbound(remove_outbound_request("c"))).has_value();
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(recovered);
}

TEST(XrayCallFrame, AClosedGateRefusesCallsAtOnceAndCancelsThoseInFlight) {
  FakeXray xray;
  auto gate = std::make_shared<runtime::CallGate>();
  auto client = connect_handler(xray.endpoint(), gate);
  xray.inject(method::remove_outbound, korvane::testing::StallCall{});

  runtime::Runtime rt(2);
  std::promise<runtime::Result<handler::RemoveOutboundResponse>> stalled;
  rt.spawn([](HandlerServiceClient& client,
              std::promise<runtime::Result<handler::RemoveOutboundResponse>>& out)
               -> asio::awaitable<void> {
    out.set_value(co_await client.remove_outbound(remove_outbound_request("stuck")));
  }(client, stalled));
  ASSERT_TRUE(xray.wait_for_calls(method::remove_outbound, 1));
  gate->close();
  auto future = stalled.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto in_flight = future.get();
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().code, runtime::StatusCode::cancelled);

  auto after = run(client.remove_outbound(remove_outbound_request("late")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, runtime::StatusCode::unknown);
  EXPECT_EQ(after.error().message, "Service was not ready: channel is closed");
  EXPECT_EQ(xray.calls(method::remove_outbound).size(), 1u);  // nothing more was sent
}

TEST(XrayCallFrame, CancellingTheWaiterCancelsTheCall) {
  FakeXray xray;
  auto client = connect_handler(xray.endpoint());
  xray.inject(method::remove_outbound, korvane::testing::StallCall{});
  std::atomic<bool> unwound = false;
  {
    runtime::Runtime rt(2);
    rt.spawn([](HandlerServiceClient& client, std::atomic<bool>& unwound) -> asio::awaitable<void> {
      struct Flag {
        std::atomic<bool>& f;
        ~Flag() { f = true; }
      } flag{unwound};
      co_await client.remove_outbound(remove_outbound_request("stuck"));
      ADD_FAILURE() << "the cancelled call returned to its waiter";
    }(client, unwound));
    ASSERT_TRUE(xray.wait_for_calls(method::remove_outbound, 1));
    rt.shutdown();  // must not wait for the stalled call
  }
  EXPECT_TRUE(unwound.load());
}

}  // namespace
}  // namespace korvane::xray
