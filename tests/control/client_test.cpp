// The control-plane client against the stand-in control plane: each call kind with its signed
// metadata, the failures of the initial configuration, and calls that outlive their client. How
// streams and calls end in general is the bridge's (runtime/rpc).
#include <gtest/gtest.h>

#include <memory>

#include "control/inbound_client.h"
#include "control/signing.h"
#include "runtime/runtime.h"
#include "support/fake_control.h"
#include "support/temp_dir.h"

namespace korvane::control {
namespace {

using korvane::testing::FakeControl;
using korvane::testing::TempDir;
namespace method = korvane::testing::control_method;

constexpr std::string_view node_id = "node-1";
constexpr std::string_view secret = "s3cr3t";

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation));
}

template <class M>
Request<M> signed_request(M message = {}) {
  auto request = make_request(node_id, secret, std::move(message));
  if (!request) throw std::runtime_error(request.error().message);
  return std::move(*request);
}

class ControlClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeControl control{{.unix_socket_path = dir.file("control.sock").string()},
                      {.node_id = std::string(node_id),
                       .secret = std::string(secret),
                       .reject_bad_signatures = false}};
  InboundNodeServiceClient client = connect();

  InboundNodeServiceClient connect() {
    auto c = run(InboundNodeServiceClient::connect(control.endpoint()));
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
};

TEST_F(ControlClientTest, InitialConfigurationIsFetchedWithSignedMetadata) {
  proto::GetInitialConfigurationResponse response;
  response.mutable_server_configuration()->add_socks5_ports(1080);
  response.add_proxy_instance_configurations()->set_id(7);
  control.set_initial_configuration(response);

  auto got = run(client.get_initial_configuration(signed_request<Empty>()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->server_configuration().socks5_ports(0), 1080u);
  EXPECT_EQ(got->proxy_instance_configurations(0).id(), 7u);

  const auto calls = control.calls(method::get_initial_configuration);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature.ok());
  EXPECT_TRUE(calls[0].call.request.empty());  // Empty encodes to nothing
}

TEST_F(ControlClientTest, InitialConfigurationFailures) {
  struct Case {
    const char* name;
    korvane::testing::Reply reply;
    runtime::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"refused", korvane::testing::ReplyStatus{grpc::StatusCode::PERMISSION_DENIED, "bad node"},
       runtime::StatusCode::permission_denied, "bad node"},
      {"no message", korvane::testing::ReplyNoMessage{}, runtime::StatusCode::internal,
       "Missing response message."},
      // proxy_instance_configurations[0].socks5_outbound.host = "\xff"
      {"host not UTF-8",
       korvane::testing::ReplyMessage{std::string("\x0a\x05\x0a\x03\x0a\x01\xff", 7)},
       runtime::StatusCode::internal,
       "failed to decode Protobuf message: Socks5OutboundConfiguration.host: "
       "ProxyInstanceConfiguration.outbound_config: "
       "GetInitialConfigurationResponse.proxy_instance_configurations: "
       "invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control.set_initial_configuration_reply(c.reply);
    auto got = run(client.get_initial_configuration(signed_request<Empty>()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(ControlClientTest, UpdateStreamDeliversMessagesInOrderThenTheEnd) {
  auto stream = run(client.proxy_instance_configuration_update(signed_request<Empty>()));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(control.wait_for_update_stream());

  for (int type : {int{proto::CREATE}, int{proto::DELETE}, 7}) {
    proto::ProxyInstanceUpdateResponse update;
    update.set_update_type(static_cast<proto::UpdateType>(type));
    update.mutable_proxy_instance_configuration()->set_id(static_cast<std::uint64_t>(type) + 10);
    ASSERT_TRUE(control.push_update(update));
  }
  ASSERT_TRUE(control.end_updates());

  for (int type : {int{proto::CREATE}, int{proto::DELETE}, 7}) {
    auto next = run(stream->next());
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->update_type(), type);
    EXPECT_EQ((*next)->proxy_instance_configuration().id(), static_cast<std::uint64_t>(type) + 10);
  }
  auto end = run(stream->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(control.calls(method::proxy_instance_configuration_update)[0].signature.ok());
}

TEST_F(ControlClientTest, TrafficReportsAndACopyOfTheClientShareTheChannel) {
  InboundNodeServiceClient copy = client;
  auto stream = run(client.proxy_instance_configuration_update(signed_request<Empty>()));
  ASSERT_TRUE(stream);

  proto::ProxyInstanceTrafficUpdateRequest report;
  report.set_proxy_instance_id(5);
  report.set_downlink(300);
  ASSERT_TRUE(run(copy.proxy_instance_traffic_update(signed_request(report))));
  ASSERT_TRUE(control.wait_for_traffic_reports(1));
  const auto reports = control.traffic_reports();
  EXPECT_EQ(reports[0].proxy_instance_id, 5u);
  EXPECT_EQ(reports[0].uplink, 0);
  EXPECT_EQ(reports[0].downlink, 300);
  EXPECT_TRUE(reports[0].signature.ok());
  EXPECT_EQ(control.calls(method::proxy_instance_traffic_update)[0].call.request,
            std::string("\x08\x05\x18\xac\x02", 5));

  control.refuse_traffic_reports_from(2, {grpc::StatusCode::INTERNAL, "store down"});
  auto refused = run(copy.proxy_instance_traffic_update(signed_request(report)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, runtime::StatusCode::internal);
  EXPECT_EQ(refused.error().message, "store down");
}

// Calls made first and awaited later, after the client that made them (and the stream object a
// read was made on) are gone: a call keeps no reference to either.
TEST_F(ControlClientTest, CallsAreAwaitedAfterWhatMadeThemIsGone) {
  proto::GetInitialConfigurationResponse response;
  response.add_proxy_instance_configurations()->set_id(7);
  control.set_initial_configuration(response);
  proto::ProxyInstanceTrafficUpdateRequest report;
  report.set_proxy_instance_id(5);

  auto maker = std::make_unique<InboundNodeServiceClient>(connect());
  auto initial = maker->get_initial_configuration(signed_request<Empty>());
  auto traffic = maker->proxy_instance_traffic_update(signed_request(report));
  auto opening = maker->proxy_instance_configuration_update(signed_request<Empty>());
  maker.reset();

  auto got = run(std::move(initial));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->proxy_instance_configurations(0).id(), 7u);
  auto sent = run(std::move(traffic));
  EXPECT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(control.wait_for_traffic_reports(1));
  EXPECT_EQ(control.traffic_reports()[0].proxy_instance_id, 5u);

  auto stream = run(std::move(opening));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(control.wait_for_update_stream());
  auto first_holder = std::make_unique<UpdateStream>(std::move(*stream));
  auto read = first_holder->next();
  UpdateStream second_holder = std::move(*first_holder);
  first_holder.reset();
  proto::ProxyInstanceUpdateResponse update;
  update.mutable_proxy_instance_configuration()->set_id(9);
  ASSERT_TRUE(control.push_update(update));
  auto next = run(std::move(read));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->proxy_instance_configuration().id(), 9u);
  // The end, too, reaches the stream the first was moved to.
  ASSERT_TRUE(control.end_updates());
  auto end = run(second_holder.next());
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace korvane::control
