// The Xray-core service clients against the stand-in: connecting over each transport, failing at
// once where no connection can be made, and a call that outlives its client. The call frame itself
// is the bridge's (runtime/rpc).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

// A call made first and awaited later, after its request and the client that made it are gone: the
// call keeps no reference to either.
TEST(XrayClient, ACallIsAwaitedAfterItsRequestAndClientAreGone) {
  FakeXray xray;
  auto connected = run(HandlerServiceClient::connect(xray.endpoint()));
  ASSERT_TRUE(connected) << connected.error().message;
  auto maker = std::make_unique<HandlerServiceClient>(std::move(*connected));
  auto call = maker->remove_outbound([] {
    handler::RemoveOutboundRequest request;
    request.set_tag("stored");
    return request;
  }());
  maker.reset();
  auto result = run(std::move(call));
  EXPECT_TRUE(result) << result.error().message;
  const auto calls = xray.calls(method::remove_outbound);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, "\x0a\x06stored");
}

}  // namespace
}  // namespace korvane::xray
