// Client of the korvane control plane's node service: the initial configuration, the stream of
// configuration updates and the traffic reports. A copy shares the channel (and its connection)
// with the client it was copied from. As for the Xray-core clients, a call may be awaited after the
// client that made it is gone, and a read after the stream object it was made on.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "control/signing.h"
#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "runtime/call_gate.h"
#include "runtime/error.h"
#include "runtime/rpc.h"

namespace korvane::control {

namespace proto = ::korvane::service::proxy::inbound;
using Empty = ::google::protobuf::Empty;

inline constexpr std::string_view get_initial_configuration_path =
    "/korvane.service.proxy.inbound.InboundNodeService/GetInitialConfiguration";
inline constexpr std::string_view proxy_instance_configuration_update_path =
    "/korvane.service.proxy.inbound.InboundNodeService/ProxyInstanceConfigurationUpdate";
inline constexpr std::string_view proxy_instance_traffic_update_path =
    "/korvane.service.proxy.inbound.InboundNodeService/ProxyInstanceTrafficUpdate";

// The stream of configuration updates: each read yields the next update, nullopt at the end of
// the stream, or the status that ended it.
class UpdateStream {
 public:
  explicit UpdateStream(runtime::ServerStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<runtime::Result<std::optional<proto::ProxyInstanceUpdateResponse>>> next() {
    return stream_.next<proto::ProxyInstanceUpdateResponse>();
  }

 private:
  runtime::ServerStream stream_;
};

class InboundNodeServiceClient {
 public:
  static asio::awaitable<runtime::Result<InboundNodeServiceClient>> connect(
      std::string endpoint, std::shared_ptr<runtime::CallGate> gate = nullptr);
  explicit InboundNodeServiceClient(runtime::RpcChannel channel) : channel_(std::move(channel)) {}

  asio::awaitable<runtime::Result<proto::GetInitialConfigurationResponse>>
  get_initial_configuration(Request<Empty> request);
  asio::awaitable<runtime::Result<UpdateStream>> proxy_instance_configuration_update(
      Request<Empty> request);
  asio::awaitable<runtime::Result<Empty>> proxy_instance_traffic_update(
      Request<proto::ProxyInstanceTrafficUpdateRequest> request);

 private:
  runtime::RpcChannel channel_;
};

}  // namespace korvane::control
